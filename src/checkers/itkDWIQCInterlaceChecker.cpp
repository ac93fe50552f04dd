/*
 * Compiles the interlace-wise checker's template members for DwiImage, for other sources to link
 * against.
 */
#include "itkDWIQCInterlaceChecker.hxx"

namespace itk
{
template class DWIQCInterlaceChecker<DwiImage>;
}
