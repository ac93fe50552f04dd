/*
 * Instantiates DWICropper for DwiImage, matching the header's extern template declaration.
 */
#include "itkDWICropper.hxx"

namespace itk
{
template class DWICropper<DwiImage>;
}
