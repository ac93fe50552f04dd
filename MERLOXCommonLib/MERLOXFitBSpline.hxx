/*
 * Connects the caller's metric, a linear interpolator, the L-BFGS-B optimizer and a new B-spline
 * to a registration method, runs it and stores the final coefficients in that B-spline. The
 * initialising transform is only read. During Update() the optimizer drives the metric and
 * notifies the observer at each iteration, so bounds, limits and observer have to be set before
 * that call.
 */
#pragma once

#include "MERLOXFitBSpline.h"
#include "WithoutAddresses.h"
#include "genericRegistrationHelper.h"

#include <itkImageRegistrationMethod.h>
#include <itkLBFGSBOptimizer.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkTimeProbesCollectorBase.h>

#include <cmath>
#include <iostream>

template <typename TImage, typename TMask, typename TBSplineTransform>
typename TBSplineTransform::Pointer
DoBSpline(typename TBSplineTransform::Pointer InitializerBsplineTransform,
          typename TImage::Pointer m_FixedVolume, typename TImage::Pointer m_MovingVolume,
          typename itk::ImageToImageMetric<TImage, TImage>::Pointer CostMetricObject,
          const double m_MaxBSplineDisplacement, const float m_CostFunctionConvergenceFactor,
          const float m_ProjectedGradientTolerance, const bool m_DisplayDeformedImage,
          const bool m_PromptUserAfterDisplay)
{
  using OptimizerType = itk::LBFGSBOptimizer;
  using InterpolatorType = itk::LinearInterpolateImageFunction<TImage, double>;
  using RegistrationType = itk::ImageRegistrationMethod<TImage, TImage>;
  using ObserverType = MERLOXFit::CommandIterationUpdate<OptimizerType, TBSplineTransform, TImage>;

  // The run stops at whichever limit comes first. An iteration costs at least one evaluation, so
  // the 900 evaluations are used up before 1500 iterations can be. The corrections are no limit on
  // steps: they set how many past steps are kept to approximate the curvature.
  constexpr unsigned int m_MaximumNumberOfIterations = 1500;
  constexpr unsigned int m_MaximumNumberOfEvaluations = 900;
  constexpr unsigned int m_MaximumNumberOfCorrections = 12;

  auto optimizer = OptimizerType::New();
  auto interpolator = InterpolatorType::New();
  auto registration = RegistrationType::New();

  auto m_OutputBSplineTransform = TBSplineTransform::New();
  m_OutputBSplineTransform->SetIdentity();
  m_OutputBSplineTransform->SetBulkTransform(InitializerBsplineTransform->GetBulkTransform());
  // The grid comes before the coefficients because it determines how many are expected. The
  // coefficients are copied by value, so the optimisation leaves the initialising transform's own
  // array alone.
  m_OutputBSplineTransform->SetFixedParameters(InitializerBsplineTransform->GetFixedParameters());
  m_OutputBSplineTransform->SetParametersByValue(InitializerBsplineTransform->GetParameters());

  registration->SetMetric(CostMetricObject);
  registration->SetOptimizer(optimizer);
  registration->SetInterpolator(interpolator);
  registration->SetTransform(m_OutputBSplineTransform);
  registration->SetFixedImage(m_FixedVolume);
  registration->SetMovingImage(m_MovingVolume);
  registration->SetFixedImageRegion(m_FixedVolume->GetBufferedRegion());
  registration->SetInitialTransformParameters(m_OutputBSplineTransform->GetParameters());

  const unsigned int numberOfParameters = m_OutputBSplineTransform->GetNumberOfParameters();
  // The optimizer needs one selection and one pair of bounds per coefficient. A grid of 8 x 8 x 8
  // nodes has 3 * 512 = 1536 of them, one per node and axis.
  OptimizerType::BoundSelectionType boundSelect(numberOfParameters);
  OptimizerType::BoundValueType upperBound(numberOfParameters);
  OptimizerType::BoundValueType lowerBound(numberOfParameters);
  // 0: unbounded; 2: bounded below and above (a NaN bound selects bounds too).
  const bool unbounded = std::fabs(m_MaxBSplineDisplacement) < 1e-12;
  // With a displacement of 5 each coefficient stays within -5 to 5. The B-spline weights are not
  // negative and add up to at most 1, so the displacement along each axis keeps to the same range.
  // With 0 the bounds filled in below are ignored.
  boundSelect.Fill(unbounded ? 0 : 2);
  upperBound.Fill(m_MaxBSplineDisplacement);
  lowerBound.Fill(-m_MaxBSplineDisplacement);

  optimizer->SetBoundSelection(boundSelect);
  optimizer->SetUpperBound(upperBound);
  optimizer->SetLowerBound(lowerBound);
  optimizer->SetCostFunctionConvergenceFactor(m_CostFunctionConvergenceFactor);
  optimizer->SetProjectedGradientTolerance(m_ProjectedGradientTolerance);
  optimizer->SetMaximumNumberOfIterations(m_MaximumNumberOfIterations);
  optimizer->SetMaximumNumberOfEvaluations(m_MaximumNumberOfEvaluations);
  optimizer->SetMaximumNumberOfCorrections(m_MaximumNumberOfCorrections);

  {
    // The optimizer holds its own reference to the observer, so the local pointer may end with
    // this block.
    auto observer = ObserverType::New();
    observer->SetDisplayDeformedImage(m_DisplayDeformedImage);
    observer->SetPromptUserAfterDisplay(m_PromptUserAfterDisplay);
    observer->SetPrintParameters(false);
    observer->SetMovingImage(m_MovingVolume);
    observer->SetFixedImage(m_FixedVolume);
    observer->SetTransform(m_OutputBSplineTransform);
    optimizer->AddObserver(itk::IterationEvent(), observer);
  }

  std::cout << std::endl << "Starting Registration" << std::endl;

  itk::TimeProbesCollectorBase collector;
  try
  {
    collector.Start("Registration");
    registration->Update();
    collector.Stop("Registration");
  }
  catch (const itk::ExceptionObject& error)
  {
    std::cerr << "ExceptionObject caught !" << std::endl;
    std::cerr << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    // The timing report and the stop condition are skipped on this path; null is the caller's sign
    // that there is no fitted transform.
    return nullptr;
  }

  const typename OptimizerType::ParametersType finalParameters =
      registration->GetLastTransformParameters();
  collector.Report(std::cout);
  std::cout << "Stop condition from optimizer." << optimizer->GetStopConditionDescription()
            << std::endl;
  // While the optimizer runs, the transform may refer to parameter arrays owned by others. Copying
  // the final values in gives the returned transform its own storage, which outlasts the optimizer
  // and registration objects destroyed on return.
  m_OutputBSplineTransform->SetParametersByValue(finalParameters);
  return m_OutputBSplineTransform;
}
