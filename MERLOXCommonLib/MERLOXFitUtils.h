#pragma once

#include <itkImage.h>
#include <itkImageDuplicator.h>
#include <itkImageMaskSpatialObject.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkMacro.h>
#include <itkSpatialObject.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

// A registration mask: an unsigned char image whose non-zero voxels are inside.
using ImageMaskSpatialObjectType = itk::ImageMaskSpatialObject<3>;

// The mask image behind a registration mask, shared, not copied (null when the
// mask holds no image). A null mask or a spatial object of another kind is
// reported and thrown as itk::ExceptionObject.
inline ImageMaskSpatialObjectType::ImageType::ConstPointer
ExtractConstPointerToImageMaskFromImageSpatialObject(
    const itk::SpatialObject<3>::ConstPointer& mask)
{
  const auto* imageMask = dynamic_cast<const ImageMaskSpatialObjectType*>(mask.GetPointer());
  if (imageMask == nullptr)
  {
    std::cout << "Invalid mask converstion attempted." << __FILE__ << " " << __LINE__ << std::endl;
    throw itk::ExceptionObject(__FILE__, __LINE__, "Invalid mask converstion attempted.",
                               ITK_LOCATION);
  }
  return imageMask->GetImage();
}

namespace merlox_detail
{
inline ImageMaskSpatialObjectType::Pointer
wrapAsMask(const ImageMaskSpatialObjectType::ImageType* image)
{
  auto mask = ImageMaskSpatialObjectType::New();
  mask->SetImage(image);
  mask->Update();
  return mask;
}

// A copy of the mask's image with every voxel strictly below the height z
// (physical axis 2) set to 0.
inline ImageMaskSpatialObjectType::Pointer clipBelow(const itk::SpatialObject<3>* mask, double z)
{
  using MaskImageType = ImageMaskSpatialObjectType::ImageType;
  auto duplicator = itk::ImageDuplicator<MaskImageType>::New();
  duplicator->SetInputImage(ExtractConstPointerToImageMaskFromImageSpatialObject(mask));
  duplicator->Update();
  MaskImageType::Pointer clipped = duplicator->GetOutput();

  itk::ImageRegionIteratorWithIndex<MaskImageType> it(clipped, clipped->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    MaskImageType::PointType point;
    clipped->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    if (point[2] < z)
      it.Set(0);
  }
  return wrapAsMask(clipped);
}
} // namespace merlox_detail

// Removes from both masks everything more than maskInferiorCutOffFromCenter mm
// below the centres that the centred transform pairs up: its centre in the
// fixed mask, centre plus translation in the moving mask. Both masks are
// replaced by clipped copies; 1000 mm or more switches the clipping off.
template <class TransformType, unsigned int VDimension>
void DoCenteredTransformMaskClipping(itk::SmartPointer<itk::SpatialObject<VDimension>>& fixedMask,
                                     itk::SmartPointer<itk::SpatialObject<VDimension>>& movingMask,
                                     const itk::SmartPointer<TransformType>& transform,
                                     double maskInferiorCutOffFromCenter)
{
  static_assert(VDimension == 3, "the masks are 3D image masks");
  if (fixedMask.IsNull() || movingMask.IsNull() || maskInferiorCutOffFromCenter >= 1000.0)
    return;
  std::cerr << "maskInferiorCutOffFromCenter is " << maskInferiorCutOffFromCenter << std::endl;

  const auto fixedCenter = transform->GetCenter();
  const auto translation = transform->GetTranslation();
  const double fixedCut = fixedCenter[2] - maskInferiorCutOffFromCenter;
  const double movingCut = fixedCenter[2] + translation[2] - maskInferiorCutOffFromCenter;

  // Both are clipped before either reference is replaced.
  auto fixedClipped = merlox_detail::clipBelow(fixedMask, fixedCut);
  auto movingClipped = merlox_detail::clipBelow(movingMask, movingCut);
  fixedMask = fixedClipped.GetPointer();
  movingMask = movingClipped.GetPointer();
}

