#pragma once

#include <itkVectorImage.h>
#include <vnl/vnl_vector_fixed.h>

#include <vector>

// Gradient directions as the correction steps read them from a DWI's header.
namespace stepdirections
{
using DwiImageType = itk::VectorImage<unsigned short, 3>;
using Direction = vnl_vector_fixed<double, 3>;

// The directions of the header's gradient keys, in key order.
std::vector<Direction> HeaderDirections(const DwiImageType* dwi);

// Exactly (0, 0, 0).
bool IsBaseline(const Direction& d);

std::vector<bool> BaselineFlags(const std::vector<Direction>& directions);

// The corrected DWI lies on the input's grid, whole, with the given number of volumes.
bool IsWholeOnGrid(const DwiImageType* corrected, const DwiImageType* input, unsigned int volumes);
} // namespace stepdirections
