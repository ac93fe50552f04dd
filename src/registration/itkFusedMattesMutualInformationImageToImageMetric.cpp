#include "itkFusedMattesMutualInformationImageToImageMetric.hxx"

namespace itk
{
// The volumes of the checks and the correction, and the float volumes of
// the registration driver.
template class FusedMattesMutualInformationImageToImageMetric<Image<unsigned short, 3>,
                                                              Image<unsigned short, 3>>;
template class FusedMattesMutualInformationImageToImageMetric<Image<float, 3>, Image<float, 3>>;
} // namespace itk
