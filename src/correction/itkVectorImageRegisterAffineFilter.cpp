/*
 * Compiles the filter for three-dimensional unsigned short vector images, as the header's extern
 * template expects.
 */
#include "itkVectorImageRegisterAffineFilter.hxx"

namespace itk
{
template class VectorImageRegisterAffineFilter<VectorImage<unsigned short, 3>,
                                               VectorImage<unsigned short, 3>>;
}
