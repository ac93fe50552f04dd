#pragma once

#include "DWIGradientTable.h"
#include "NrrdHeaderText.h"

#include <itkImageIOBase.h>

#include <string>

// What a NRRD DWI's header must hold beyond what the toolkit's reader checks.
namespace DwiFile
{
// One volume per component: at most one axis that is not spatial, and no
// kind whose components are parts of one value (complex, colours, vectors of
// fixed length, matrices); voxels of a plain number type.
bool LayoutIsDwi(const NrrdHeaderText& header, const itk::ImageIOBase* io, std::string& why);

// Finite origin, directions and spacings of the spatial axes, directions of
// finite length above zero, spacings above zero, and a measurement frame of
// three vectors of three finite numbers, as the header gives them: the
// toolkit would replace some bad values by defaults and refuse others
// without naming the field.
bool HeaderGeometryIsFinite(const NrrdHeaderText& header, std::string& why);

// The same of the geometry that the toolkit read: what the pipeline uses.
bool ReadGeometryIsFinite(const itk::ImageIOBase* io, std::string& why);

// The first diffusion key that the header gives again with another value
// (the toolkit would keep the last one), and why, to follow the key in a
// message; empty when there is none. Texts of the same numbers ("1000" and
// "1000.0") are one value.
zentrel::dwigradients::MisnamedKey RepeatedDiffusionKey(const NrrdHeaderText& header);

// The same of the header of the file; empty when it does not read.
zentrel::dwigradients::MisnamedKey RepeatedDiffusionKey(const std::string& fileName);
} // namespace DwiFile
