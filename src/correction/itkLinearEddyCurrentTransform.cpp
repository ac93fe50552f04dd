/*
 * Instantiates the transform for double in 3D, which the header declares extern.
 */
#include "itkLinearEddyCurrentTransform.hxx"

namespace itk
{
template class LinearEddyCurrentTransform<double, 3, 3>;
}
