/*
 * Writes DWI images to NRRD files and reads them back. Writing works on a second image object that
 * shares the pixels, reduces its header to entries of known types and converts geometry and
 * measurement frame to the space the header names, so the caller's image keeps its own geometry.
 * Reading checks the dimension and the number of gradients from the file's header before it loads
 * any pixels.
 */
#include "DwiNrrdIo.h"

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkMetaDataObject.h>
#include <itkNrrdImageIO.h>

#include <array>
#include <stdexcept>

namespace zentrel::testing
{
namespace
{
bool hasSuffix(const std::string& text, const std::string& suffix)
{
  // The length test must come first, or the subtraction would wrap for a short text.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The writer wants thicknesses as double; accept a float too.
void copyThickness(const itk::MetaDataDictionary& from, const std::string& key,
                   itk::MetaDataDictionary& to)
{
  // ExposeMetaData matches the stored type exactly, so each type needs its own attempt. A
  // thickness of any other type is dropped.
  double thickness = 0.0;
  float single = 0.0f;
  if (itk::ExposeMetaData(from, key, thickness))
    itk::EncapsulateMetaData(to, key, thickness);
  else if (itk::ExposeMetaData(from, key, single))
    itk::EncapsulateMetaData(to, key, double(single));
}

// Signs that take ITK's left-posterior-superior coordinates to a NRRD space's.
std::array<double, 3> axisSigns(const std::string& space)
{
  if (space == "left-posterior-superior")
    return {1.0, 1.0, 1.0};
  // Left and posterior become right and anterior by a change of sign: (10, 20, 30) turns into
  // (-10, -20, 30).
  if (space == "right-anterior-superior")
    return {-1.0, -1.0, 1.0};
  // Not left-anterior-superior: ITK 5.2 reads such a file with x flipped, not y.
  throw std::invalid_argument("cannot write a DWI in NRRD space '" + space + "'");
}

std::string spaceOf(const itk::MetaDataDictionary& header)
{
  // Stays in effect when the header has no such key.
  std::string space = "left-posterior-superior";
  itk::ExposeMetaData(header, "NRRD_space", space);
  return space;
}

// The NRRD writer labels the file with NRRD_space but writes ITK's geometry
// unchanged, so the geometry must be given in that space already.
void expressInSpace(DwiImage* image, const std::array<double, 3>& signs)
{
  Matrix3 flip;
  flip.SetIdentity();
  for (unsigned axis = 0; axis < 3; ++axis)
    flip(axis, axis) = signs[axis];
  // Multiplying from the left flips the physical components of each axis vector and leaves the
  // order of the voxels alone.
  image->SetDirection(flip * image->GetDirection());
  image->SetOrigin(flip * image->GetOrigin());
  itk::MetaDataDictionary& header = image->GetMetaDataDictionary();
  std::vector<std::vector<double>> frame;
  if (!itk::ExposeMetaData(header, "NRRD_measurement frame", frame))
    return;
  // The frame maps gradients into physical space, so it has to flip along with the geometry;
  // otherwise the directions would be mirrored against the image. Each inner vector is one frame
  // axis.
  for (std::vector<double>& column : frame)
    for (unsigned axis = 0; axis < 3 && axis < column.size(); ++axis)
      column[axis] *= signs[axis];
  itk::EncapsulateMetaData(header, "NRRD_measurement frame", frame);
}

} // namespace

itk::MetaDataDictionary cleanDwiHeader(const itk::MetaDataDictionary& header)
{
  // Keeps thicknesses, nested number lists and strings; values of other types are left out.
  itk::MetaDataDictionary clean;
  for (const std::string& key : header.GetKeys())
  {
    std::string text;
    std::vector<std::vector<double>> frame;
    if (startsWith(key, "ITK_") || key.empty())
      continue;
    // Tested before the other branches because a thickness is a number, which neither of them
    // would pick up.
    if (startsWith(key, "NRRD_thicknesses"))
      copyThickness(header, key, clean);
    else if (itk::ExposeMetaData(header, key, frame))
      itk::EncapsulateMetaData(clean, key, frame);
    else if (itk::ExposeMetaData(header, key, text))
      itk::EncapsulateMetaData(clean, key, text);
  }
  return clean;
}

void writeDwi(const DwiImage* dwi, const std::string& path, bool compress)
{
  if (!hasSuffix(path, ".nrrd") && !hasSuffix(path, ".nhdr"))
    throw std::invalid_argument("a DWI file name must end in .nrrd or .nhdr: " + path);
  // Same pixels, clean header.
  auto copy = DwiImage::New();
  // Shares the pixel buffer instead of copying it, so nothing below may change pixel values.
  copy->Graft(dwi);
  copy->SetMetaDataDictionary(cleanDwiHeader(dwi->GetMetaDataDictionary()));
  // Needs the header set just above, for both the space name and the frame. It throws for an
  // unsupported space before a writer exists, so no file is started.
  expressInSpace(copy, axisSigns(spaceOf(copy->GetMetaDataDictionary())));

  auto writer = itk::ImageFileWriter<DwiImage>::New();
  writer->SetImageIO(itk::NrrdImageIO::New());
  writer->SetFileName(path);
  writer->SetInput(copy);
  writer->SetUseCompression(compress);
  writer->Update();
}

DwiImage::Pointer readDwi(const std::string& path)
{
  auto io = itk::NrrdImageIO::New();
  if (!io->CanReadFile(path.c_str()))
    throw std::runtime_error("not a readable NRRD file: " + path);
  io->SetFileName(path);
  io->ReadImageInformation();
  // A 4-D file without a list or vector axis would silently read as one volume.
  if (io->GetNumberOfDimensions() != 3)
    throw std::runtime_error("not a 3-D DWI with one component per volume: " + path);
  const std::size_t gradients = countGradientKeys(io->GetMetaDataDictionary());
  // A file without any gradient keys is accepted; only a table that contradicts the number of
  // components is an error.
  if (gradients > 0 && gradients != io->GetNumberOfComponents())
    throw std::runtime_error("DWI has " + std::to_string(io->GetNumberOfComponents()) +
                             " volumes but " + std::to_string(gradients) + " gradients: " + path);

  auto reader = itk::ImageFileReader<DwiImage>::New();
  reader->SetImageIO(io);
  reader->SetFileName(path);
  reader->Update();
  DwiImage::Pointer dwi = reader->GetOutput();
  // Detaches the image from the reader, which goes away at the end of this function.
  dwi->DisconnectPipeline();
  return dwi;
}
} // namespace zentrel::testing
