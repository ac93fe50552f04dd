/*
 * Compiles the driver once, for 3D float images on both sides.
 */
#include "MERLOXFitHelperTemplate.hxx"

namespace itk
{
template class MERLOXFitHelperTemplate<Image<float, 3>, Image<float, 3>>;
} // namespace itk
