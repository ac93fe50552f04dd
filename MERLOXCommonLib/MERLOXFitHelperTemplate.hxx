/*
 * Runs a chain of registration stages that align a moving 3D image to a fixed one.
 * StartRegistration checks the settings, optionally computes a centred start transform, then runs
 * the listed stages in order. The state that links them is m_CurrentGenericTransform: a stage
 * converts it to its own transform class, optimises from there and stores the result back, and
 * RecordStage keeps that result in m_GenericTransformList. Linear stages go through RunLinearStage
 * and FitCommonCode, B-spline stages through RunBSplineStage, and all of them share one cost
 * metric object. Functions in MERLOXFitStartTransforms decide how much of one transform class
 * survives in the next, and failures leave as exceptions that end the chain.
 */
#pragma once

#include "MERLOXFitBSpline.h"
#include "MERLOXFitHelperTemplate.h"
#include "MERLOXFitUtils.h"
#include "WithoutAddresses.h"
#include "genericRegistrationHelper.h"
#include "itkBSplineGridInsideImage.h"
#include "itkFindCenterOfBrainFilter.h"
#include "itkIO.h"

#include <itkAffineTransform.h>
#include <itkBSplineDeformableTransform.h>
#include <itkCenteredTransformInitializer.h>
#include <itkCenteredVersorTransformInitializer.h>
#include <itkEuler3DTransform.h>
#include <itkImageMaskSpatialObject.h>
#include <itkLabelImageToStatisticsLabelMapFilter.h>
#include <itkMattesMutualInformationImageToImageMetric.h>
#include <itkMaximumImageFilter.h>
#include <itkRegularStepGradientDescentOptimizer.h>
#include <itkResampleImageFilter.h>
#include <itkScaleSkewVersor3DTransform.h>
#include <itkScaleVersor3DTransform.h>
#include <itkVersorRigid3DTransformOptimizer.h>
#include <itkVersorTransformOptimizer.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <type_traits>

