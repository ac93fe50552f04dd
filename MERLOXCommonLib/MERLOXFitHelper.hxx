/*
 * Turns the front end's members into one registration run for a metric class picked at compile
 * time. RegisterWith() first has SetupRegistration() build the metric and a new stage-chain
 * driver, then has RunRegistration() start that driver and copy its results back. The two steps
 * share only the front end's members, chiefly m_Helper, so a run without a set-up has no driver to
 * work with. Preprocessing has to come first, because the metric and the driver are both given
 * m_PreprocessedMovingVolume and not the volume the caller set.
 */
#pragma once

#include "MERLOXFitHelper.h"
#include "MERLOXFitHelperTemplate.h"

#include <itkHistogramImageToImageMetric.h>
#include <itkLinearInterpolateImageFunction.h>

#include <iostream>
#include <sstream>
#include <type_traits>

namespace itk
{
using MERLOXFitDriverType = MERLOXFitHelperTemplate<Image<float, 3>, Image<float, 3>>;

// Needs a fixed volume and a preprocessed moving volume. A new metric and driver are made on each
// call, so no sampling or optimiser state is carried over from an earlier run.
template <typename TLocalCostMetric> void MERLOXFitHelper::SetupRegistration()
{
  using InterpolatorType = LinearInterpolateImageFunction<MovingImageType, double>;
  auto localLinearInterpolator = InterpolatorType::New();
  auto localCostMetric = TLocalCostMetric::New();

  // A fixed seed: equal images, mask and sample count give equal samples.
  localCostMetric->ReinitializeSeed(76926294);
  localCostMetric->SetInterpolator(localLinearInterpolator);
  localCostMetric->SetFixedImage(m_FixedVolume);
  localCostMetric->SetMovingImage(m_PreprocessedMovingVolume);
  using HistogramMetricType = HistogramImageToImageMetric<FixedImageType, MovingImageType>;
  // Resolved at compile time, since metrics outside the histogram family have no
  // SetHistogramSize() and would not compile here.
  if constexpr (std::is_base_of_v<HistogramMetricType, TLocalCostMetric>)
  {
    // The toolkit's 256 x 256 bins: its constructor no longer sets them (it
    // fills a histogram size that is still empty).
    typename HistogramMetricType::HistogramSizeType histogramSize(2);
    histogramSize.Fill(256);
    localCostMetric->SetHistogramSize(histogramSize);
  }
  // The moving mask stays a spatial object: where a sample lands in the moving image changes with
  // the transform, so it must be tested at each mapped position. Fixed points do not move, so the
  // fixed mask can be turned into an index list once.
  if (m_MovingBinaryVolume.IsNotNull())
    localCostMetric->SetMovingImageMask(m_MovingBinaryVolume);

  if (m_FixedBinaryVolume.IsNotNull())
  {
    localCostMetric->SetUseAllPixels(false);
    const FixedImageIndexList myListOfIndexLocations = WalkFixedMask();
    localCostMetric->SetFixedImageIndexes(myListOfIndexLocations);
  }
  else
  {
    // The region goes in before the sampling choice because using all pixels takes its sample
    // count from the region. A sample number of 0 means every pixel; the default 500000 asks for
    // that many samples.
    localCostMetric->SetFixedImageRegion(m_FixedVolume->GetBufferedRegion());
    if (m_NumberOfSamples != 0)
      localCostMetric->SetNumberOfFixedImageSamples(m_NumberOfSamples);
    else
      localCostMetric->SetUseAllPixels(true);
  }

  auto myHelper = MERLOXFitDriverType::New();
  myHelper->SetTransformType(m_TransformType);
  myHelper->SetFixedVolume(m_FixedVolume);
  myHelper->SetMovingVolume(m_PreprocessedMovingVolume);
  myHelper->SetHistogramMatch(m_HistogramMatch);
  // Only zero or non-zero gets through: 0.02 arrives as true, 0 as false.
  myHelper->SetRemoveIntensityOutliers(m_RemoveIntensityOutliers != 0.0f);
  myHelper->SetNumberOfMatchPoints(m_NumberOfMatchPoints);
  myHelper->SetFixedBinaryVolume(m_FixedBinaryVolume);
  myHelper->SetMovingBinaryVolume(m_MovingBinaryVolume);
  myHelper->SetOutputFixedVolumeROI(m_OutputFixedVolumeROI);
  myHelper->SetOutputMovingVolumeROI(m_OutputMovingVolumeROI);
  myHelper->SetPermitParameterVariation(m_PermitParameterVariation);
  myHelper->SetNumberOfSamples(m_NumberOfSamples);
  myHelper->SetNumberOfHistogramBins(m_NumberOfHistogramBins);
  myHelper->SetNumberOfIterations(m_NumberOfIterations);
  myHelper->SetMaximumStepLength(m_MaximumStepLength);
  myHelper->SetMinimumStepLength(m_MinimumStepLength);
  myHelper->SetRelaxationFactor(m_RelaxationFactor);
  myHelper->SetTranslationScale(m_TranslationScale);
  myHelper->SetReproportionScale(m_ReproportionScale);
  myHelper->SetSkewScale(m_SkewScale);
  myHelper->SetBackgroundFillValue(m_BackgroundFillValue);
  myHelper->SetInitializeTransformMode(m_InitializeTransformMode);
  myHelper->SetUseExplicitPDFDerivativesMode(m_UseExplicitPDFDerivativesMode);
  myHelper->SetMaskInferiorCutOffFromCenter(m_MaskInferiorCutOffFromCenter);
  // This is the start of the stage chain. RunRegistration() later overwrites the same member with
  // the result, so a further set-up would start from that result unless the member is set again.
  myHelper->SetCurrentGenericTransform(m_CurrentGenericTransform);
  myHelper->SetSplineGridSize(m_SplineGridSize);
  myHelper->SetCostFunctionConvergenceFactor(m_CostFunctionConvergenceFactor);
  myHelper->SetProjectedGradientTolerance(m_ProjectedGradientTolerance);
  myHelper->SetMaxBSplineDisplacement(m_MaxBSplineDisplacement);
  myHelper->SetDisplayDeformedImage(m_DisplayDeformedImage);
  myHelper->SetPromptUserAfterDisplay(m_PromptUserAfterDisplay);
  myHelper->SetObserveIterations(m_ObserveIterations);
  myHelper->SetDebugLevel(m_DebugLevel);
  myHelper->SetCostMetricObject(localCostMetric);

  // Level 8 and up writes the script and its volumes; level 7 does not.
  if (m_DebugLevel > 7)
    PrintCommandLine(true, "MF");
  // Stored last, so an exception thrown further up leaves the previous driver in place. The driver
  // holds the reference that keeps the metric alive once the local pointer is gone.
  m_Helper = myHelper.GetPointer();
}

template <typename TLocalCostMetric> void MERLOXFitHelper::RunRegistration()
{
  // m_Helper is a plain Object pointer, which keeps the driver's type out of the front end's
  // header. The cast also gives null when no set-up has run.
  auto* myHelper = dynamic_cast<MERLOXFitDriverType*>(m_Helper.GetPointer());
  if (myHelper == nullptr)
  {
    std::ostringstream message;
    message << "ERROR:  Invalid MERLOXFitHelper conversion" << __FILE__ << " " << __LINE__;
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__, message.str());
  }
  // If this throws, none of the lines below run and the result members keep their earlier values.
  myHelper->StartRegistration();
  m_CurrentGenericTransform = myHelper->GetCurrentGenericTransform();
  m_ActualNumberOfIterations = myHelper->GetActualNumberOfIterations();
  m_PermittedNumberOfIterations = myHelper->GetPermittedNumberOfIterations();
  m_FinalMetricValue = myHelper->GetFinalMetricValue();
  const auto* driverList = myHelper->GetGenericTransformListPtr();
  // Resizing also drops leftovers: after a three-stage run, a two-stage run leaves two entries.
  // The entries are smart pointers, so both lists share the same transform objects.
  m_GenericTransformList.resize(driverList->size());
  for (std::size_t i = 0; i < driverList->size(); ++i)
    m_GenericTransformList[i] = (*driverList)[i];
}

// Unlike RunRegistration(), a failed cast here is reported by a null return and not by an
// exception, so callers must test the result. Asking for a base class of the metric in use also
// succeeds.
template <typename TLocalCostMetric>
typename TLocalCostMetric::Pointer MERLOXFitHelper::GetCostMetric()
{
  auto* myHelper = dynamic_cast<MERLOXFitDriverType*>(m_Helper.GetPointer());
  if (myHelper == nullptr)
  {
    std::cout << "ERROR:  Invalid MERLOXFitHelper conversion" << __FILE__ << " " << __LINE__
              << std::endl;
    return nullptr;
  }
  typename TLocalCostMetric::Pointer rval =
      dynamic_cast<TLocalCostMetric*>(myHelper->GetCostMetricObject());
  if (rval.IsNull())
  {
    std::cout << "ERROR:  Invalid CostMetric conversion" << __FILE__ << " " << __LINE__
              << std::endl;
    return nullptr;
  }
  return rval;
}

template <typename TLocalCostMetric> void MERLOXFitHelper::RegisterWith()
{
  SetupRegistration<TLocalCostMetric>();
  RunRegistration<TLocalCostMetric>();
}
} // namespace itk
