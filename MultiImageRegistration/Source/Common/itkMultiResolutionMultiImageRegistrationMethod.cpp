/*
 * Instantiates the registration method once for 3D float images, which the header's extern
 * template declaration relies on.
 */
#include "itkMultiResolutionMultiImageRegistrationMethod.hxx"

namespace itk
{
template class MultiResolutionMultiImageRegistrationMethod<Image<float, 3>>;
}