namespace itk
{
namespace MERLOXFitStartTransforms
{
using RigidType = VersorRigid3DTransform<double>;
using ScaleVersorType = ScaleVersor3DTransform<double>;
using ScaleSkewVersorType = ScaleSkewVersor3DTransform<double>;
using AffineType = AffineTransform<double, 3>;
using BSplineType = BSplineDeformableTransform<double, 3, 3>;

// Gatekeeper for the conversions below: RunLinearStage and RunBSplineStage call it before they
// convert. The strings are what GetNameOfClass returns, which doesn't tell a float instance from a
// double one, so a match here doesn't yet prove the C++ type; Cast does that.
inline bool IsLinearName(const std::string& name)
{
  return name == "VersorRigid3DTransform" || name == "ScaleVersor3DTransform" ||
         name == "ScaleSkewVersor3DTransform" || name == "AffineTransform";
}

// The class name says TSource, but the object may still be another class
// (for instance a float instance): then there is nothing to convert from.
[[noreturn]] inline void FailTypeConversion(const char* file, unsigned int line,
                                            const std::string& missingPointerLine)
{
  // The same text goes to standard output and into the exception, so a caller that catches the
  // failure still has the full message. The function is declared noreturn, so this path must end
  // in a throw; Cast and RigidPart rely on it to hand back non-null pointers only.
  std::ostringstream location;
  location << "Error in type conversion" << file << " " << line;
  std::cout << location.str() << std::endl;
  std::cout << missingPointerLine << std::endl;
  ThrowMERLOXFitFailure(file, line, location.str() + "\n" + missingPointerLine);
}

// Turns the generic start transform into the concrete class its name promised. The result is never
// null, because a failed cast ends in FailTypeConversion. It is a borrowed pointer that lives no
// longer than the start transform. The reported line number is the one in here, the same for every
// caller, so missingPointerLine is what tells the conversions apart.
template <typename TSource>
const TSource* Cast(const GenericTransformType* start, const std::string& missingPointerLine)
{
  const auto* source = dynamic_cast<const TSource*>(start);
  if (source == nullptr)
    FailTypeConversion(__FILE__, __LINE__, missingPointerLine);
  return source;
}

// Used when the target class can't hold all of the start transform. Whatever
// ComputeRigidTransformFromGeneric leaves out is lost for the following stage, hence the printed
// warning. Callers pass the result on with GetPointer() inside one expression; the returned smart
// pointer keeps the object alive until that expression ends, so the raw pointer must not be
// stored.
inline RigidType::Pointer RigidPart(const GenericTransformType* start,
                                    const std::string& missingPointerLine)
{
  std::cout << "WARNING:  Extracting Rigid component type from transform." << std::endl;
  RigidType::Pointer rigid = ComputeRigidTransformFromGeneric(start);
  if (rigid.IsNull())
    FailTypeConversion(__FILE__, __LINE__, missingPointerLine);
  return rigid;
}

// Carries over the complete state, with the centre of a linear transform in the fixed parameters.
// It is meant for a source and target with the same parameter layout: the numbers are copied by
// position, so a different layout would be misread and not converted.
template <typename TTarget, typename TSource> void Copy(TTarget* target, const TSource* source)
{
  target->SetParameters(source->GetParameters());
  target->SetFixedParameters(source->GetFixedParameters());
}

// Takes over centre, rotation and translation from a source that has a versor. SetIdentity has to
// come first, since it also resets centre and translation. Scale or skew parameters of the target
// stay at their identity values, so a rigid start gives a ScaleVersor3DTransform with scales 1, 1,
// 1.
template <typename TTarget, typename TSource> void Versor(TTarget* target, const TSource* source)
{
  target->SetIdentity();
  target->SetCenter(source->GetCenter());
  target->SetRotation(source->GetVersor());
  target->SetTranslation(source->GetTranslation());
}

// Like Versor, but keeps the scales as well. It serves the step from ScaleVersor3DTransform to
// ScaleSkewVersor3DTransform: a scale of 1.1 along x stays 1.1, and the skews begin at their
// identity value.
template <typename TTarget, typename TSource>
void VersorAndScale(TTarget* target, const TSource* source)
{
  target->SetIdentity();
  target->SetCenter(source->GetCenter());
  target->SetRotation(source->GetVersor());
  target->SetScale(source->GetScale());
  target->SetTranslation(source->GetTranslation());
}

// Moves a linear transform by its matrix, which already contains rotation, scale and skew
// together. With the same matrix M, centre c and translation t, the target maps a point x to M(x -
// c) + c + t exactly as the source does, so nothing is lost on the way to an affine transform.
// SetIdentity comes first because it would wipe the centre and translation.
template <typename TTarget, typename TSource> void Matrix(TTarget* target, const TSource* source)
{
  target->SetIdentity();
  target->SetCenter(source->GetCenter());
  target->SetMatrix(source->GetMatrix());
  target->SetTranslation(source->GetTranslation());
}

// An affine transform (a linear stage's or a B-spline stage's bulk
// transform) from any linear start transform.
inline void SetAffineFromLinear(AffineType* target, const GenericTransformType* start)
{
  // The last branch takes every name not matched before as an affine transform. Callers therefore
  // have to test the name with IsLinearName first; another class that got here would fail in Cast
  // with the message about affine pointers.
  const std::string name = start->GetNameOfClass();
  if (name == "VersorRigid3DTransform")
    Matrix(target,
           Cast<RigidType>(start, "Error missing Pointer data, assigning "
                                  "AffineTransformPointer := VersorRigid3DTransformPointer."));
  else if (name == "ScaleVersor3DTransform")
    Matrix(target, Cast<ScaleVersorType>(start, "Error missing Pointer data, assigning "
                                                "AffineTransformPointer := "
                                                "ScaleVersor3DTransformPointer."));
  else if (name == "ScaleSkewVersor3DTransform")
    Matrix(target, Cast<ScaleSkewVersorType>(start, "Error missing Pointer data, assigning "
                                                    "AffineTransformPointer := "
                                                    "ScaleSkewVersor3DTransformPointer."));
  else
    Copy(target, Cast<AffineType>(start, "Error missing Pointer data, while assigning "
                                         "AffineTransformPointer := AffineTransformPointer."));
}

// A linear stage's start from a start transform of one of the four linear
// classes (IsLinearName), by the table of start conversions.
template <typename TTarget>
void SetFromStartTransform(TTarget* target, const GenericTransformType* start)
{
  // The target type is chosen at compile time and the start class at run time. A start is taken
  // over whole when the target can represent it, and otherwise cut down to its rigid part. For
  // example, a ScaleVersor3DTransform start keeps its scales in a ScaleSkewVersor3DTransform or
  // affine target, but loses them in a rigid one. The name must have passed IsLinearName, because
  // the final else branches accept whatever is left.
  const std::string name = start->GetNameOfClass();
  if constexpr (std::is_same_v<TTarget, RigidType>)
  {
    // One message serves both ways into this target: the direct cast and the extracted rigid part.
    const std::string missing = "Error missing Pointer data, assigning "
                                "VersorRigid3DTransformPointer := VersorRigid3DTTransformPointer.";
    if (name == "VersorRigid3DTransform")
      Copy(target, Cast<RigidType>(start, missing));
    else
      Copy(target, RigidPart(start, missing).GetPointer());
  }
  else if constexpr (std::is_same_v<TTarget, ScaleVersorType>)
  {
    // A skewed or affine start reaches this target through its rigid part, so its scales are
    // dropped too and the stage begins again from scales of 1.
    const std::string missing = "Error missing Pointer data, assigning "
                                "ScaleVersor3DTransformPointer := VersorRigid3DTransformPointer.";
    if (name == "VersorRigid3DTransform")
      Versor(target, Cast<RigidType>(start, missing));
    else if (name == "ScaleVersor3DTransform")
      Copy(target, Cast<ScaleVersorType>(start, "Error missing Pointer data, assigning "
                                                "ScaleVersor3DTransform := "
                                                "ScaleVersor3DTransformPointer."));
    else
      Versor(target, RigidPart(start, missing).GetPointer());
  }
  else if constexpr (std::is_same_v<TTarget, ScaleSkewVersorType>)
  {
    // Only an affine start is reduced to its rigid part here. The other three classes fit into
    // this target completely.
    const std::string missing = "Error missing Pointer data, assigning "
                                "ScaleSkewVersor3DTransformPointer := "
                                "VersorRigid3DTransformPointer.";
    if (name == "VersorRigid3DTransform")
      Versor(target, Cast<RigidType>(start, missing));
    else if (name == "ScaleVersor3DTransform")
      VersorAndScale(target, Cast<ScaleVersorType>(start, "Error missing Pointer data, assigning "
                                                          "ScaleSkewVersor3DTransformPointer := "
                                                          "ScaleVersor3DTransformPointer."));
    else if (name == "ScaleSkewVersor3DTransform")
      Copy(target, Cast<ScaleSkewVersorType>(start, "Error missing Pointer data, assigning "
                                                    "ScaleSkewVersor3DTransformPointer := "
                                                    "ScaleSkewVersor3DTransformPointer."));
    else
      Versor(target, RigidPart(start, missing).GetPointer());
  }
  else
  {
    // Stops the build if the template is used with a fifth target class, so that a new linear
    // stage type must get its own branch above and can't slip into the affine conversion.
    static_assert(std::is_same_v<TTarget, AffineType>);
    SetAffineFromLinear(target, start);
  }
}

// The end of a linear stage's line for a start transform it does not accept.
template <typename TTarget> const char* UnsupportedTail()
{
  // The text is appended directly to the class name of the refused start transform, which is why
  // each string begins with a space.
  if constexpr (std::is_same_v<TTarget, RigidType>)
    return " not equal to required type VersorRigid3DTransform";
  else if constexpr (std::is_same_v<TTarget, ScaleVersorType>)
    return " not equal to required type VersorRigid3DTransform OR ScaleVersor3DTransform";
  else if constexpr (std::is_same_v<TTarget, ScaleSkewVersorType>)
    return " not equal to required type VersorRigid3DTransform "
           "OR ScaleVersor3DTransform OR ScaleSkewVersor3DTransform";
  else
    return " not equal to any recognized type VersorRigid3DTransform OR "
           "ScaleVersor3DTransform OR ScaleSkewVersor3DTransform OR AffineTransform";
}

// A B-spline start transform may only continue on the grid the stage has
// laid: same fixed parameters, same number of coefficients.
inline void ContinueBSpline(BSplineType* initialBSplineTransform, const BSplineType* start)
{
  // Shared by the two ways the grids can differ: in the number of fixed parameters or in one of
  // their values. For a BSplineDeformableTransform these parameters describe the grid's size,
  // origin, spacing and direction, so equal values mean that a coefficient belongs to the same
  // grid node in both transforms.
  const std::string dimensionLine = "ERROR:  initialization BSpline transform does not have the "
                                    "same parameter dimensions as the one currently specified.";
  const auto tempFixedInitialParameters = start->GetFixedParameters();
  const auto initialFixedParameters = initialBSplineTransform->GetFixedParameters();
  // The sizes have to agree before the loop below, which indexes both arrays up to the size of the
  // first one.
  if (initialFixedParameters.size() != tempFixedInitialParameters.size())
  {
    std::cerr << "ERROR INITILIZATION FIXED PARAMETERS DO NOT MATCH: "
              << initialFixedParameters.size() << " != " << tempFixedInitialParameters.size()
              << std::endl;
    std::cerr << dimensionLine << std::endl;
    ThrowMERLOXFitFailure(__FILE__, __LINE__, dimensionLine);
  }
  // The loop goes on after a mismatch so that every differing value gets printed; the flag delays
  // the exception until the list is complete.
  bool checkMatch = true;
  for (unsigned int k = 0; k < initialFixedParameters.size(); ++k)
  {
    // The comparison is exact, without a tolerance: an origin that differs in its last digit
    // already counts as another grid. Written as a negated equality, it also treats NaN as a
    // mismatch.
    if (!(initialFixedParameters[k] == tempFixedInitialParameters[k]))
    {
      std::cerr << "ERROR FIXED PARAMETERS DO NOT MATCH: " << initialFixedParameters[k]
                << " != " << tempFixedInitialParameters[k] << std::endl;
      checkMatch = false;
    }
  }
  if (!checkMatch)
  {
    std::cerr << dimensionLine << std::endl;
    ThrowMERLOXFitFailure(__FILE__, __LINE__, dimensionLine);
  }
  const auto tempInitialParameters = start->GetParameters();
  // A 3D B-spline transform has three coefficients per grid node, so a grid of 8 x 8 x 8 nodes
  // needs 3 x 512 = 1536 parameters. The start must supply exactly as many as the new grid asks
  // for.
  if (initialBSplineTransform->GetNumberOfParameters() != tempInitialParameters.size())
  {
    const std::string countLine = "The initializing BSplineDeformableTransform has a different"
                                  " number of Parameters, than what is required for the "
                                  "requested grid.";
    std::cerr << "Trouble using the m_CurrentGenericTransform for initializing a "
                 "BSPlineDeformableTransform:"
              << std::endl;
    std::cerr << countLine << std::endl;
    std::cerr << "MERLOXFit was only able to use the bulk transform that was before it."
              << std::endl;
    ThrowMERLOXFitFailure(__FILE__, __LINE__, countLine);
  }
  // The grid goes in before the coefficients, because it determines how many of them the transform
  // expects. They are set by value so that the transform holds its own copy: tempInitialParameters
  // is a local array that is gone when this function returns.
  initialBSplineTransform->SetFixedParameters(tempFixedInitialParameters);
  initialBSplineTransform->SetParametersByValue(tempInitialParameters);
}

// Reports a toolkit exception raised while a start transform is read or
// converted, and passes it on.
inline void ReportStartTransformException(const ExceptionObject& error)
{
  // This function only prints. The bare throw in the calling catch block is what passes the
  // exception on, so a new caller has to rethrow as well or the stage would carry on with a
  // half-converted start.
  std::cout << "[FAILED]" << std::endl;
  std::cerr << "Error while reading the m_CurrentGenericTransform" << std::endl
            << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
}
} // namespace MERLOXFitStartTransforms

// The region a "ROIBSpline" stage lays its grid over: the bounding box of the
// union of the fixed mask and the moving mask mapped into the fixed mask's
// grid by `transform`, as an image of 1.0 in the fixed image's geometry.
template <typename TFixedImage>
typename TFixedImage::Pointer
MakeRegionOfInterestImage(const TFixedImage* fixedVolume, const SpatialObject<3>* fixedMask,
                          const SpatialObject<3>* movingMask, const GenericTransformType* transform)
{
  using MaskImageType = Image<unsigned char, 3>;
  // Both masks are needed as images here. CheckStageSettings asks for the two masks whenever a
  // ROIBSpline stage is listed, before any stage runs.
  const MaskImageType::ConstPointer tempOutputFixedVolumeROI =
      ExtractConstPointerToImageMaskFromImageSpatialObject(fixedMask);
  const MaskImageType::ConstPointer tempOutputMovingVolumeROI =
      ExtractConstPointerToImageMaskFromImageSpatialObject(movingMask);

  // ITK 5.2's resampler would run with a null transform and crash; raise the
  // error it used to raise.
  if (transform == nullptr)
    ThrowMERLOXFitFailure(__FILE__, __LINE__, "Transform not set");
  // The resampler walks over the voxels of its output grid and asks the transform where each one
  // lies in the input. The transform must therefore map fixed space to moving space, which is the
  // direction the stages estimate, and no inverse is needed. Output voxels that fall outside the
  // moving mask image get the filter's default value 0, so they add nothing to the union.
  auto resampler = ResampleImageFilter<MaskImageType, MaskImageType, double>::New();
  resampler->SetTransform(transform);
  resampler->SetInput(tempOutputMovingVolumeROI);
  resampler->SetOutputParametersFromImage(tempOutputFixedVolumeROI);
  resampler->Update();

  // The larger of the two values: a voxel that either mask covers stays
  // covered (a sum of unsigned chars can wrap round to 0).
  auto unite = MaximumImageFilter<MaskImageType, MaskImageType, MaskImageType>::New();
  unite->SetInput1(tempOutputFixedVolumeROI);
  unite->SetInput2(resampler->GetOutput());
  unite->Update();

  auto jointMask = ImageMaskSpatialObject<3>::New();
  jointMask->SetImage(unite->GetOutput());
  jointMask->Update();
  // The box is given in voxel indices of the fixed mask's grid, which is also the grid of the
  // union. An empty union gives a box without pixels; it is refused below because no grid could be
  // laid over it.
  const auto boundingBox = jointMask->ComputeMyBoundingBoxInIndexSpace();
  if (boundingBox.GetNumberOfPixels() == 0)
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__,
                                  "ERROR:  The union of the fixed and the moving mask holds no "
                                  "voxel: ROIBSpline has no region for its grid.");

