/*
 * Declares a driver that is filled through setters, run once by StartRegistration() and then read
 * through getters. The metric arrives ready made, with its images and sampling already set by the
 * front end. The private steps split a run into checking the settings, preparing a start transform
 * and running single stages, with the members as their shared state. m_CurrentGenericTransform
 * serves as both input and output: it holds the start transform before the run and the final one
 * after it.
 */
#pragma once

// The stage-chain driver of the multi-modal registration: holds one
// registration's settings and metric, runs the requested transform types one
// after another as stages, each from the transform the one before left, and
// keeps the results until the front end reads them back.

#include "GenericTransformImage.h"
#include "MERLOXFitSupport.h"

#include <itkImage.h>
#include <itkImageToImageMetric.h>
#include <itkObject.h>
#include <itkSpatialObject.h>
#include <itkVersorRigid3DTransform.h>

#include <string>
#include <vector>

namespace itk
{
// A template on the image types but not on the metric, which is held through its toolkit base
// class; one driver type therefore serves every metric the front end can pick. Deriving from
// Object lets the front end keep it behind an Object pointer.
template <typename TFixedImage, typename TMovingImage> class MERLOXFitHelperTemplate : public Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MERLOXFitHelperTemplate);

  using Self = MERLOXFitHelperTemplate;
  using Superclass = Object;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  // The constructor is protected, so instances come from New() and live as long as a smart pointer
  // refers to them.
  itkNewMacro(Self);
  itkTypeMacro(MERLOXFitHelperTemplate, Object);

  using FixedImageType = TFixedImage;
  using FixedImagePointer = typename FixedImageType::Pointer;
  using MovingImageType = TMovingImage;
  using MovingImagePointer = typename MovingImageType::Pointer;
  using MaskType = SpatialObject<3>;
  using MaskPointer = typename MaskType::Pointer;
  using MetricType = ImageToImageMetric<FixedImageType, MovingImageType>;
  using MetricPointer = typename MetricType::Pointer;
  using TransformPointer = GenericTransformType::Pointer;
  using GenericTransformListType = std::vector<TransformPointer>;

  // The object setters share the caller's object and do not copy it, so later changes to its
  // pixels are visible here too.
  itkSetObjectMacro(FixedVolume, FixedImageType);
  MERLOXFitGetConstObjectMacro(FixedVolume, FixedImageType);
  itkSetObjectMacro(MovingVolume, MovingImageType);
  MERLOXFitGetConstObjectMacro(MovingVolume, MovingImageType);
  itkSetObjectMacro(FixedBinaryVolume, MaskType);
  MERLOXFitGetConstObjectMacro(FixedBinaryVolume, MaskType);
  itkSetObjectMacro(MovingBinaryVolume, MaskType);
  MERLOXFitGetConstObjectMacro(MovingBinaryVolume, MaskType);
  itkSetMacro(OutputFixedVolumeROI, std::string);
  itkGetConstMacro(OutputFixedVolumeROI, std::string);
  itkSetMacro(OutputMovingVolumeROI, std::string);
  itkGetConstMacro(OutputMovingVolumeROI, std::string);
  itkSetObjectMacro(CostMetricObject, MetricType);
  // Returns the base type; the front end's GetCostMetric() casts it back to the concrete metric
  // class.
  virtual MetricType* GetCostMetricObject();
  itkSetMacro(NumberOfSamples, unsigned int);
  itkGetConstMacro(NumberOfSamples, unsigned int);
  itkSetMacro(NumberOfHistogramBins, unsigned int);
  itkGetConstMacro(NumberOfHistogramBins, unsigned int);
  itkSetMacro(NumberOfMatchPoints, unsigned int);
  itkGetConstMacro(NumberOfMatchPoints, unsigned int);
  // Iteration counts and minimum step lengths are lists, while RunStage() takes a single value of
  // each, so they have to be matched to the stages before the chain runs.
  MERLOXFitSetVectorMacro(NumberOfIterations, std::vector<int>);
  MERLOXFitSetVectorMacro(MinimumStepLength, std::vector<double>);
  itkSetMacro(MaximumStepLength, double);
  itkGetConstMacro(MaximumStepLength, double);
  itkSetMacro(RelaxationFactor, double);
  itkGetConstMacro(RelaxationFactor, double);
  itkSetMacro(TranslationScale, double);
  itkGetConstMacro(TranslationScale, double);
  itkSetMacro(ReproportionScale, double);
  itkGetConstMacro(ReproportionScale, double);
  itkSetMacro(SkewScale, double);
  itkGetConstMacro(SkewScale, double);
  itkSetMacro(CostFunctionConvergenceFactor, double);
  itkGetConstMacro(CostFunctionConvergenceFactor, double);
  itkSetMacro(ProjectedGradientTolerance, double);
  itkGetConstMacro(ProjectedGradientTolerance, double);
  itkSetMacro(MaxBSplineDisplacement, double);
  itkGetConstMacro(MaxBSplineDisplacement, double);
  itkSetMacro(BackgroundFillValue, double);
  itkGetConstMacro(BackgroundFillValue, double);
  MERLOXFitSetVectorMacro(TransformType, std::vector<std::string>);
  itkSetMacro(InitializeTransformMode, std::string);
  itkGetConstMacro(InitializeTransformMode, std::string);
  itkSetMacro(UseExplicitPDFDerivativesMode, std::string);
  itkGetConstMacro(UseExplicitPDFDerivativesMode, std::string);
  itkSetMacro(MaskInferiorCutOffFromCenter, double);
  itkGetConstMacro(MaskInferiorCutOffFromCenter, double);
  virtual void SetCurrentGenericTransform(const TransformPointer _arg);
  virtual TransformPointer GetCurrentGenericTransform() const;
  MERLOXFitSetVectorMacro(SplineGridSize, std::vector<int>);
  itkGetConstMacro(ActualNumberOfIterations, unsigned int);
  itkGetConstMacro(PermittedNumberOfIterations, unsigned int);
  itkGetConstMacro(FinalMetricValue, double);
  itkSetMacro(DebugLevel, unsigned int);
  itkGetConstMacro(DebugLevel, unsigned int);
  itkSetMacro(DisplayDeformedImage, bool);
  itkGetConstMacro(DisplayDeformedImage, bool);
  itkSetMacro(PromptUserAfterDisplay, bool);
  itkGetConstMacro(PromptUserAfterDisplay, bool);
  itkSetMacro(ObserveIterations, bool);
  itkGetConstMacro(ObserveIterations, bool);
  itkSetMacro(HistogramMatch, bool);
  itkGetConstMacro(HistogramMatch, bool);
  // Held as a fraction by the front end, as a flag here.
  virtual void SetRemoveIntensityOutliers(const bool _arg);
  virtual bool GetRemoveIntensityOutliers() const;

  // Runs the transform-stage chain. Throws MERLOXFitFailure (after printing
  // the reason) when a setting or a stage cannot be worked with.
  void StartRegistration();

  void SetPermitParameterVariation(std::vector<int> perms);
  // Points at the driver's own list, so it is valid only while the driver lives. The front end
  // copies the entries out for that reason.
  const GenericTransformListType* GetGenericTransformListPtr() const
  {
    return &m_GenericTransformList;
  }

