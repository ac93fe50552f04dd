/*
 * Reads a NRRD DWI in stages, so that a bad file is refused before costlier work begins: first its
 * name and header text, then the header as the toolkit reads it, and last the voxels. ReadDwiFile
 * runs the stages and hands the header text and data file list from the first to the later ones. A
 * refusal prints its reason, passes it back through why and yields a null image. The other two
 * public functions read the gradient table and the measurement frame from an image's metadata.
 */
#include "DwiFile.h"

#include "DWIGradientTable.h"
#include "DwiVoxelConversion.h"
#include "FileNameLimits.h"
#include "NrrdDataCheck.h"
#include "NrrdHeaderChecks.h"
#include "NrrdHeaderText.h"
#include "NrrdTextData.h"
#include "WithoutAddresses.h"

#include <itkImageFileReader.h>
#include <itkMetaDataObject.h>
#include <itkNrrdImageIO.h>

#include <algorithm>
#include <iostream>
#include <new>

namespace DwiFile
{
namespace
{
// Returns null so that a caller can report and leave in one statement.
DwiImageType::Pointer Refused(const std::string& fileName, const std::string& why)
{
  std::cerr << "Error: Cannot read file " << Abbreviated(fileName) << ": " << why << std::endl;
  return nullptr;
}

// The toolkit's description of a refusal on one line, without the
// addresses of its objects ("NrrdImageIO(0x55d0...)"), which differ from run
// to run.
std::string ToolkitReason(const std::string& description)
{
  std::string reason = zentrel::WithoutAddresses(description);
  std::replace_if(
      reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // Trailing blanks, including those made from line breaks, are cut. A text of blanks alone ends
  // up empty and gets the general reason below.
  const auto end = reason.find_last_not_of(' ');
  reason.erase(end == std::string::npos ? 0 : end + 1);
  return reason.empty() ? "the NRRD reader cannot read it" : reason;
}

// What must be checked before the toolkit opens the file: names and header
// lines too long for its messages, geometry it would replace by defaults, and
// data files it would read forever (devices, FIFOs) or fail on (folders).
bool FitsBeforeReading(const std::string& fileName, NrrdHeaderText& header,
                       std::vector<std::string>& dataFiles, std::string& why)
{
  // The name is tested first, because opening a FIFO could block before any header is read.
  if (!FileNameFitsTheSystem(fileName, why) || !IsRegularWhereItExists(fileName, why))
    return false;
  switch (ReadNrrdHeaderText(fileName, header, why))
  {
  case HeaderReading::Refused:
    return false;
  case HeaderReading::NotNrrd:
    return true; // the toolkit will not read it either
  case HeaderReading::Read:
    break;
  }
  if (!HeaderGeometryIsFinite(header, why) || !DataFilePaths(header, fileName, dataFiles, why))
    return false;
  // The general reason is replaced by one that names the data file, since the caller's message
  // mentions only the header's file.
  for (const std::string& file : dataFiles)
    if (!IsRegularWhereItExists(file, why))
    {
      why = "its data file \"" + Abbreviated(file) + "\" is not a regular file";
      return false;
    }
  return true;
}

bool DataSizeOf(const NrrdHeaderText& header, const itk::ImageIOBase* io,
                std::vector<std::uint64_t>& sizes, DataSize& size, std::string& why)
{
  if (!HeaderSizes(header, sizes, why))
    return false;
  size.componentSize = io->GetComponentSize();
  // Starts with the bytes of one component and multiplies by each axis: sizes 128 128 60 65 at 2
  // bytes give 127795200 bytes. The overflow test keeps a product that wrapped around from passing
  // as a small size.
  size.bytes = size.componentSize;
  for (std::uint64_t axis : sizes)
    if (__builtin_mul_overflow(size.bytes, axis, &size.bytes))
    {
      why = "its sizes (" + Abbreviated(header.Field("sizes")) + ") multiply beyond any memory";
      return false;
    }
  return true;
}

// What can be checked once the toolkit has read the header, before it
// allocates the image.
bool FitsAfterHeader(const std::string& fileName, const NrrdHeaderText& header,
                     const std::vector<std::string>& dataFiles, const itk::ImageIOBase* io,
                     std::string& why)
{
  std::vector<std::uint64_t> sizes;
  DataSize size;
  // The order matters: DataSizeOf fills the size that DataMatchesSizes needs, and the chain stops
  // at the first failure, so why describes that one.
  return LayoutIsDwi(header, io, why) && ReadGeometryIsFinite(io, why) &&
         DataSizeOf(header, io, sizes, size, why) &&
         DataMatchesSizes(header, fileName, dataFiles, size, why);
}
// The image that the toolkit's header reading describes, its voxels read from
// text by us.
DwiImageType::Pointer ReadFromText(const DwiImageType* described, const NrrdHeaderText& header,
                                   const std::string& fileName,
                                   const std::vector<std::string>& dataFiles,
                                   const itk::ImageIOBase* io, ConversionCounts& counts,
                                   std::string& why)
{
  std::vector<DataSource> sources;
  long long byteSkip = 0;
  if (!LocateData(header, fileName, dataFiles, sources, byteSkip, why))
    return nullptr;
  auto image = DwiImageType::New();
  image->CopyInformation(described);
  image->SetRegions(described->GetLargestPossibleRegion());
  image->SetNumberOfComponentsPerPixel(described->GetNumberOfComponentsPerPixel());
  // The gradient directions and b-value live in this dictionary, so without it the image would be
  // no usable DWI.
  image->SetMetaDataDictionary(described->GetMetaDataDictionary());
  // The buffer's size follows from the region and the number of components, so both are set before
  // this.
  image->Allocate();
  if (!ReadTextData(header, sources, byteSkip, io->GetComponentType(), image, counts, why))
    return nullptr;
  return image;
}
} // namespace

DwiImageType::Pointer ReadDwiFile(const std::string& fileName)
{
  std::string why;
  return ReadDwiFile(fileName, why);
}

DwiImageType::Pointer ReadDwiFile(const std::string& fileName, std::string& why)
{
  NrrdHeaderText header;
  std::vector<std::string> dataFiles;
  if (!FitsBeforeReading(fileName, header, dataFiles, why))
    return Refused(fileName, why);

  auto io = itk::NrrdImageIO::New();
  auto reader = itk::ImageFileReader<DwiImageType>::New();
  // Fixing the reader class keeps the toolkit from choosing another one by file name or content.
  reader->SetImageIO(io);
  reader->SetFileName(fileName);
  try
  {
    // A file that is not a 3-D grid of volumes would be read as something else.
    reader->UpdateOutputInformation();
    // Only the header has been read so far. The volumes are the components of each voxel, so a
    // proper DWI has three dimensions here, not four.
    if (io->GetNumberOfDimensions() != 3)
      return Refused(fileName,
                     why = "it is not a DWI: it has no 3-D grid with one component per volume");
    // The checks that follow work on these fields and would have nothing to go by.
    if (header.fields.empty())
      return Refused(fileName, why = "its header cannot be checked");
    // Must come before either way of reading voxels, as both need memory for the whole image.
    if (!FitsAfterHeader(fileName, header, dataFiles, io, why))
      return Refused(fileName, why);
    ConversionCounts counts;
    DwiImageType::Pointer image;
    if (HasTextData(header))
    {
      // The reader's output has only its description at this point, no voxels; ReadFromText
      // allocates an image of its own.
      image = ReadFromText(reader->GetOutput(), header, fileName, dataFiles, io, counts, why);
      if (!image)
        return Refused(fileName, why);
    }
    else
      image = ReadAsUnsignedShort(io, fileName, counts);
    const std::string conversion = ConversionLine(fileName, io, counts);
    if (!conversion.empty())
      std::cout << std::endl << conversion << std::endl;
    // Done after both ways of reading, so the keys are treated alike for text and binary data.
    zentrel::dwigradients::UseFourDigitGradientKeys(image->GetMetaDataDictionary(),
                                                    image->GetVectorLength());
    return image;
  }
  catch (const itk::ExceptionObject& error)
  {
    std::cout << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    // Whatever the toolkit refused, the reason goes where every other one does.
    Refused(fileName, why = ToolkitReason(error.GetDescription()));
  }
  catch (const std::bad_alloc&)
  {
    // Running out of memory refuses this one file and does not end the program. Like the toolkit's
    // errors, it falls through to the null return.
    Refused(fileName, why = "there is not enough memory for its voxels");
  }
  return nullptr;
}

bool ReadGradientDirections(const DwiImageType* image, double& bValue,
                            DirectionContainer* container)
{
  if (!image)
  {
    std::cout << "DWI error, no Gradient Direction Loaded" << std::endl;
    return false;
  }
  const zentrel::dwigradients::BValueReading reading =
      zentrel::dwigradients::ReadGradientTable(image->GetMetaDataDictionary(), container);
  // A header without a b-value leaves the caller's value alone. Callers therefore start with a
  // negative one; a start of 1000 would pass the next test as if it had been read.
  if (reading.found)
    bValue = reading.value;
  if (bValue < 0.0)
  {
    std::cout << "BValue not specified in header file" << std::endl;
    return false;
  }
  // The container is already filled here, so a caller that ignores the false result can still use
  // a short table.
  if (container->Size() <= 6)
  {
    std::cout << "Gradient Images Less than 7" << std::endl;
    return false;
  }
  return true;
}

Matrix3d MeasurementFrame(const DwiImageType* image)
{
  // The identity is the answer for a null image, a missing entry and an entry that is not three
  // vectors of three numbers.
  Matrix3d frame = identityMatrix3d();
  std::vector<std::vector<double>> vectors;
  if (!image ||
      !itk::ExposeMetaData(image->GetMetaDataDictionary(), "NRRD_measurement frame", vectors))
    return frame;
  if (vectors.size() != 3)
    return frame;
  // All lengths are checked before any number is copied, so the result is never a mixture of
  // identity and header values.
  for (const std::vector<double>& v : vectors)
    if (v.size() != 3)
      return frame;
  // Vector i of the header becomes row i, the layout that the normalization by rows in the
  // diffusion check expects.
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j)
      frame(i, j) = vectors[i][j];
  return frame;
}
} // namespace DwiFile
