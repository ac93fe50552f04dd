#pragma once

#include <itkImage.h>
#include <itkImageDuplicator.h>
#include <itkImageMaskSpatialObject.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkMacro.h>
#include <itkSpatialObject.h>

#include <iostream>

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
