#include "DWIQCMeasures.h"

#include <vnl/algo/vnl_svd.h>

#include <cmath>

namespace itk::dwiqcmeasures
{
double Correlation(const ProductSums& sums)
{
  if (sums.aa == 0.0 || sums.bb == 0.0)
    return sums.aa == sums.bb ? 1.0 : 0.0;
  return sums.ab / std::sqrt(sums.aa * sums.bb);
}

QuadraticFitInB::QuadraticFitInB(const std::vector<double>& bValues)
{
  vnl_matrix<double> A(static_cast<unsigned int>(bValues.size()), 3);
  for (unsigned int r = 0; r < bValues.size(); ++r)
  {
    const double b = bValues[r];
    A(r, 0) = b * b;
    A(r, 1) = b;
    A(r, 2) = 1.0;
  }
  const vnl_matrix<double> At = A.transpose();
  fit = vnl_svd<double>(At * A, 0.0).pinverse() * At;
}

vnl_vector<double> QuadraticFitInB::Coefficients(const vnl_vector<double>& values) const
{
  return fit * values;
}

double QuadraticFitInB::Residual(double value, double b, const vnl_vector<double>& coefficients)
{
  return value - ((b * b) * coefficients[0] + b * coefficients[1] + coefficients[2]);
}
} // namespace itk::dwiqcmeasures
