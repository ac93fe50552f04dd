/*
 * Compiles the quantile search once, for float volumes with byte portion images.
 */
#include "itkComputeHistogramQuantileThresholds.hxx"

namespace itk
{
template class ComputeHistogramQuantileThresholds<Image<float, 3>, Image<unsigned char, 3>>;
}
