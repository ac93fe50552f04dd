#pragma once

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <cstddef>
#include <vector>

// The measures that the slice-wise and interlace-wise checks share.
namespace zentrel::dwiqcmeasures
{
// Sums of products of two intensity lists, for their uncentred correlation.
struct ProductSums
{
  double aa = 0.0;
  double ab = 0.0;
  double bb = 0.0;

  void Add(double a, double b)
  {
    aa += a * a;
    ab += a * b;
    bb += b * b;
  }
};

// The uncentred normalised correlation. Two blank lists agree perfectly; a
// blank one beside a non-blank one (a dropout) not at all.
double Correlation(const ProductSums& sums);

// The multiple of the population deviation of a group of `others` values at
// which one more value drawn like them lies as rarely below their mean as a
// value `multiple` standard deviations below the mean of a normal spread:
// the Student-t quantile of a value predicted from that many others. A
// deviation taken from few values is uncertain, so the multiple widens for
// small groups and tends to `multiple` for large ones. Infinite for fewer
// than two others, which give no spread to judge by.
double WidenedMultiple(double multiple, std::size_t others);

// Least-squares fit of values over the b-values, v ~ c0 b^2 + c1 b + c2,
// through the pseudo-inverse of A^T A (rows b^2, b, 1), which leaves out
// singular values that are exactly 0.
class QuadraticFitInB
{
public:
  explicit QuadraticFitInB(const std::vector<double>& bValues);

  // The coefficients c0, c1, c2 for one value per b-value, in the same order.
  vnl_vector<double> Coefficients(const vnl_vector<double>& values) const;

  // The value less its fitted value at b.
  static double Residual(double value, double b, const vnl_vector<double>& coefficients);

private:
  vnl_matrix<double> fit; // (A^T A)^+ A^T
};
} // namespace zentrel::dwiqcmeasures
