/*
 * Compiles the metric's members once, for three-dimensional float images.
 */
#include "itkUnivariateEntropyMultiImageMetric.hxx"

namespace itk
{
template class UnivariateEntropyMultiImageMetric<Image<float, 3>>;
}
