/*
 * Shifts a DWI onto a grid of the target size by one index offset per axis.
 * GenerateOutputInformation checks the size, derives the offset, sets the output's extent, origin
 * and header, and writes the report; the threads then look up each output voxel in the input. The
 * member region carries the offset and the output size between these steps, so ComputeRegion must
 * run before anything reads it, and CheckSize before that.
 */
#pragma once

#include "itkDWICropper.h"

#include <itkImageRegionIteratorWithIndex.h>
#include <itkProgressReporter.h>

#include <fstream>
#include <limits>
#include <locale>
#include <sstream>

namespace zentrel::cropping
{
// The classic locale prevents digit grouping, so 1024 is not written as 1,024 and cannot be
// mistaken for two values.
inline std::string bracketed(long x, long y, long z)
{
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << "[ " << x << ", " << y << ", " << z << " ]";
  return text.str();
}
} // namespace zentrel::cropping

namespace itk
{
// Reads three values from a non-null pointer. The filter is marked as modified only when the
// setting really changes, so repeating the same size does not cause a new run.
template <typename TImage> void DWICropper<TImage>::SetSize(int* targetSize)
{
  std::optional<std::array<int, 3>> next;
  if (targetSize)
    next = std::array<int, 3>{targetSize[0], targetSize[1], targetSize[2]};
  if (next != size)
  {
    size = next;
    this->Modified();
  }
}

template <typename TImage> void DWICropper<TImage>::EnlargeOutputRequestedRegion(DataObject* output)
{
  // A new target size changes the output's extent: the whole of it is made.
  output->SetRequestedRegionToLargestPossibleRegion();
}

template <typename TImage> void DWICropper<TImage>::GenerateOutputInformation()
{
  Superclass::GenerateOutputInformation();
  const InputImageType* input = this->GetInput();
  OutputImageType* output = this->GetOutput();
  if (!input || !output)
    return;

  // ComputeRegion reads the optional size without testing it, so a missing or impossible size has
  // to throw here first.
  CheckSize();
  this->PrepareGradientBookkeeping();
  ComputeRegion();

  typename OutputImageType::IndexType start;
  typename OutputImageType::SizeType outputSize;
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    start[axis] = region[axis];
    outputSize[axis] = static_cast<SizeValueType>(region[3 + axis]);
  }
  // The output's index starts at 0 even when start does not; the shift lives in the origin and in
  // the threads' lookup.
  typename OutputImageType::IndexType zero;
  zero.Fill(0);
  output->SetLargestPossibleRegion(typename OutputImageType::RegionType(zero, outputSize));
  output->SetVectorLength(input->GetVectorLength());
  // Output voxel 0 is input voxel start: it keeps that voxel's place in space.
  typename OutputImageType::PointType origin;
  // The transform is linear and accepts indexes outside the image, so padding works too: with
  // spacing 2, origin 0 and identity axes, a start of -3 puts the origin at -6.
  input->TransformIndexToPhysicalPoint(start, origin);
  output->SetOrigin(origin);

  output->SetMetaDataDictionary(
      this->BuildHeader(std::vector<bool>(input->GetVectorLength(), true)));
  writeReport();
}

template <typename TImage> void DWICropper<TImage>::CheckSize() const
{
  if (!size)
  {
    itkExceptionMacro(<< "No target size: SetSize must come before Update.");
  }
  const std::array<int, 3>& s = *size;
  const std::string named = zentrel::cropping::bracketed(s[0], s[1], s[2]);
  if (s[0] <= 0 || s[1] <= 0 || s[2] <= 0)
  {
    itkExceptionMacro(<< "Target size " << named
                      << " is no image size: every axis needs at least one voxel.");
  }
  // Every offset into the output buffer must be an index value of the image.
  using OffsetValue = typename OutputImageType::OffsetValueType;
  // Starts from the number of volumes because they lie side by side in one buffer. Dividing the
  // limit by the extent tests the product before it is formed, so the test cannot overflow itself;
  // extents are positive by now, so it cannot divide by zero either.
  OffsetValue bufferLength = this->GetInput()->GetVectorLength();
  for (int extent : s)
  {
    if (bufferLength > std::numeric_limits<OffsetValue>::max() / extent)
    {
      itkExceptionMacro(<< "Target size " << named << " with "
                        << this->GetInput()->GetVectorLength()
                        << " volumes does not fit the image's index type.");
    }
    bufferLength *= extent;
  }
}

// Going from 128 to 100 voxels gives start 14. Going from 5 to 8 gives -3 / 2 = -1, so one zero
// layer is added at the low end and two at the high end. The input size is cast to int first,
// since an unsigned difference would wrap when padding.
template <typename TImage> void DWICropper<TImage>::ComputeRegion()
{
  const auto inputSize = this->GetInput()->GetLargestPossibleRegion().GetSize();
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    // Truncated toward zero: an odd difference drops or adds its extra layer at the high end.
    region[axis] = (static_cast<int>(inputSize[axis]) - (*size)[axis]) / 2;
    region[3 + axis] = (*size)[axis];
  }
}

template <typename TImage> void DWICropper<TImage>::writeReport()
{
  std::ofstream report;
  // When no report file is opened, the section is skipped and the update goes on.
  if (!this->OpenReportFile(report))
    return;
  const auto in = this->GetInput()->GetLargestPossibleRegion().GetSize();
  const auto longOf = [](auto value) { return static_cast<long>(value); };
  report << std::endl;
  report << "================================" << std::endl;
  report << "     DWI Cropping/Padding       " << std::endl;
  report << "================================" << std::endl;
  report << "input  size: "
         << zentrel::cropping::bracketed(longOf(in[0]), longOf(in[1]), longOf(in[2])) << " "
         << std::endl;
  report << "output size: " << zentrel::cropping::bracketed(region[3], region[4], region[5]) << " "
         << std::endl;
  report << "start index: " << zentrel::cropping::bracketed(region[0], region[1], region[2]) << " "
         << std::endl;
  this->FinishReport(report);
}

// Adds the start index to each output index and copies the input voxel found there, or zeros where
// it falls outside. With start -1, output index 0 looks up -1 and becomes padding, while index 1
// receives input voxel 0.
template <typename TImage>
void DWICropper<TImage>::ThreadedGenerateData(const OutputImageRegionType& outputRegion,
                                              ThreadIdType threadId)
{
  const InputImageType* input = this->GetInput();
  OutputImageType* output = this->GetOutput();
  const typename InputImageType::RegionType inputRegion = input->GetLargestPossibleRegion();
  typename InputImageType::OffsetType shift;
  for (unsigned int axis = 0; axis < 3; ++axis)
    shift[axis] = region[axis];
  // The pixel needs the input's number of components, as its length is set at run time; one zero
  // pixel then serves the thread's whole region.
  typename OutputImageType::PixelType zero(input->GetVectorLength());
  zero.Fill(0);

  ProgressReporter progress(this, threadId, outputRegion.GetNumberOfPixels(), 100);
  for (ImageRegionIteratorWithIndex<OutputImageType> out(output, outputRegion); !out.IsAtEnd();
       ++out)
  {
    const typename InputImageType::IndexType p = out.GetIndex() + shift;
    if (inputRegion.IsInside(p))
      out.Set(input->GetPixel(p));
    else
      out.Set(zero);
    progress.CompletedPixel();
  }
}

template <typename TImage> void DWICropper<TImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "DWI image cropping/padding filter: " << std::endl;
}
} // namespace itk
