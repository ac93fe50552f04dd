/*
 * Locates the centre of the head by measuring its volume slice by slice and cutting off what lies
 * below. GenerateData() obtains a mask, takes its centre of gravity, lets InferiorCutOff() walk a
 * sampling grid around that centre, and passes the resulting height to ClipBelow(). The centre is
 * then computed from the clipped copies, so each step depends on the one before it. The input and
 * the mask in m_ImageMask are not written to, because the clipping works on duplicates. Debug
 * images are filled along the way when they are asked for.
 */
#pragma once

#include "MERLOXFitUtils.h"
#include "itkFindCenterOfBrainFilter.h"
#include "itkLargestForegroundFilledMaskImageFilter.h"

#include <itkImageDuplicator.h>
#include <itkImageMomentsCalculator.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIteratorWithIndex.h>

#include <cmath>
#include <iostream>
#include <sstream>

namespace itk
{
namespace brain_centre_detail
{
template <class TImage> typename TImage::Pointer duplicate(const TImage* image)
{
  // The duplicator copies the pixel buffer, so later writes to the result leave the source
  // unchanged.
  auto duplicator = ImageDuplicator<TImage>::New();
  duplicator->SetInputImage(image);
  duplicator->Update();
  return duplicator->GetOutput();
}

template <class TImage>
Point<double, 3> centreOfGravity(const TImage* image, const SpatialObject<3>* mask)
{
  auto moments = ImageMomentsCalculator<TImage>::New();
  moments->SetImage(image);
  // Without a mask every voxel contributes, weighted by its value. With one, just the voxels
  // inside the spatial object do. ITK's calculator throws when the total weight is zero, so an
  // empty mask ends the run with an exception.
  if (mask != nullptr)
    moments->SetSpatialObjectMask(mask);
  moments->Compute();
  return moments->GetCenterOfGravity();
}
} // namespace brain_centre_detail

template <class TInputImage, class TMaskImage>
void FindCenterOfBrainFilter<TInputImage, TMaskImage>::SetImageMask(const MaskImageType* mask)
{
  // The flag is cleared before the equality test, so handing back a mask that a run built turns it
  // into a given one, which later runs keep.
  m_ImageMaskBuiltHere = false;
  if (m_ImageMask == mask)
    return;
  m_ImageMask = mask;
  this->Modified();
}

template <class TInputImage, class TMaskImage>
void FindCenterOfBrainFilter<TInputImage, TMaskImage>::AllocateOutputs()
{
  // The output is the input itself.
  this->GraftOutput(const_cast<ImageType*>(this->GetInput()));
}

template <class TInputImage, class TMaskImage>
void FindCenterOfBrainFilter<TInputImage, TMaskImage>::PrepareImageMask()
{
  // A given mask is reused after its grid is checked. One left by an earlier run fails this test
  // and is rebuilt.
  if (m_ImageMask.IsNotNull() && !m_ImageMaskBuiltHere)
  {
    CheckMaskGeometry();
    return;
  }
  // A mask built for an earlier input does not fit this one.
  using MaskFilterType = LargestForegroundFilledMaskImageFilter<ImageType, MaskImageType>;
  auto maskFilter = MaskFilterType::New();
  maskFilter->SetInput(this->GetInput());
  // The two quantiles are symmetric: the default 0.001 gives 0.001 and 0.999.
  maskFilter->SetOtsuPercentileLowerThreshold(m_OtsuPercentileThreshold);
  maskFilter->SetOtsuPercentileUpperThreshold(1.0 - m_OtsuPercentileThreshold);
  maskFilter->SetClosingSize(static_cast<double>(m_ClosingSize));
  maskFilter->Update();
  // The member is assigned directly, not through SetImageMask(), which would clear the flag and
  // mark the filter modified in the middle of its own run.
  m_ImageMask = maskFilter->GetOutput();
  m_ImageMaskBuiltHere = true;
}

// The clipping walks the mask and the image together, voxel by voxel.
template <class TInputImage, class TMaskImage>
void FindCenterOfBrainFilter<TInputImage, TMaskImage>::CheckMaskGeometry() const
{
  const ImageType* input = this->GetInput();
  // The tolerance scales with the spacing of the first axis, so a finer grid allows a smaller
  // difference in origin and spacing.
  const double coordinateTolerance =
      this->GetGlobalDefaultCoordinateTolerance() * input->GetSpacing()[0];
  const double directionTolerance = this->GetGlobalDefaultDirectionTolerance();
  const bool sameGrid =
      m_ImageMask->GetLargestPossibleRegion() == input->GetLargestPossibleRegion() &&
      m_ImageMask->GetOrigin().GetVnlVector().is_equal(input->GetOrigin().GetVnlVector(),
                                                       coordinateTolerance) &&
      m_ImageMask->GetSpacing().GetVnlVector().is_equal(input->GetSpacing().GetVnlVector(),
                                                        coordinateTolerance) &&
      m_ImageMask->GetDirection().GetVnlMatrix().as_matrix().is_equal(
          input->GetDirection().GetVnlMatrix().as_matrix(), directionTolerance);
  if (sameGrid)
    return;
  std::ostringstream message;
  message << "FindCenterOfBrainFilter: the image mask does not lie on the input image's grid "
             "(region, origin, spacing and direction must agree)";
  throw ExceptionObject(__FILE__, __LINE__, message.str(), ITK_LOCATION);
}

template <class TInputImage, class TMaskImage>
double
FindCenterOfBrainFilter<TInputImage, TMaskImage>::SuperiorExtent(const MaskImageType* mask) const
{
  // Finds the largest physical coordinate along m_Axis by transforming every voxel index, which
  // also works for tilted or flipped directions. The mask values are not read, so this is the
  // extent of the grid.
  const auto region = mask->GetLargestPossibleRegion();
  PointType point;
  mask->TransformIndexToPhysicalPoint(region.GetIndex(), point);
  // Starting from a real voxel, not from 0, keeps the maximum right when all coordinates are
  // negative.
  double extent = point[m_Axis];
  for (ImageRegionConstIteratorWithIndex<MaskImageType> it(mask, region); !it.IsAtEnd(); ++it)
  {
    mask->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    extent = std::max(extent, point[m_Axis]);
  }
  return extent;
}

template <class TInputImage, class TMaskImage>
void FindCenterOfBrainFilter<TInputImage, TMaskImage>::ComputeDistanceImage(
    const MaskImageType* mask, double superiorExtent)
{
  auto distance = DistanceImageType::New();
  distance->CopyInformation(mask);
  distance->SetRegions(mask->GetLargestPossibleRegion());
  // Passing true zeroes the buffer, so the background voxels skipped below keep a distance of 0.
  distance->Allocate(true);
  for (ImageRegionConstIteratorWithIndex<MaskImageType> it(mask, mask->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    if (it.Get() == 0)
      continue;
    PointType point;
    mask->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    // Halves round to the even neighbour.
    distance->SetPixel(it.GetIndex(), static_cast<float>(std::nearbyint(
                                          std::abs(superiorExtent - point[m_Axis]))));
  }
  m_DebugDistanceImage = distance;
}

template <class TInputImage, class TMaskImage>
double FindCenterOfBrainFilter<TInputImage, TMaskImage>::InferiorCutOff(const MaskImageType* mask,
                                                                        const PointType& centre)
{
  // The grid has 100 slices 3 mm apart, 300 mm in all. The step is held in centimetres so that
  // volumes come out in cc: one sample stands for 0.3 * 0.3 * 0.3 = 0.027 cc.
  constexpr unsigned int slices = 100;
  constexpr double gridStepInCm = 3 * 0.1;
  constexpr double fourThirdsPi = 4.1887902047863905;
  std::vector<unsigned int> sliceCount(slices, 0);

  // This height lies far below any head, so when the criteria are not met ClipBelow() keeps the
  // whole mask.
  double cutOff = -1000000.0;
  bool exitCriteriaMet = false;
  double largestSphereVolume = 0.0;
  m_HeadSizeEstimate = 0.0;
  const auto region = mask->GetLargestPossibleRegion();
  // The index is signed because the loop ends by passing below 0, which an unsigned counter could
  // not do.
  for (int s = slices - 1; s >= 0; --s)
  {
    // Slice 99 lies 150 mm above the centre and slice 0 lies 147 mm below it. Dividing by 100.0
    // keeps the arithmetic in floating point.
    const double z = centre[2] + ((s + 1) / 100.0 * 300.0 - 150.0);
    for (double yOffset = -150; yOffset < 150; yOffset += 3)
    {
      for (double xOffset = -150; xOffset < 150; xOffset += 3)
      {
        PointType point;
        point[0] = centre[0] + xOffset;
        point[1] = centre[1] + yOffset;
        point[2] = z;
        typename MaskImageType::IndexType index;
        // The grid may reach beyond the image. Samples outside it are skipped and so add no
        // volume.
        if (!mask->TransformPhysicalPointToIndex(point, index) || !region.IsInside(index))
          continue;
        if (mask->GetPixel(index) != 0)
        {
          ++sliceCount[s];
          // Sampled head voxels get s + 100, from 199 at the top to 100 at the bottom. Sampled
          // background gets 0, and voxels the grid misses keep the fill value of 100.
          if (m_GenerateDebugImages)
            m_DebugGridImage->SetPixel(index, static_cast<float>(s + 100));
        }
        else if (m_GenerateDebugImages)
          m_DebugGridImage->SetPixel(index, 0.0f);
      }
    }

    // With 2000 samples in a slice the area is 2000 * 0.09 = 180 square cm, the radius about 7.57
    // cm and the slice volume 54 cc. The sphere of that radius, enlarged by 1.1, holds about 1998
    // cc, which the running sum must then exceed.
    const double area = sliceCount[s] * gridStepInCm * gridStepInCm;
    const double radius = std::sqrt(area / 3.141592653589793);
    m_HeadSizeEstimate += area * gridStepInCm;
    const double sphereVolume = radius * (radius * (radius * fourThirdsPi)) * 1.1;
    // Keeping the largest sphere stops a narrower slice further down, such as the neck, from
    // lowering the bar.
    largestSphereVolume = std::max(largestSphereVolume, sphereVolume);
    // The flag fixes the cut-off at the first slice that passes both tests. The loop still runs to
    // the bottom, so HeadSizeEstimate ends as the volume of all sampled slices, including those
    // below the cut-off.
    if (!exitCriteriaMet && m_HeadSizeEstimate > m_HeadSizeLimit &&
        m_HeadSizeEstimate > largestSphereVolume)
    {
      exitCriteriaMet = true;
      cutOff = z;
    }
    if (m_GenerateDebugImages)
      std::cout << s << ": " << sliceCount[s] << " Estimated Radius: " << radius
                << " CurrentCalculatedVolumeBasedOnArea: " << sphereVolume
                << " CummulativeVolume: " << m_HeadSizeEstimate
                << " ExitCriteriaMet: " << exitCriteriaMet << " Inferior Cut Off: " << z << " "
                << cutOff << std::endl;
  }
  return cutOff;
}

template <class TInputImage, class TMaskImage>
void FindCenterOfBrainFilter<TInputImage, TMaskImage>::ClipBelow(double cutOff)
{
  m_ClippedImageMask = brain_centre_detail::duplicate<MaskImageType>(m_ImageMask);
  m_TrimmedImage = brain_centre_detail::duplicate<ImageType>(this->GetInput());
  ImageRegionIteratorWithIndex<MaskImageType> mask(m_ClippedImageMask,
                                                   m_ClippedImageMask->GetLargestPossibleRegion());
  ImageRegionIteratorWithIndex<ImageType> image(m_TrimmedImage,
                                                m_TrimmedImage->GetLargestPossibleRegion());
  // One loop condition serves both iterators, which is why the mask and the image must share a
  // region.
  for (; !image.IsAtEnd(); ++image, ++mask)
  {
    PointType point;
    m_TrimmedImage->TransformIndexToPhysicalPoint(image.GetIndex(), point);
    // A voxel exactly at the cut-off height is cleared, since the test is strict. Kept mask voxels
    // become 1 whatever nonzero value they had. The height is physical z, as in the slice walk,
    // and does not follow m_Axis.
    if (point[2] > cutOff && mask.Get() != 0)
      mask.Set(1);
    else
    {
      mask.Set(0);
      image.Set(m_BackgroundValue);
    }
  }
}

template <class TInputImage, class TMaskImage>
void FindCenterOfBrainFilter<TInputImage, TMaskImage>::GenerateData()
{
  this->AllocateOutputs();
  PrepareImageMask();
  // The measuring steps get their own copy, which can later be handed out as a debug image without
  // sharing its buffer with m_ImageMask.
  const typename MaskImageType::Pointer working =
      brain_centre_detail::duplicate<MaskImageType>(m_ImageMask);

  const double superiorExtent = SuperiorExtent(working);
  std::cout << "maxSIDirection = " << superiorExtent << std::endl;
  // The distance image is only ever looked at as a debug image.
  if (m_GenerateDebugImages)
    ComputeDistanceImage(working, superiorExtent);
  std::cout << "Computing Sampled Distance Computations" << std::endl;
  if (m_GenerateDebugImages)
  {
    // The grid image must exist before InferiorCutOff() runs, because that method writes into it
    // when debug images are on.
    m_DebugGridImage = DistanceImageType::New();
    m_DebugGridImage->CopyInformation(working);
    m_DebugGridImage->SetRegions(working->GetLargestPossibleRegion());
    m_DebugGridImage->Allocate();
    m_DebugGridImage->FillBuffer(100.0f);
  }

  // Each mask voxel weighs by its mask value, so for a mask with one foreground value this is the
  // geometric centre.
  const PointType maskCentre =
      brain_centre_detail::centreOfGravity<MaskImageType>(working, nullptr);
  const double cutOff = InferiorCutOff(working, maskCentre);
  if (m_GenerateDebugImages)
    m_DebugAfterGridComputationsForegroundImage = working;

  ClipBelow(cutOff);
  if (m_GenerateDebugImages)
  {
    m_DebugClippedImageMask = m_ClippedImageMask;
    m_DebugTrimmedImage = m_TrimmedImage;
  }

  auto clippedMask = ImageMaskSpatialObjectType::New();
  clippedMask->SetImage(m_ClippedImageMask);
  // Update() refreshes the object's bounds, which decide whether a point counts as inside.
  clippedMask->Update();
  // The intensities of the trimmed image are the weights, while the mask selects the voxels. The
  // background value written outside the mask therefore does not pull the centre.
  m_CenterOfBrain = brain_centre_detail::centreOfGravity<ImageType>(m_TrimmedImage, clippedMask);
  if (m_GenerateDebugImages)
    std::cout << "---CenterOfMass:" << m_CenterOfBrain << std::endl;
}

template <class TInputImage, class TMaskImage>
void FindCenterOfBrainFilter<TInputImage, TMaskImage>::PrintSelf(std::ostream& os,
                                                                 Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Maximize:                " << m_Maximize << std::endl;
  os << indent << "Axis:                    " << m_Axis << std::endl;
  os << indent << "OtsuPercintileThreshold: " << m_OtsuPercentileThreshold << std::endl;
  os << indent << "ClosingSize:             " << m_ClosingSize << std::endl;
  os << indent << "HeadSizeLimit:           " << m_HeadSizeLimit << std::endl;
  os << indent << "HeadSizeEstimate:        " << m_HeadSizeEstimate << std::endl;
  os << indent << "BackgroundValue:         " << m_BackgroundValue << std::endl;
  os << indent << "CenterOfBrain:           " << m_CenterOfBrain << std::endl;
  os << indent << "ImageMask:               " << m_ImageMask << std::endl;
  os << indent << "TrimmedImage:            " << m_TrimmedImage << std::endl;
}
} // namespace itk
