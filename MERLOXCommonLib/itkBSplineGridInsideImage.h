#pragma once

#include <itkMacro.h>

#include <sstream>

namespace itk
{
/** Lays the control grid of a B-spline deformable transform over an image so
 * that nodesInsideImage[r] nodes span the image along axis r, from the centre
 * of its first voxel to the centre of its last, and SplineOrder / 2 further
 * nodes lie outside at the low end (SplineOrder nodes more in all): the
 * cubic spline's support then covers every voxel. Spacing and direction
 * follow the image. Coefficients of the right number are kept, others are
 * reset to 0 (identity); either way the transform can map points at once.
 *
 * Throws itk::ExceptionObject for a null argument, a node count of 1 or less,
 * or an image axis of fewer than 2 voxels.
 */
template <class TBSplineTransform, class TImage>
void InitializeBSplineGridInsideImage(TBSplineTransform* transform, const TImage* image,
                                      const typename TBSplineTransform::SizeType& nodesInsideImage)
{
  constexpr unsigned int dimension = TBSplineTransform::SpaceDimension;
  static_assert(TImage::ImageDimension == dimension, "the image and the grid have one dimension");
  constexpr unsigned int nodesBefore = TBSplineTransform::SplineOrder / 2;

  if (transform == nullptr || image == nullptr)
    throw ExceptionObject(__FILE__, __LINE__,
                          "InitializeBSplineGridInsideImage: a transform and an image are needed",
                          ITK_LOCATION);

  const auto& imageRegion = image->GetLargestPossibleRegion();
  for (unsigned int r = 0; r < dimension; ++r)
  {
    if (nodesInsideImage[r] > 1 && imageRegion.GetSize()[r] > 1)
      continue;
    std::ostringstream message;
    message << "InitializeBSplineGridInsideImage: axis " << r << " has " << nodesInsideImage[r]
            << " grid nodes inside an image of " << imageRegion.GetSize()[r]
            << " voxels; at least 2 of each are needed";
    throw ExceptionObject(__FILE__, __LINE__, message.str(), ITK_LOCATION);
  }

  typename TBSplineTransform::SpacingType gridSpacing;
  typename TBSplineTransform::SizeType gridSize;
  for (unsigned int r = 0; r < dimension; ++r)
  {
    gridSpacing[r] = image->GetSpacing()[r] * static_cast<double>(imageRegion.GetSize()[r] - 1) /
                     static_cast<double>(nodesInsideImage[r] - 1);
    gridSize[r] = nodesInsideImage[r] + TBSplineTransform::SplineOrder;
  }

  typename TBSplineTransform::OriginType gridOrigin;
  image->TransformIndexToPhysicalPoint(imageRegion.GetIndex(), gridOrigin);
  typename TBSplineTransform::SpacingType stepsBefore = gridSpacing * double(nodesBefore);
  gridOrigin -= image->GetDirection() * stepsBefore;

  typename TBSplineTransform::RegionType gridRegion;
  gridRegion.SetSize(gridSize);

  transform->SetGridSpacing(gridSpacing);
  transform->SetGridOrigin(gridOrigin);
  transform->SetGridDirection(image->GetDirection());
  transform->SetGridRegion(gridRegion);
  // Point the coefficient images at the (possibly resized) parameter buffer.
  transform->SetParameters(transform->GetParameters());
}
} // namespace itk
