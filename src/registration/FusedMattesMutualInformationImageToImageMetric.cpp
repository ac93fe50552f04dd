#include "FusedMattesMutualInformationImageToImageMetric.hxx"

namespace zentrel
{
// The volumes of the checks and the correction, and the float volumes of
// the registration driver.
template class FusedMattesMutualInformationImageToImageMetric<itk::Image<unsigned short, 3>,
                                                              itk::Image<unsigned short, 3>>;
template class FusedMattesMutualInformationImageToImageMetric<itk::Image<float, 3>,
                                                              itk::Image<float, 3>>;
} // namespace zentrel
