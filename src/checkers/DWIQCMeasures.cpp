/*
 * Numerical helpers for judging outliers: a correlation from accumulated sums, a deviation
 * multiple widened for small groups, and a quadratic least-squares fit. The widening turns the
 * multiple into a normal tail probability, then bisects for the Student t with the same tail,
 * which is evaluated through the incomplete beta function and its continued fraction. The fit
 * matrix is computed once from the b-values, so each list of values then costs one matrix product.
 */
#include "DWIQCMeasures.h"

#include <vnl/algo/vnl_svd.h>

#include <cmath>
#include <limits>

namespace zentrel::dwiqcmeasures
{
double Correlation(const ProductSums& sums)
{
  if (sums.aa == 0.0 || sums.bb == 0.0)
    return sums.aa == sums.bb ? 1.0 : 0.0;
  return sums.ab / std::sqrt(sums.aa * sums.bb);
}

namespace
{
// Continued fraction of the regularised incomplete beta function, evaluated
// by the modified Lentz method.
double IncompleteBetaFraction(double a, double b, double x)
{
  constexpr double tiny = 1e-300;
  // A vanishing denominator becomes a tiny value, so the next division stays finite.
  const auto guarded = [](double v) { return std::fabs(v) < tiny ? tiny : v; };
  double c = 1.0;
  double d = 1.0 / guarded(1.0 - (a + b) * x / (a + 1.0));
  double h = d;
  for (int m = 1; m < 500; ++m)
  {
    const double m2 = 2.0 * m;
    double term = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
    d = 1.0 / guarded(1.0 + term * d);
    c = guarded(1.0 + term / c);
    h *= d * c;
    term = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
    d = 1.0 / guarded(1.0 + term * d);
    c = guarded(1.0 + term / c);
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < 1e-15)
      break;
  }
  return h;
}

double RegularisedIncompleteBeta(double a, double b, double x)
{
  if (x <= 0.0)
    return 0.0;
  if (x >= 1.0)
    return 1.0;
  const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                a * std::log(x) + b * std::log1p(-x));
  // The fraction converges quickly below this bound; above it the symmetry I_x(a, b) = 1 -
  // I_(1-x)(b, a) moves the argument to the quick side.
  if (x < (a + 1.0) / (a + b + 2.0))
    return front * IncompleteBetaFraction(a, b, x) / a;
  return 1.0 - front * IncompleteBetaFraction(b, a, 1.0 - x) / b;
}

// P(T > t) for t >= 0 and a Student t of nu degrees of freedom.
double StudentUpperTail(double t, double nu)
{
  return 0.5 * RegularisedIncompleteBeta(nu / 2.0, 0.5, nu / (nu + t * t));
}

// The t >= 0 with P(T > t) = p, for 0 < p <= 0.5, by bisection.
double StudentUpperQuantile(double p, double nu)
{
  double low = 0.0;
  double high = 1.0;
  // Brackets the root: afterwards the tail at high is at most p, while low is 0 or the last end
  // whose tail was still above p.
  for (int doubling = 0; StudentUpperTail(high, nu) > p; ++doubling)
  {
    if (doubling > 1100)
      return std::numeric_limits<double>::infinity();
    low = high;
    high *= 2.0;
  }
  for (int i = 0; i < 200 && high - low > 1e-12 * high; ++i)
  {
    const double middle = 0.5 * (low + high);
    (StudentUpperTail(middle, nu) > p ? low : high) = middle;
  }
  return 0.5 * (low + high);
}
} // namespace

double WidenedMultiple(double multiple, std::size_t others)
{
  if (others < 2)
    return std::numeric_limits<double>::infinity();
  if (std::isnan(multiple) || multiple == 0.0)
    return multiple;
  // The spread is symmetric, so a negative multiple mirrors the positive one; this also keeps p
  // within the 0.5 that the quantile search requires.
  if (multiple < 0.0)
    return -WidenedMultiple(-multiple, others);
  const double p = 0.5 * std::erfc(multiple / std::sqrt(2.0));
  // For a very large multiple erfc underflows to 0, a tail that no finite t reaches.
  if (p <= 0.0)
    return std::numeric_limits<double>::infinity();
  // With 2 others and a multiple of 1, p is about 0.159, t for 1 degree of freedom about 1.84 and
  // the factor sqrt(3), giving about 3.18.
  const double m = static_cast<double>(others);
  // (x - mean) / (sample deviation * sqrt(1 + 1/m)) is t with m - 1 degrees
  // of freedom; the population deviation is the sample one * sqrt((m-1)/m).
  return StudentUpperQuantile(p, m - 1.0) * std::sqrt((m + 1.0) / (m - 1.0));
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
} // namespace zentrel::dwiqcmeasures
