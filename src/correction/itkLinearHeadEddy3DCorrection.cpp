/*
 * Instantiates the combined transform for double in 3D, matching the header's extern declaration.
 */
#include "itkLinearHeadEddy3DCorrection.hxx"

namespace itk
{
template class LinearHeadEddy3DCorrection<double, 3, 3>;
}
