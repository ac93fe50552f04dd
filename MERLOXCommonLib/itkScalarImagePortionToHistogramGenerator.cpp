/*
 * Compiles the histogram generator for float volumes with unsigned char masks.
 */
#include "itkScalarImagePortionToHistogramGenerator.hxx"

namespace itk
{
namespace Statistics
{
template class ScalarImagePortionToHistogramGenerator<Image<float, 3>, Image<unsigned char, 3>>;
}
} // namespace itk
