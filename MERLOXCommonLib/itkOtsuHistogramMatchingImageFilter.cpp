/*
 * Compiles the histogram matching filter once, for three-dimensional float images.
 */
#include "itkOtsuHistogramMatchingImageFilter.hxx"

namespace itk
{
template class OtsuHistogramMatchingImageFilter<Image<float, 3>, Image<float, 3>, float>;
}