// The intensity range of an image inside a mask (null: the whole image) with
// the noisy tails cut off: the line through the values at the fractions
// Qalpha and 1 - Qalpha of the sorted sample, taken to the fractions 0 and 1,
// narrows the plain minimum and maximum. meanValue is the mean of the sampled
// values inside that range. Refuses a fraction outside [0, 0.5) and an empty
// sample with itk::ExceptionObject.
template <class TImage, class TMask>
void ComputeRobustMinMaxMean(const float Qalpha, typename TImage::ConstPointer image,
                             typename TMask::ConstPointer mask, float& minValue, float& maxValue,
                             float& meanValue)
{
  if (!(Qalpha >= 0.0f && Qalpha < 0.5f))
  {
    std::ostringstream message;
    message << "ComputeRobustMinMaxMean: the tail fraction must lie in [0, 0.5), not " << Qalpha;
    throw itk::ExceptionObject(__FILE__, __LINE__, message.str(), ITK_LOCATION);
  }

  std::vector<float> samples;
  samples.reserve(image->GetBufferedRegion().GetNumberOfPixels());
  float plainMin = std::numeric_limits<float>::max();
  float plainMax = std::numeric_limits<float>::lowest();
  for (itk::ImageRegionConstIteratorWithIndex<TImage> it(image, image->GetBufferedRegion());
       !it.IsAtEnd(); ++it)
  {
    if (mask.IsNotNull())
    {
      typename TImage::PointType point;
      image->TransformIndexToPhysicalPoint(it.GetIndex(), point);
      if (!mask->IsInsideInWorldSpace(point, 0, ""))
        continue;
    }
    const float value = it.Get();
    samples.push_back(value);
    plainMin = std::min(plainMin, value);
    plainMax = std::max(plainMax, value);
  }
  if (samples.empty())
    throw itk::ExceptionObject(
        __FILE__, __LINE__, "ComputeRobustMinMaxMean: no voxel lies inside the mask", ITK_LOCATION);

  // Positions in single precision, kept inside the sample.
  const std::size_t n = samples.size();
  const std::size_t lowerAt =
      std::min(static_cast<std::size_t>(Qalpha * static_cast<float>(n)), n - 1);
  const std::size_t upperAt =
      std::min(static_cast<std::size_t>((1.0f - Qalpha) * static_cast<float>(n)), n - 1);
  std::nth_element(samples.begin(), samples.begin() + upperAt, samples.end());
  const float upperFixed = samples[upperAt];
  std::nth_element(samples.begin(), samples.begin() + lowerAt, samples.begin() + upperAt);
  const float lowerFixed = lowerAt < upperAt ? samples[lowerAt] : upperFixed;

  const float slope = (upperFixed - lowerFixed) / ((1.0f - Qalpha) - Qalpha);
  const float rangeLow = lowerFixed - Qalpha * slope;
  const float rangeHigh = rangeLow + slope;
  std::cout << " Quantile Fixed Points " << Qalpha << ": " << lowerFixed << " " << upperFixed
            << " slope: " << slope << std::endl;
  std::cout << " Quantile Range"
            << ": " << rangeLow << " " << rangeHigh << std::endl;
  std::cout << "PreFix Range: " << plainMin << " " << plainMax << std::endl;
  minValue = std::max(plainMin, rangeLow);
  maxValue = std::min(plainMax, rangeHigh);
  std::cout << "PostFix Range: " << minValue << " " << maxValue << std::endl;

  float sum = 0.0f;
  float count = 0.0f;
  for (const float value : samples)
  {
    if (value < minValue || value > maxValue)
      continue;
    sum += value;
    count += 1.0f;
  }
  meanValue = sum / count;
}

// A copy of the image with every voxel, inside the mask or not, clamped to
// the robust range that ComputeRobustMinMaxMean finds inside the mask.
template <class TImage, class TMask>
typename TImage::Pointer ClampNoisyTailsOfImage(const float m_RemoveIntensityOutliers,
                                                typename TImage::ConstPointer image,
                                                typename TMask::ConstPointer mask)
{
  auto duplicator = itk::ImageDuplicator<TImage>::New();
  duplicator->SetInputImage(image);
  duplicator->Update();
  typename TImage::Pointer copy = duplicator->GetOutput();

  float minValue = 0.0f;
  float maxValue = 0.0f;
  float meanValue = 0.0f;
  ComputeRobustMinMaxMean<TImage, TMask>(m_RemoveIntensityOutliers, copy.GetPointer(), mask,
                                         minValue, maxValue, meanValue);
  for (itk::ImageRegionIterator<TImage> it(copy, copy->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    typename TImage::PixelType value = it.Get();
    if (value > maxValue)
      value = maxValue;
    if (value < minValue)
      value = minValue;
    it.Set(value);
  }
  return copy;
}
