#include "itkDWIBaselineAverager.hxx"

namespace zentrel::baselineaveraging
{
unsigned int GeometricMean(const itk::VariableLengthVector<unsigned short>& pixel,
                           const std::vector<bool>& isBaseline, unsigned int gradientNumber)
{
  if (gradientNumber == 0)
    return 1;
  const double exponent = 1.0 / gradientNumber;
  double product = 1.0;
  for (unsigned int c = 0; c < pixel.GetSize(); ++c)
    if (!isBaseline[c])
      product *= pixel[c];
  if (std::isfinite(product))
    return static_cast<unsigned int>(std::pow(product, exponent));

  // Too large for a double: the same mean from the sum of the logarithms.
  double logarithms = 0.0;
  for (unsigned int c = 0; c < pixel.GetSize(); ++c)
    if (!isBaseline[c])
      logarithms += std::log(static_cast<double>(pixel[c]));
  return static_cast<unsigned int>(std::exp(logarithms * exponent));
}
} // namespace zentrel::baselineaveraging

namespace itk
{
template class DWIBaselineAverager<DwiImage>;
} // namespace itk
