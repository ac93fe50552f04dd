/*
 * Instantiates DWIEddyCurrentHeadMotionCorrector for DwiImage, matching the header's extern
 * template declaration.
 */
#include "itkDWIEddyCurrentHeadMotionCorrector.hxx"

namespace itk
{
template class DWIEddyCurrentHeadMotionCorrector<DwiImage>;
}