  // The new image starts at index 0 and puts the position of the box into its origin. If the box
  // begins at index (10, 20, 5) with size (50, 60, 40), the region becomes index (0, 0, 0) with
  // that same size, and the origin is the physical point of fixed voxel (10, 20, 5).
  typename TFixedImage::RegionType roiRegion;
  roiRegion.SetSize(boundingBox.GetSize());
  typename TFixedImage::IndexType zeroIndex;
  zeroIndex.Fill(0);
  roiRegion.SetIndex(zeroIndex);

  typename TFixedImage::PointType roiOriginPt;
  // The index comes from the mask's grid but is converted with the fixed image's geometry. This is
  // correct only while the fixed mask and the fixed image share the same grid.
  fixedVolume->TransformIndexToPhysicalPoint(boundingBox.GetIndex(), roiOriginPt);

  auto roiImage = TFixedImage::New();
  roiImage->SetRegions(roiRegion);
  roiImage->SetSpacing(fixedVolume->GetSpacing());
  roiImage->SetOrigin(roiOriginPt);
  roiImage->SetDirection(fixedVolume->GetDirection());
  roiImage->Allocate();
  roiImage->FillBuffer(1.0);
  return roiImage;
}

template <typename TFixedImage, typename TMovingImage>
MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::MERLOXFitHelperTemplate() = default;

