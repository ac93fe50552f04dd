/*
 * Compiles the brain centre filter once, for float volumes with byte masks.
 */
#include "itkFindCenterOfBrainFilter.hxx"

namespace itk
{
template class FindCenterOfBrainFilter<Image<float, 3>, Image<unsigned char, 3>>;
}
