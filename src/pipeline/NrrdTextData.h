#pragma once

#include "DwiVoxelConversion.h"
#include "NrrdDataCheck.h"
#include "NrrdHeaderText.h"

#include <itkImageIOBase.h>
#include <itkVectorImage.h>

#include <string>
#include <vector>

// Voxels given as text ("ascii", "text", "txt" encodings). The toolkit reads
// such numbers straight into the file's type, wrapping what does not fit and
// cutting at the first character it cannot take; we read them ourselves.
namespace DwiFile
{
// Reads the numbers of the sources into the image, which the toolkit's header
// reading has shaped (the volumes' axis first, whatever its place in the
// file). Each is read as the header's number type holds it and brought into
// unsigned short (TextValueToUnsignedShort), counted in counts. False, with
// the reason, for a text that is no decimal number of that type (for an
// integer type a whole number within its range: not "12.5", "1e3", "-5" of
// an unsigned type nor "300" of unsigned char; hexadecimal ones never), or
// for a file holding more or fewer numbers than its share of the sizes.
bool ReadTextData(const NrrdHeaderText& header, const std::vector<DataSource>& sources,
                  long long byteSkip, itk::IOComponentEnum type,
                  itk::VectorImage<unsigned short, 3>* image, ConversionCounts& counts,
                  std::string& why);
} // namespace DwiFile