template <typename TFixedImage, typename TMovingImage>
auto MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::GetCostMetricObject() -> MetricType*
{
  // The helper keeps ownership of the metric. The caller gets a plain pointer, which is null if no
  // metric has been set, and must not delete it.
  MERLOXFitDebugTextMacro(": ", "returning CostMetricObject address "
                                    << MERLOXFitPrintout(m_CostMetricObject.GetPointer()));
  return m_CostMetricObject.GetPointer();
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::SetCurrentGenericTransform(
    const TransformPointer _arg)
{
  MERLOXFitDebugTextMacro(": ", "setting CurrentGenericTransform to "
                                    << MERLOXFitPrintout(_arg.GetPointer()));
  // Pointers are compared, not contents: setting the same object again doesn't mark the helper as
  // modified, even if its parameters have changed in the meantime. The transform set here is the
  // start of the first stage when the initialisation mode is "Off"; with another mode
  // RunCentredInitialization replaces it.
  if (m_CurrentGenericTransform != _arg)
  {
    m_CurrentGenericTransform = _arg;
    this->Modified();
  }
}

template <typename TFixedImage, typename TMovingImage>
auto MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::GetCurrentGenericTransform() const
    -> TransformPointer
{
  MERLOXFitDebugTextMacro(": ", "returning CurrentGenericTransform of "
                                    << MERLOXFitPrintout(m_CurrentGenericTransform.GetPointer()));
  return m_CurrentGenericTransform;
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::SetRemoveIntensityOutliers(const bool _arg)
{
  MERLOXFitDebugTextMacro(": ", "setting RemoveIntensityOutliers to " << _arg);
  // The switch is kept in a float member as exactly 1 or 0, so the comparison below is exact and
  // setting the same value twice doesn't mark the helper as modified.
  const float asFraction = _arg ? 1.0f : 0.0f;
  if (m_RemoveIntensityOutliers != asFraction)
  {
    m_RemoveIntensityOutliers = asFraction;
    this->Modified();
  }
}

template <typename TFixedImage, typename TMovingImage>
bool MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::GetRemoveIntensityOutliers() const
{
  MERLOXFitDebugTextMacro(": ",
                          "returning RemoveIntensityOutliers of " << m_RemoveIntensityOutliers);
  // Any value other than 0 reads as true, not just the 1 that the setter stores.
  return m_RemoveIntensityOutliers != 0.0f;
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::SetPermitParameterVariation(
    std::vector<int> perms)
{
  // Resizing first makes room for the copy and also drops old entries when the new list is
  // shorter; an empty list clears the setting. FitCommonCode hands the list to the linear stages,
  // while the B-spline stage doesn't receive it.
  m_PermitParameterVariation.resize(perms.size());
  std::copy(perms.begin(), perms.end(), m_PermitParameterVariation.begin());
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::PrintSelf(std::ostream& os,
                                                                   Indent indent) const
{
  // Null objects are normal here, for instance when no masks or no start transform were given, so
  // they get a line of their own and are not dereferenced.
  const auto printObject = [&os, indent](const char* label, const LightObject* object)
  {
    if (object == nullptr)
    {
      os << indent << label << " IS NULL" << std::endl;
      return;
    }
    os << indent << label << std::endl;
    object->Print(os);
    os << std::endl;
  };
  // The label has to bring the opening bracket, since only the closing one is written here. An
  // empty list prints as an empty pair of brackets.
  const auto printList = [&os, indent](const char* label, const auto& list)
  {
    os << indent << label;
    for (const auto& element : list)
      os << element << " ";
    os << "]" << std::endl;
  };
  printObject("FixedVolume:", m_FixedVolume);
  printObject("MovingVolume:", m_MovingVolume);
  printObject("FixedBinaryVolume:", m_FixedBinaryVolume);
  printObject("MovingBinaryVolume:", m_MovingBinaryVolume);
  os << indent << "NumberOfSamples:      " << m_NumberOfSamples << std::endl;
  printList("NumberOfIterations:    [", m_NumberOfIterations);
  os << indent << "NumberOfHistogramBins:" << m_NumberOfHistogramBins << std::endl;
  os << indent << "MaximumStepLength:    " << m_MaximumStepLength << std::endl;
  printList("MinimumStepLength:     [", m_MinimumStepLength);
  printList("TransformType:     [", m_TransformType);
  os << indent << "RelaxationFactor:    " << m_RelaxationFactor << std::endl;
  os << indent << "TranslationScale:    " << m_TranslationScale << std::endl;
  os << indent << "ReproportionScale:   " << m_ReproportionScale << std::endl;
  os << indent << "SkewScale:           " << m_SkewScale << std::endl;
  os << indent << "BackgroundFillValue:            " << m_BackgroundFillValue << std::endl;
  os << indent << "InitializeTransformMode:        " << m_InitializeTransformMode << std::endl;
  os << indent << "MaskInferiorCutOffFromCenter:   " << m_MaskInferiorCutOffFromCenter << std::endl;
  os << indent << "ActualNumberOfIterations:       " << m_ActualNumberOfIterations << std::endl;
  os << indent << "PermittedNumberOfIterations:       " << m_PermittedNumberOfIterations
     << std::endl;
  printList("SplineGridSize:     [", m_SplineGridSize);
  printList("PermitParameterVariation:     [", m_PermitParameterVariation);
  printObject("CurrentGenericTransform:", m_CurrentGenericTransform);
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::CheckStageSettings(
    std::vector<double>& localMinimumStepLength, std::vector<int>& localNumberOfIterations) const
{
  // Runs before any image work, so a wrong setting stops the run early. It validates the members
  // and then fills the two output lists with exactly one value per stage, which lets
  // StartRegistration index them without further checks.
  const std::size_t n = m_TransformType.size();
  MERLOXFitChecks::CheckPerStageListLength(
      m_MinimumStepLength.size(), n,
      "ERROR:  Wrong number of parameters for MinimumStepLength."
      "It either needs to be 1 or the same size as TransformType.");
  MERLOXFitChecks::CheckPerStageListLength(
      m_NumberOfIterations.size(), n,
      "ERROR:  Wrong number of parameters for NumberOfIterations."
      " It either needs to be 1 or the same size as TransformType.");
  MERLOXFitChecks::CheckSplineGridSize(m_TransformType, m_SplineGridSize);
  // Two settings need both masks: the initialisation that aligns the mask centroids, and a
  // ROIBSpline stage, whose grid covers the masks. If both apply, the message names the
  // initialisation mode. Otherwise the masks are optional, and requiredBy has no requirement to
  // explain.
  const bool masksRequired = m_InitializeTransformMode == "useCenterOfROIAlign" ||
                             MERLOXFitChecks::ListsStage(m_TransformType, "ROIBSpline");
  const std::string requiredBy =
      m_InitializeTransformMode == "useCenterOfROIAlign" ? "useCenterOfROIAlign" : "ROIBSpline";
  MERLOXFitChecks::CheckMask(m_FixedBinaryVolume, "fixed mask", masksRequired, requiredBy);
  MERLOXFitChecks::CheckMask(m_MovingBinaryVolume, "moving mask", masksRequired, requiredBy);

  localMinimumStepLength.assign(n, 0.0);
  localNumberOfIterations.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i)
  {
    // A list of length one is spread over all stages: with three stages, a step length list of
    // {0.005} becomes {0.005, 0.005, 0.005}. Reading element 0 relies on the length checks above,
    // which leave only the lengths 1 and n.
    localMinimumStepLength[i] =
        m_MinimumStepLength.size() == n ? m_MinimumStepLength[i] : m_MinimumStepLength[0];
    localNumberOfIterations[i] =
        m_NumberOfIterations.size() == n ? m_NumberOfIterations[i] : m_NumberOfIterations[0];
  }
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::ListStages() const
{
  const std::size_t n = m_TransformType.size();
  for (std::size_t i = 0; i < n; ++i)
  {
    // Stages are counted from 1 in the printed text and from 0 in the code.
    std::cout << "TranformTypes: " << m_TransformType[i] << "(" << i + 1 << " of " << n << ")."
              << std::endl;
    std::cout << std::flush << std::endl;
  }
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::WriteRegionOfInterestFiles() const
{
  using MaskImageType = Image<unsigned char, 3>;
  // A file is written only if the mask exists and a file name was given, so leaving the name empty
  // turns the output off. RunCentredInitialization calls this after its clipping step, and in
  // "useCenterOfHeadAlign" mode the files come from the masks which that search has put in place
  // of the supplied ones.
  if (m_FixedBinaryVolume.IsNotNull() && !m_OutputFixedVolumeROI.empty())
  {
    const MaskImageType::ConstPointer image =
        ExtractConstPointerToImageMaskFromImageSpatialObject(m_FixedBinaryVolume.GetPointer());
    itkUtil::WriteConstImage<MaskImageType>(image, m_OutputFixedVolumeROI);
  }
  if (m_MovingBinaryVolume.IsNotNull() && !m_OutputMovingVolumeROI.empty())
  {
    const MaskImageType::ConstPointer image =
        ExtractConstPointerToImageMaskFromImageSpatialObject(m_MovingBinaryVolume.GetPointer());
    itkUtil::WriteConstImage<MaskImageType>(image, m_OutputMovingVolumeROI);
  }
}

template <typename TFixedImage, typename TMovingImage>
unsigned int MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::RunCentredInitialization(
    const std::string& localInitializeTransformMode)
{
  using RigidType = MERLOXFitStartTransforms::RigidType;
  using VersorInitializerType = CenteredVersorTransformInitializer<FixedImageType, MovingImageType>;
  std::cout << "Initializing transform with " << localInitializeTransformMode << std::endl;
  // DoCenteredInitialization takes the mode as a non-const reference, so it needs a copy that may
  // be modified.
  std::string mode = localInitializeTransformMode;
  // The two mask members are passed by reference and may come back changed: "useCenterOfHeadAlign"
  // replaces them with the clipped masks it finds. That is why the initialisation has to run
  // before the mask clipping and the file output.
  typename RigidType::Pointer initialITKTransform =
      DoCenteredInitialization<FixedImageType, MovingImageType, RigidType, VersorInitializerType,
                               MetricType>(m_FixedVolume, m_MovingVolume, m_FixedBinaryVolume,
                                           m_MovingBinaryVolume, mode, m_CostMetricObject);
  // From here on this transform is the start of the first stage, and an earlier one set by the
  // caller is no longer used. The current transform and slot 0 of the list refer to the same
  // object.
  m_CurrentGenericTransform = initialITKTransform.GetPointer();
  DoCenteredTransformMaskClipping<RigidType, 3>(m_FixedBinaryVolume, m_MovingBinaryVolume,
                                                initialITKTransform,
                                                m_MaskInferiorCutOffFromCenter);
  WriteRegionOfInterestFiles();
  m_GenericTransformList[0] = initialITKTransform.GetPointer();
  // The number of list slots taken by the initialisation. StartRegistration adds it to the stage
  // index, so stage 0 is recorded in slot 1.
  return 1;
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::SetExplicitPDFDerivatives(
    bool bSplineStage)
{
  using MattesType = MattesMutualInformationImageToImageMetric<FixedImageType, MovingImageType>;
  // The option exists only on the Mattes metric, so with any other metric the call has no effect.
  // The metric object is shared by all stages and remembers the flag, so it has to be set anew
  // before a stage: after an affine stage in "AUTO" mode it would otherwise still be on for the
  // B-spline stage. A mode other than "ON" and "AUTO" switches it off for both kinds.
  auto* mattes = dynamic_cast<MattesType*>(m_CostMetricObject.GetPointer());
  if (mattes == nullptr)
    return;
  const std::string& mode = m_UseExplicitPDFDerivativesMode;
  // "AUTO": on for the linear stages, off for the B-spline stages.
  mattes->SetUseExplicitPDFDerivatives(mode == "ON" || (!bSplineStage && mode == "AUTO"));
}

template <typename TFixedImage, typename TMovingImage>
template <typename TTransformType, typename TOptimizer>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::RunLinearStage(
    const std::string& /*currentTransformType*/, int numberOfIterations, double minimumStepLength)
{
  namespace start = MERLOXFitStartTransforms;
  // The start is converted into a new object, so the optimiser isn't given the transform that the
  // previous stage has recorded in the list. Without a current transform the stage begins at the
  // identity.
  typename TTransformType::Pointer initialITKTransform = TTransformType::New();
  initialITKTransform->SetIdentity();
  if (m_CurrentGenericTransform.IsNotNull())
  {
    const std::string transformFileType = m_CurrentGenericTransform->GetNameOfClass();
    // A B-spline start is refused here, so a linear stage can't come after a B-spline stage: the
    // list "BSpline", "Affine" stops at its second entry.
    if (!start::IsLinearName(transformFileType))
      PrintAndThrowMERLOXFitFailure(
          __FILE__, __LINE__,
          "Unsupported initial transform file -- TransformBase first transform typestring, " +
              transformFileType + start::UnsupportedTail<TTransformType>());
    try
    {
      start::SetFromStartTransform(initialITKTransform.GetPointer(),
                                   m_CurrentGenericTransform.GetPointer());
    }
    catch (const MERLOXFitFailure&)
    {
      // A MERLOXFitFailure goes on unchanged, without the extra lines that
      // ReportStartTransformException prints for toolkit exceptions.
      throw;
    }
    catch (const ExceptionObject& error)
    {
      start::ReportStartTransformException(error);
      throw;
    }
  }
  SetExplicitPDFDerivatives(false);
  FitCommonCode<TTransformType, TOptimizer, MetricType>(numberOfIterations, minimumStepLength,
                                                        initialITKTransform);
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::RunBSplineStage(
    const std::string& currentTransformType)
{
  namespace start = MERLOXFitStartTransforms;
  using BSplineType = start::BSplineType;
  // Holds the linear start, if there is one, as the bulk transform under the deformation. If the
  // start is itself a B-spline, this object stays unused and the start's own bulk transform is
  // taken over.
  auto bulkAffineTransform = start::AffineType::New();
  bulkAffineTransform->SetIdentity();
  auto initialBSplineTransform = BSplineType::New();

  // A "BSpline" grid covers the whole fixed image, a "ROIBSpline" grid only the box around the two
  // masks. That box depends on the current transform, so ROIBSpline needs one from the caller, the
  // initialisation or an earlier stage; without it MakeRegionOfInterestImage throws.
  FixedImagePointer gridImage = m_FixedVolume;
  if (currentTransformType == "ROIBSpline")
    gridImage = MakeRegionOfInterestImage<FixedImageType>(
        m_FixedVolume, m_FixedBinaryVolume, m_MovingBinaryVolume, m_CurrentGenericTransform);
  typename BSplineType::SizeType tempGridSize;
  for (unsigned int d = 0; d < 3; ++d)
    tempGridSize[d] = static_cast<SizeValueType>(m_SplineGridSize[d]);
  // The grid is laid before the start transform is looked at, because ContinueBSpline compares the
  // start against this grid and refuses one that differs.
  InitializeBSplineGridInsideImage(initialBSplineTransform.GetPointer(), gridImage.GetPointer(),
                                   tempGridSize);

  if (m_CurrentGenericTransform.IsNotNull())
  {
    const std::string transformFileType = m_CurrentGenericTransform->GetNameOfClass();
    const bool isBSpline = transformFileType == "BSplineDeformableTransform";
    if (!start::IsLinearName(transformFileType) && !isBSpline)
    {
      const std::string line =
          "ERROR:  Invalid transform initializer type found:  " + transformFileType;
      std::cerr << line << std::endl;
      ThrowMERLOXFitFailure(__FILE__, __LINE__, line);
    }
    try
    {
      if (isBSpline)
      {
        const auto* startBSpline = start::Cast<BSplineType>(m_CurrentGenericTransform,
                                                            "Error missing Pointer data, assigning "
                                                            "BSplineDeformableTransformPointer := "
                                                            "BSplineDeformableTransformPointer.");
        // The coefficients of a B-spline start are deformations on top of its bulk transform, so
        // both have to be taken over together. A linear start, in contrast, becomes the bulk
        // transform itself, and the grid supplies the deformation that is still to be found.
        initialBSplineTransform->SetBulkTransform(startBSpline->GetBulkTransform());
        start::ContinueBSpline(initialBSplineTransform, startBSpline);
      }
      else
      {
        start::SetAffineFromLinear(bulkAffineTransform, m_CurrentGenericTransform);
        initialBSplineTransform->SetBulkTransform(bulkAffineTransform);
      }
    }
    catch (const MERLOXFitFailure&)
    {
      throw;
    }
    catch (const ExceptionObject& error)
    {
      start::ReportStartTransformException(error);
      throw;
    }
  }

  SetExplicitPDFDerivatives(true);
  const typename BSplineType::Pointer outputBSplineTransform =
      DoBSpline<FixedImageType, SpatialObject<3>, BSplineType>(
          initialBSplineTransform, m_FixedVolume, m_MovingVolume, m_CostMetricObject,
          m_MaxBSplineDisplacement, static_cast<float>(m_CostFunctionConvergenceFactor),
          static_cast<float>(m_ProjectedGradientTolerance), m_DisplayDeformedImage,
          m_PromptUserAfterDisplay);
  if (outputBSplineTransform.IsNull())
  {
    std::cout << "Error -- the BSpline fit has failed." << std::endl;
    std::cout << "Error -- the BSpline fit has failed." << std::endl;
    m_ActualNumberOfIterations = 1;
    m_PermittedNumberOfIterations = 1;
    // The chain cannot go on as if this stage had run.
    ThrowMERLOXFitFailure(__FILE__, __LINE__, "Error -- the BSpline fit has failed.");
  }
  // Stored only after the null check, so a failed fit leaves the current transform at the stage's
  // start. The two iteration counts that follow are fixed numbers and not measured ones: 1 of 3
  // after a success, 1 of 1 after a failure.
  m_CurrentGenericTransform = outputBSplineTransform.GetPointer();
  m_ActualNumberOfIterations = 1;
  m_PermittedNumberOfIterations = 3;
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::RecordStage(unsigned int index)
{
  // The list gets its length in StartRegistration, so an index beyond it means that the slot
  // arithmetic and the list size no longer agree. The check turns this into an exception before
  // the write below. The slot shares the transform object with m_CurrentGenericTransform until the
  // next stage replaces the latter.
  if (index >= m_GenericTransformList.size())
  {
    const std::string line = "Out of bounds access for transform vector!";
    std::cerr << line << std::endl;
    ThrowMERLOXFitFailure(__FILE__, __LINE__, line);
  }
  m_GenericTransformList[index] = m_CurrentGenericTransform;
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::RunStage(
    unsigned int currentTransformIndex, int numberOfIterations, double minimumStepLength)
{
  // Maps a stage name to a transform class and an optimiser that suits its parameters: the versor
  // optimisers compose rotations as versors, whereas the affine stage uses plain gradient steps.
  // Names must match exactly, including case, and an unknown one throws. A new linear stage needs
  // a branch here as well as conversions in SetFromStartTransform and a text in UnsupportedTail.
  const std::size_t n = m_TransformType.size();
  const std::string& currentTransformType = m_TransformType[currentTransformIndex];
  std::cout << "\n\n\n=============================== "
            << "Starting Transform Estimations for " << currentTransformType << "("
            << currentTransformIndex + 1 << " of " << n << ")."
            << "===============================" << std::endl;
  std::cout << std::flush << std::endl;

  if (currentTransformType == "Rigid")
    RunLinearStage<VersorRigid3DTransform<double>, VersorRigid3DTransformOptimizer>(
        currentTransformType, numberOfIterations, minimumStepLength);
  else if (currentTransformType == "ScaleVersor3D")
    RunLinearStage<ScaleVersor3DTransform<double>, VersorTransformOptimizer>(
        currentTransformType, numberOfIterations, minimumStepLength);
  else if (currentTransformType == "ScaleSkewVersor3D")
    RunLinearStage<ScaleSkewVersor3DTransform<double>, VersorTransformOptimizer>(
        currentTransformType, numberOfIterations, minimumStepLength);
  else if (currentTransformType == "Affine")
    RunLinearStage<AffineTransform<double, 3>, RegularStepGradientDescentOptimizer>(
        currentTransformType, numberOfIterations, minimumStepLength);
  else if (currentTransformType == "BSpline" || currentTransformType == "ROIBSpline")
    RunBSplineStage(currentTransformType);
  else
  {
    std::ostringstream line;
    line << "Error choosing what kind of transform to fit \"" << currentTransformType << "("
         << currentTransformIndex + 1 << " of " << n << "). ";
    std::cout << line.str() << std::endl;
    std::cout << std::flush << std::endl;
    ThrowMERLOXFitFailure(__FILE__, __LINE__, line.str());
  }
}

template <typename TFixedImage, typename TMovingImage>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::StartRegistration()
{
  const std::size_t n = m_TransformType.size();
  // One slot per stage, plus a leading one for the centred start transform unless the mode is
  // "Off". With three stages this gives slots 0 to 2 for "Off" and slots 0 to 3 otherwise.
  m_GenericTransformList.resize(m_InitializeTransformMode == "Off" ? n : n + 1);
  // Printed before the checks, so the settings can still be seen in the output if one of them is
  // then refused.
  if (m_DebugLevel > 3)
    this->PrintSelf(std::cout, Indent(3));

  std::vector<double> localMinimumStepLength;
  std::vector<int> localNumberOfIterations;
  CheckStageSettings(localMinimumStepLength, localNumberOfIterations);

  const std::string localInitializeTransformMode = m_InitializeTransformMode;
  ListStages();
  // Slot of the first stage's result: 0 without an initialisation, 1 after one.
  unsigned int currentTransformId = 0;
  if (localInitializeTransformMode != "Off")
    currentTransformId = RunCentredInitialization(localInitializeTransformMode);

  for (unsigned int i = 0; i < n; ++i)
  {
    // The order matters: a stage replaces m_CurrentGenericTransform, and RecordStage must store
    // that result before the next stage overwrites it. If a stage throws, the loop ends, and the
    // results already recorded stay in the list.
    RunStage(i, localNumberOfIterations[i], localMinimumStepLength[i]);
    RecordStage(i + currentTransformId);
  }
}

template <typename TFixedImage, typename TMovingImage>
template <typename TTransformType, typename TOptimizer, typename TMetric>
void MERLOXFitHelperTemplate<TFixedImage, TMovingImage>::FitCommonCode(
    int numberOfIterations, double minimumStepLength,
    typename TTransformType::Pointer& initialITKTransform)
{
  using StageType = MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, FixedImageType,
                                                         MovingImageType, TMetric>;
  // A new registration object is set up for each linear stage from the members that all stages
  // share. Only the iteration limit, the minimum step length and the start transform are specific
  // to the stage.
  auto stage = StageType::New();
  stage->SetNumberOfHistogramBins(m_NumberOfHistogramBins);
  stage->SetNumberOfIterations(static_cast<unsigned int>(numberOfIterations));
  stage->SetInitialTransformPassThruFlag(false);
  stage->SetPermitParameterVariation(m_PermitParameterVariation);
  stage->SetNumberOfSamples(m_NumberOfSamples);
  stage->SetRelaxationFactor(m_RelaxationFactor);
  stage->SetMaximumStepLength(m_MaximumStepLength);
  stage->SetMinimumStepLength(minimumStepLength);
  stage->SetTranslationScale(m_TranslationScale);
  stage->SetReproportionScale(m_ReproportionScale);
  stage->SetSkewScale(m_SkewScale);
  stage->SetFixedImage(m_FixedVolume);
  stage->SetMovingImage(m_MovingVolume);
  stage->SetCostMetricObject(m_CostMetricObject);
  stage->SetBackgroundFillValue(m_BackgroundFillValue);
  stage->SetInitialTransform(initialITKTransform);
  stage->SetDisplayDeformedImage(m_DisplayDeformedImage);
  stage->SetPromptUserAfterDisplay(m_PromptUserAfterDisplay);
  stage->SetObserveIterations(m_ObserveIterations);

  // Must follow all the setters and come before Update. It stands outside the try block, so an
  // exception from it leaves as it is, without the conversion to a MERLOXFitFailure below.
  stage->Initialize();

  typename TTransformType::Pointer finalTransform;
  try
  {
    stage->Update();
    // The results are read only after Update has returned. If it throws, the current transform,
    // the metric value and the iteration count keep what they had before this stage.
    finalTransform = stage->GetTransform();
    m_FinalMetricValue = stage->GetFinalMetricValue();
    m_ActualNumberOfIterations = stage->GetActualNumberOfIterations();
  }
  catch (const MERLOXFitFailure&)
  {
    throw;
  }
  catch (const ExceptionObject& error)
  {
    // Still failing after the sample-reduction retries.
    const std::string description = zentrel::WithoutAddresses(error.GetDescription());
    std::cout << "ERROR OCCURED: " << description << std::endl;
    // Toolkit exceptions become a MERLOXFitFailure here, so callers see one failure type for a
    // failed fit. The original description stays in the message, after passing through
    // WithoutAddresses.
    ThrowMERLOXFitFailure(__FILE__, __LINE__, "ERROR OCCURED: " + description);
  }
  m_PermittedNumberOfIterations = static_cast<unsigned int>(numberOfIterations);
  m_CurrentGenericTransform = finalTransform.GetPointer();
}

template <typename TFixedImage, typename TMovingImage, typename TTransform,
          typename TVersorInitializer, typename TMetric>
typename TTransform::Pointer DoCenteredInitialization(
    typename TFixedImage::Pointer& orientedFixedVolume,
    typename TMovingImage::Pointer& orientedMovingVolume,
    typename SpatialObject<3>::Pointer& fixedMask, typename SpatialObject<3>::Pointer& movingMask,
    std::string& initializeTransformMode, typename TMetric::Pointer& CostMetricObject)
{
  using MaskImageType = Image<unsigned char, 3>;
  // Computes a start transform by one of four modes. Geometry and moments alignment are left to
  // ITK's initialisers; the head and ROI modes find a centre in each image and then search for a
  // rotation with the metric. The masks are in-out arguments, changed in head mode only.
  typename TTransform::Pointer initialITKTransform = TTransform::New();
  initialITKTransform->SetIdentity();

  const bool geometry = initializeTransformMode == "useGeometryAlign";
  const bool head = initializeTransformMode == "useCenterOfHeadAlign";
  const bool roi = initializeTransformMode == "useCenterOfROIAlign";
  const bool moments = initializeTransformMode == "useMomentsAlign";
  // Checked before any filter runs, because the branches below treat "not geometry" as moments and
  // "not head" as ROI.
  if (!geometry && !head && !roi && !moments)
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__,
                                  "FAILURE:  Improper mode for initializeTransformMode: " +
                                      initializeTransformMode);

  if (geometry || moments)
  {
    // A generic lambda, so that both initialiser classes go through the same sequence: images,
    // transform and mode are set first, then InitializeTransform writes centre and translation
    // into initialITKTransform.
    const auto initialise = [&](auto initializer)
    {
      initializer->SetFixedImage(orientedFixedVolume);
      initializer->SetMovingImage(orientedMovingVolume);
      initializer->SetTransform(initialITKTransform);
      if (geometry)
        initializer->GeometryOn();
      else
        initializer->MomentsOn();
      initializer->InitializeTransform();
    };
    if (geometry)
      initialise(CenteredTransformInitializer<TTransform, TFixedImage, TMovingImage>::New());
    else
      initialise(TVersorInitializer::New());
  }
  else
  {
    // The rotation search below calls the metric directly, so a missing one has to be caught here.
    // The geometry and moments modes work without a metric.
    if (CostMetricObject.IsNull())
      PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__,
                                    "FAILURE:  " + initializeTransformMode +
                                        " scores its rotations with the metric, and none is set.");
    typename TFixedImage::PointType fixedCenter;
    typename TMovingImage::PointType movingCenter;
    if (head)
    {
      using CenterFilterType = FindCenterOfBrainFilter<TFixedImage, MaskImageType>;
      // Finds the centre of the head in one image, using the supplied mask if there is one. The
      // mask is taken by reference and replaced by the filter's clipped mask, so later steps of
      // the caller work with the new one. The filter is built for TFixedImage and is given the
      // moving image too, so the moving image type must be accepted as its input.
      const auto findCentre = [](const auto& image, typename SpatialObject<3>::Pointer& mask)
      {
        auto filter = CenterFilterType::New();
        filter->SetInput(image);
        if (mask.IsNotNull())
          filter->SetImageMask(ExtractConstPointerToImageMaskFromImageSpatialObject(mask));
        filter->Update();
        const auto centre = filter->GetCenterOfBrain();
        auto clipped = ImageMaskSpatialObject<3>::New();
        clipped->SetImage(filter->GetClippedImageMask());
        clipped->Update();
        mask = clipped.GetPointer();
        return centre;
      };
      const auto movingCentre = findCentre(orientedMovingVolume, movingMask);
      const auto fixedCentre = findCentre(orientedFixedVolume, fixedMask);
      for (unsigned int d = 0; d < 3; ++d)
      {
        movingCenter[d] = movingCentre[d];
        fixedCenter[d] = fixedCentre[d];
      }
    }
    else
    {
      const MaskImageType::ConstPointer tempOutputFixedVolumeROI =
          ExtractConstPointerToImageMaskFromImageSpatialObject(fixedMask);
      const MaskImageType::ConstPointer tempOutputMovingVolumeROI =
          ExtractConstPointerToImageMaskFromImageSpatialObject(movingMask);
      using LabelStatisticsType =
          LabelImageToStatisticsLabelMapFilter<MaskImageType, MaskImageType>;
      // The mask serves as both label image and feature image. Background is 0, and only the first
      // label object is used: in a mask with the values 1 and 2, just the voxels of value 1 count.
      // The centroid is a physical point, so the two masks may have different grids. A mask
      // without foreground has no label object, and ITK raises an exception for it.
      const auto centroid = [](const MaskImageType* maskImage)
      {
        auto imageToLabel = LabelStatisticsType::New();
        imageToLabel->SetInput(maskImage);
        imageToLabel->SetFeatureImage(maskImage);
        imageToLabel->SetComputePerimeter(false);
        imageToLabel->Update();
        return imageToLabel->GetOutput()->GetNthLabelObject(0)->GetCentroid();
      };
      const auto movingCentroid = centroid(tempOutputMovingVolumeROI);
      const auto fixedCentroid = centroid(tempOutputFixedVolumeROI);
      for (unsigned int d = 0; d < 3; ++d)
      {
        movingCenter[d] = movingCentroid[d];
        fixedCenter[d] = fixedCentroid[d];
      }
    }

    // Rotation grid search about the fixed centre, the translation pairing
    // the two centres: the lowest metric value wins, the first one on a tie.
    using EulerType = Euler3DTransform<double>;
    typename EulerType::InputPointType rotationCenter;
    typename EulerType::OutputVectorType translationVector;
    for (unsigned int d = 0; d < 3; ++d)
    {
      rotationCenter[d] = fixedCenter[d];
      // The transform maps fixed points to moving points and rotates about the fixed centre. That
      // centre therefore lands on the moving centre whatever the rotation is. With centres at x =
      // 10 and x = 14 the translation is 4, and the search needs to vary the angles only.
      translationVector[d] = movingCenter[d] - fixedCenter[d];
    }
    auto bestEulerAngles3D = EulerType::New();
    bestEulerAngles3D->SetCenter(rotationCenter);
    bestEulerAngles3D->SetTranslation(translationVector);
    auto currentEulerAngles3D = EulerType::New();
    currentEulerAngles3D->SetCenter(rotationCenter);
    currentEulerAngles3D->SetTranslation(translationVector);

    // The metric evaluates through currentEulerAngles3D, and it has to be initialised with a
    // transform in place before the first GetValue. Only the transform is set here, so images and
    // other settings must already be on the metric.
    CostMetricObject->SetTransform(currentEulerAngles3D);
    CostMetricObject->Initialize();
    currentEulerAngles3D->SetRotation(0, 0, 0);
    // Despite its name this holds the lowest value found so far. It begins with the score for no
    // rotation, which bestEulerAngles3D also represents, so that start is kept if no tested angle
    // is strictly better.
    double max_cc = CostMetricObject->GetValue(currentEulerAngles3D->GetParameters());

    constexpr double HARange = 12.0;
    constexpr double PARange = 12.0;
    const double one_degree = Math::pi / 180.0;
    const double HAStepSize = 3.0 * one_degree;
    const double PAStepSize = 3.0 * one_degree;
    // Angles are in radians. Nine steps of 3 degrees run from -12 to +12, since -12 + 8 x 3 = 12,
    // which makes 81 combinations. Counting with integers guarantees the last step; comparing the
    // summed angle with its limit could lose it to rounding.
    double HA = -HARange * one_degree;
    for (int h = 0; h < 9; ++h, HA += HAStepSize)
    {
      double PA = -PARange * one_degree;
      for (int p = 0; p < 9; ++p, PA += PAStepSize)
      {
        // The arguments are the rotations about the x, y and z axes. Only x and z are searched,
        // and y stays at 0.
        currentEulerAngles3D->SetRotation(PA, 0, HA);
        const double current_cc = CostMetricObject->GetValue(currentEulerAngles3D->GetParameters());
        // Strictly lower wins, so on a tie the earlier candidate stays. A NaN score fails the
        // comparison and is not selected either.
        if (max_cc > current_cc)
        {
          bestEulerAngles3D->SetFixedParameters(currentEulerAngles3D->GetFixedParameters());
          bestEulerAngles3D->SetParameters(currentEulerAngles3D->GetParameters());
          max_cc = current_cc;
        }
      }
    }

    // The angles can't be copied over as parameters. Euler and versor rigid transforms both have
    // six, but the first three mean different things: 12 degrees about z is an angle of 0.209 in
    // one and a versor component of sin(6 degrees) = 0.105 in the other. The rotation therefore
    // goes through the matrix, while centre and translation carry over directly.
    auto quickSetVersor = VersorRigid3DTransform<double>::New();
    quickSetVersor->SetCenter(bestEulerAngles3D->GetCenter());
    quickSetVersor->SetTranslation(bestEulerAngles3D->GetTranslation());
    typename VersorRigid3DTransform<double>::VersorType localRotation;
    localRotation.Set(bestEulerAngles3D->GetMatrix());
    quickSetVersor->SetRotation(localRotation);
    // Copied by position, so TTransform must have the parameter layout of VersorRigid3DTransform.
    // RunCentredInitialization uses exactly that class.
    initialITKTransform->SetParameters(quickSetVersor->GetParameters());
    initialITKTransform->SetFixedParameters(quickSetVersor->GetFixedParameters());
  }

  std::cout << "Initializing transform with " << initializeTransformMode << " to " << std::endl;
  initialITKTransform->Print(std::cout);
  std::cout << std::endl;
  std::cout << "===============================================" << std::endl;
  return initialITKTransform;
}
} // namespace itk