protected:
  MERLOXFitHelperTemplate();
  ~MERLOXFitHelperTemplate() override = default;

  void PrintSelf(std::ostream& os, Indent indent) const override;

  // One linear stage: optimises a TTransformType from initialITKTransform and
  // leaves the result, metric value and iteration counts in the driver.
  template <typename TTransformType, typename TOptimizer, typename TMetric>
  void FitCommonCode(int numberOfIterations, double minimumStepLength,
                     typename TTransformType::Pointer& initialITKTransform);

private:
  // Hands the per-stage values back through its two reference arguments. Being const, it leaves
  // the member lists as the caller set them.
  void CheckStageSettings(std::vector<double>& localMinimumStepLength,
                          std::vector<int>& localNumberOfIterations) const;
  void ListStages() const;
  unsigned int RunCentredInitialization(const std::string& localInitializeTransformMode);
  void WriteRegionOfInterestFiles() const;
  void RunStage(unsigned int currentTransformIndex, int numberOfIterations,
                double minimumStepLength);
  // Transform and optimiser are chosen as a pair: a versor rotation has to be updated by composing
  // rotations, while matrix parameters can be stepped by plain addition.
  template <typename TTransformType, typename TOptimizer>
  void RunLinearStage(const std::string& currentTransformType, int numberOfIterations,
                      double minimumStepLength);
  // Takes no iteration count or step length, unlike the linear stages; giving it per-stage values
  // would mean widening this signature and its call.
  void RunBSplineStage(const std::string& currentTransformType);
  // Explicit derivatives in a Mattes metric need one joint histogram per transform parameter. With
  // 50 bins a rigid transform's 6 parameters take 50 x 50 x 6 = 15000 entries, but a B-spline can
  // have thousands of parameters, so the kind of stage matters for memory.
  void SetExplicitPDFDerivatives(bool bSplineStage);
  void RecordStage(unsigned int index);

  FixedImagePointer m_FixedVolume;
  MovingImagePointer m_MovingVolume;
  MaskPointer m_FixedBinaryVolume;
  MaskPointer m_MovingBinaryVolume;
  std::string m_OutputFixedVolumeROI;
  std::string m_OutputMovingVolumeROI;
  // The defaults from here on match the front end's, apart from the explicit-derivative mode.
  // SetupRegistration() overwrites these settings, so they count only for a driver used directly;
  // a default changed here has no effect on runs through the front end.
  unsigned int m_NumberOfSamples = 500000;
  unsigned int m_NumberOfHistogramBins = 50;
  bool m_HistogramMatch = false;
  float m_RemoveIntensityOutliers = 0.0f;
  unsigned int m_NumberOfMatchPoints = 10;
  std::vector<int> m_NumberOfIterations{1500};
  double m_MaximumStepLength = 0.2;
  std::vector<double> m_MinimumStepLength{0.005};
  // In a regular-step descent the step is multiplied by this whenever the gradient turns back.
  // From 0.2 it goes 0.1, 0.05, 0.025, 0.0125, 0.00625, 0.003125, so the sixth reduction falls
  // below the default minimum of 0.005 and ends the stage.
  double m_RelaxationFactor = 0.5;
  double m_TranslationScale = 1000.0;
  double m_ReproportionScale = 1.0;
  double m_SkewScale = 1.0;
  double m_BackgroundFillValue = 0.0;
  std::vector<std::string> m_TransformType{"Rigid"};
  std::string m_InitializeTransformMode = "Off";
  // The front end's default is "AUTO" and is always passed on, so "Off" applies only when the
  // driver is used without it.
  std::string m_UseExplicitPDFDerivativesMode = "Off";
  double m_MaskInferiorCutOffFromCenter = 1000.0;
  std::vector<int> m_SplineGridSize{14, 10, 12};
  // In L-BFGS-B this is a multiple of machine precision: 1e9 x 2.2e-16 stops at a relative change
  // in cost of about 2.2e-7. A smaller factor means a stricter stop.
  double m_CostFunctionConvergenceFactor = 1e9;
  double m_ProjectedGradientTolerance = 1e-5;
  double m_MaxBSplineDisplacement = 0.0;
  unsigned int m_ActualNumberOfIterations = 0;
  unsigned int m_PermittedNumberOfIterations = 0;
  unsigned int m_DebugLevel = 0;
  // Null until a start transform is set or a stage leaves a result.
  TransformPointer m_CurrentGenericTransform;
  GenericTransformListType m_GenericTransformList;
  bool m_DisplayDeformedImage = false;
  bool m_PromptUserAfterDisplay = false;
  double m_FinalMetricValue = 0.0;
  bool m_ObserveIterations = true;
  // Has no default, so it must be set before StartRegistration().
  MetricPointer m_CostMetricObject;
  std::vector<int> m_PermitParameterVariation;
};

// The start transform of a run whose InitializeTransformMode is not "Off":
// centres (and, for the two centre modes, a searched rotation) of a new versor
// rigid transform. "useCenterOfHeadAlign" replaces both masks by the head
// masks it finds.
template <typename TFixedImage, typename TMovingImage, typename TTransform,
          typename TVersorInitializer, typename TMetric>
typename TTransform::Pointer DoCenteredInitialization(
    typename TFixedImage::Pointer& orientedFixedVolume,
    typename TMovingImage::Pointer& orientedMovingVolume,
    typename SpatialObject<3>::Pointer& fixedMask, typename SpatialObject<3>::Pointer& movingMask,
    std::string& initializeTransformMode, typename TMetric::Pointer& CostMetricObject);

// Keeps files that include this header from instantiating the driver themselves; the matching
// definition is in the .cpp. Another image pair would need its own instantiation there.
extern template class MERLOXFitHelperTemplate<Image<float, 3>, Image<float, 3>>;
} // namespace itk
