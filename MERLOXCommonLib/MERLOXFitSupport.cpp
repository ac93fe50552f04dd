/*
 * Stops a registration early when its settings cannot work, and turns objects into debug text.
 * Each check returns quietly if the setting is usable; otherwise it goes through
 * PrintAndThrowMERLOXFitFailure, which does not return. The functions keep no state between calls,
 * so the checks can run in any order.
 */
#include "MERLOXFitSupport.h"

#include <itkImageMaskSpatialObject.h>
#include <itkImageRegionConstIterator.h>

#include <algorithm>
#include <iostream>

namespace itk
{
void ThrowMERLOXFitFailure(const char* file, unsigned int line, const std::string& message)
{
  // The last argument fills the exception's location field, apart from the description.
  throw MERLOXFitFailure(file, line, message, "MERLOXFit");
}

void PrintAndThrowMERLOXFitFailure(const char* file, unsigned int line, const std::string& message)
{
  // std::endl flushes, so the text is out before the stack unwinds.
  std::cout << message << std::endl;
  ThrowMERLOXFitFailure(file, line, message);
}

std::string MERLOXFitPrintout(const LightObject* object)
{
  if (object == nullptr)
    return "(none)";
  std::ostringstream text;
  object->Print(text);
  return text.str();
}

namespace MERLOXFitChecks
{
void CheckPerStageListLength(std::size_t listLength, std::size_t numberOfStages,
                             const std::string& message)
{
  // With 4 stages, lengths 1 and 4 pass, while 0, 2 and 3 throw.
  if (listLength != numberOfStages && listLength != 1)
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__, message);
}

bool ListsStage(const std::vector<std::string>& transformType, const std::string& stage)
{
  return std::find(transformType.begin(), transformType.end(), stage) != transformType.end();
}

bool ListsBSplineStage(const std::vector<std::string>& transformType)
{
  return ListsStage(transformType, "BSpline") || ListsStage(transformType, "ROIBSpline");
}

void CheckSplineGridSize(const std::vector<std::string>& transformType,
                         const std::vector<int>& splineGridSize)
{
  if (!ListsBSplineStage(transformType))
    return;
  const bool threeSizes = splineGridSize.size() >= 3;
  // The size test comes first, so begin() + 3 cannot run past the end. Entries after the third are
  // ignored: {14, 10, 12, 0} passes, {14, 10, 1} throws.
  const bool eachAboveOne =
      threeSizes && std::all_of(splineGridSize.begin(), splineGridSize.begin() + 3,
                                [](int size) { return size > 1; });
  if (!eachAboveOne)
    PrintAndThrowMERLOXFitFailure(
        __FILE__, __LINE__,
        "ERROR:  SplineGridSize needs three grid sizes, each greater than 1, for a BSpline stage:" +
            MERLOXFitListText(splineGridSize));
}

void CheckOutlierFraction(float removeIntensityOutliers)
{
  if (removeIntensityOutliers >= 0.5f)
  {
    std::ostringstream message;
    message << "ERROR:  RemoveIntensityOutliers must be below 0.5, not " << removeIntensityOutliers
            << ".";
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__, message.str());
  }
}

bool MaskHoldsNoVoxel(const MaskType* mask)
{
  using ImageMaskType = ImageMaskSpatialObject<3>;
  // The cast of a null pointer gives null, so an absent mask returns false here.
  const auto* imageMask = dynamic_cast<const ImageMaskType*>(mask);
  if (imageMask == nullptr || imageMask->GetImage() == nullptr)
    return false;
  const auto* image = imageMask->GetImage();
  // The scan stops at the first non-zero voxel; an empty buffered region ends it at once and
  // returns true.
  for (ImageRegionConstIterator<ImageMaskType::ImageType> it(image, image->GetBufferedRegion());
       !it.IsAtEnd(); ++it)
  {
    if (it.Get() != 0)
      return false;
  }
  return true;
}

void CheckMask(const MaskType* mask, const std::string& which, bool required,
               const std::string& requiredBy)
{
  if (mask == nullptr && required)
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__,
                                  "ERROR:  " + requiredBy + " requires a " + which + ".");
  // An optional mask may still be null here; MaskHoldsNoVoxel returns false for it, so it is
  // accepted.
  if (MaskHoldsNoVoxel(mask))
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__, "ERROR:  The " + which + " holds no voxel.");
}
} // namespace MERLOXFitChecks
} // namespace itk
