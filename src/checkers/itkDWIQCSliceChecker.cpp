/*
 * Instantiates the slice checker's members for DwiImage, matching the header's extern declaration.
 */
#include "itkDWIQCSliceChecker.hxx"

namespace itk
{
template class DWIQCSliceChecker<DwiImage>;
}
