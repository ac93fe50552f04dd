/*
 * Supplies inputs and a reference average for the tests of baseline-optimized averaging. A test
 * makes an image from the phantom parameters, converts its baseline volumes to unsigned int voxels
 * and compares the average it gets with their direct mean. That mean comes from the averaging
 * code's own helper, so the comparison can demand equal values without a tolerance.
 */
#pragma once

#include "itkBaselineOptimizedAverage.hxx"

#include "DwiFixture.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>

#include <vector>

// Baselines and averages for the tests of baseline-optimized averaging.
namespace zentrel::testing
{
using BaselineImage = itk::Image<unsigned int, 3>;
using AverageImage = itk::AverageBaselineImageType;

inline const char* const kNotSettled =
    "Iterative registration seems not converging,doing direct averaging ...";

// The baselines come first, so they are volumes 0 to baselines - 1, followed by six gradient
// volumes.
inline DwiParameters phantomWithBaselines(unsigned baselines)
{
  DwiParameters p;
  p.size = {48, 48, 16};
  p.gradients = makeGradientTable({baselines, 6, 1, BaselinePlacement::First});
  return p;
}

// A volume as the averager hands it over: unsigned int voxels.
inline BaselineImage::Pointer asBaseline(const VolumeImage* volume)
{
  // The regions match, so both iterators step through the same voxels; the cast drops fractions.
  auto image = BaselineImage::New();
  image->CopyInformation(volume);
  image->SetRegions(volume->GetLargestPossibleRegion());
  image->Allocate();
  itk::ImageRegionConstIterator<VolumeImage> in(volume, volume->GetLargestPossibleRegion());
  itk::ImageRegionIterator<BaselineImage> out(image, image->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
    out.Set(static_cast<unsigned int>(in.Get()));
  return image;
}

// Needs at least one baseline, because the first one supplies the grid.
inline AverageImage::Pointer directMean(const std::vector<BaselineImage::Pointer>& baselines)
{
  return zentrel::baselineoptimized::MeanOf<BaselineImage>(
      baselines,
      zentrel::baselineoptimized::BlankImageLike<AverageImage>(baselines[0].GetPointer()));
}

// The second image must be at least as large as the first; the final check rejects it if it has
// voxels left over.
inline bool sameValues(const AverageImage* a, const AverageImage* b)
{
  itk::ImageRegionConstIterator<AverageImage> i(a, a->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<AverageImage> j(b, b->GetLargestPossibleRegion());
  for (; !i.IsAtEnd(); ++i, ++j)
    if (i.Get() != j.Get())
      return false;
  return j.IsAtEnd();
}
} // namespace zentrel::testing
