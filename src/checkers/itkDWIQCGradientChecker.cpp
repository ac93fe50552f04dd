/*
 * Compiles the gradient-wise checker's template members for DwiImage, for other sources to link
 * against.
 */
#include "itkDWIQCGradientChecker.hxx"

namespace itk
{
template class DWIQCGradientChecker<DwiImage>;
}
