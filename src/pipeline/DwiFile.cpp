#include "DwiFile.h"

#include "DWIGradientTable.h"

#include <itkImageFileReader.h>
#include <itkMetaDataObject.h>
#include <itkNrrdImageIO.h>

#include <iostream>

namespace DwiFile
{
DwiImageType::Pointer ReadDwiFile(const std::string& fileName)
{
  auto reader = itk::ImageFileReader<DwiImageType>::New();
  reader->SetImageIO(itk::NrrdImageIO::New());
  reader->SetFileName(fileName);
  try
  {
    // A file that is not a 3-D grid of volumes would be read as something else.
    reader->UpdateOutputInformation();
    if (reader->GetImageIO()->GetNumberOfDimensions() != 3)
    {
      std::cout << std::endl
                << "Error: " << fileName
                << " is not a DWI: it has no 3-D grid with one component per volume" << std::endl;
      return nullptr;
    }
    reader->Update();
  }
  catch (const itk::ExceptionObject& error)
  {
    std::cout << error.GetDescription() << std::endl;
    return nullptr;
  }
  DwiImageType::Pointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}

bool ReadGradientDirections(const DwiImageType* image, double& bValue,
                            DirectionContainer* container)
{
  if (!image)
  {
    std::cout << "DWI error, no Gradient Direction Loaded" << std::endl;
    return false;
  }
  const itk::dwigradients::BValueReading reading =
      itk::dwigradients::ReadGradientTable(image->GetMetaDataDictionary(), container);
  if (reading.found)
    bValue = reading.value;
  if (bValue < 0.0)
  {
    std::cout << "BValue not specified in header file" << std::endl;
    return false;
  }
  if (container->Size() <= 6)
  {
    std::cout << "Gradient Images Less than 7" << std::endl;
    return false;
  }
  return true;
}

Matrix3d MeasurementFrame(const DwiImageType* image)
{
  Matrix3d frame = identityMatrix3d();
  std::vector<std::vector<double>> vectors;
  if (!image ||
      !itk::ExposeMetaData(image->GetMetaDataDictionary(), "NRRD_measurement frame", vectors))
    return frame;
  if (vectors.size() != 3)
    return frame;
  for (const std::vector<double>& v : vectors)
    if (v.size() != 3)
      return frame;
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j)
      frame(i, j) = vectors[i][j];
  return frame;
}
} // namespace DwiFile
