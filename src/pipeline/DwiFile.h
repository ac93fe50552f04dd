#pragma once

#include "Protocol.h"

#include <itkVectorContainer.h>
#include <itkVectorImage.h>
#include <vnl/vnl_vector_fixed.h>

#include <string>

// Reading a DWI file and its header as the pipeline does.
namespace DwiFile
{
using DwiImageType = itk::VectorImage<unsigned short, 3>;
using DirectionContainer = itk::VectorContainer<unsigned int, vnl_vector_fixed<double, 3>>;

// Reads a DWI file; null when it fails, with "Error: Cannot read file
// <name>: <reason>" on standard error whoever refuses it: our own checks
// (names or header lines the toolkit cannot handle, data files that are no
// regular files, data that do not match the sizes, damaged gzip data,
// non-finite geometry, kinds that hold no volumes, text data that are no
// numbers of the header's type or not as many as the sizes) or the toolkit
// (its description also on standard output). Voxels of another type, and
// text numbers of a floating-point type, are clamped to 0..65535 and
// rounded, with one line on standard output counting the values changed.
DwiImageType::Pointer ReadDwiFile(const std::string& fileName);
// The same, with the reason of a failure in why.
DwiImageType::Pointer ReadDwiFile(const std::string& fileName, std::string& why);

// The header's gradient directions into the container and its b-value into
// bValue (unchanged when the header has none); false, with a message, when
// there is no image, no b-value, or six directions or fewer.
bool ReadGradientDirections(const DwiImageType* image, double& bValue,
                            DirectionContainer* container);

// The header's measurement frame; the identity when it has none or it is not
// three vectors of three.
Matrix3d MeasurementFrame(const DwiImageType* image);
} // namespace DwiFile
