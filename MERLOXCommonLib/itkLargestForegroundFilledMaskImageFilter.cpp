/*
 * Compiles the foreground mask filter once, for float input and byte masks.
 */
#include "itkLargestForegroundFilledMaskImageFilter.hxx"

namespace itk
{
template class LargestForegroundFilledMaskImageFilter<Image<float, 3>, Image<unsigned char, 3>>;
}
