/*
 * Instantiates the metric base once for 3D float images, which the header's extern template
 * declaration relies on.
 */
#include "itkMultiImageMetric.hxx"

namespace itk
{
template class MultiImageMetric<Image<float, 3>>;
}
