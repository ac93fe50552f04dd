/*
 * Compiles the filter base for DwiImage, which the header declares extern.
 */
#include "itkDWIQCFilterBase.hxx"

namespace itk
{
template class DWIQCFilterBase<DwiImage>;
}
