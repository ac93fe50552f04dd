#pragma once

#include <itkVectorImage.h>

#include <string>

// Writing a DWI file as the pipeline does.
namespace DwiFile
{
// Writes the DWI as compressed NRRD, with the keys of its header, under
// temporary names beside the file name (a detached header's data file
// too), and puts it in place only once it reads back whole: the toolkit's
// NRRD library does not see every failed write, a full disk at the last
// flush among them. A DWI of one volume keeps its volume axis of size 1.
// False, with the reason, when the write or the check fails; the name and its
// data file then keep what they held.
bool WriteDwiFile(const itk::VectorImage<unsigned short, 3>* image, const std::string& fileName,
                  std::string& why);
} // namespace DwiFile
