#pragma once

#include "WithoutAddresses.h"

#include <itkImageFileWriter.h>

#include <iostream>
#include <string>

namespace itkUtil
{
// Writes a compressed image file, its format chosen by the name's extension.
// A writer failure is reported and thrown on.
template <class TImage>
void WriteConstImage(const typename TImage::ConstPointer image, const std::string& filename)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->UseCompressionOn();
  writer->SetFileName(filename);
  writer->SetInput(image);
  try
  {
    writer->Update();
  }
  catch (itk::ExceptionObject& error)
  {
    std::cout << "Exception Object caught: " << std::endl;
    std::cout << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    throw;
  }
}

template <class TImage>
void WriteImage(const typename TImage::Pointer image, const std::string& filename)
{
  WriteConstImage<TImage>(image.GetPointer(), filename);
}
} // namespace itkUtil
