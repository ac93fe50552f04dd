#pragma once

// The front end of the multi-modal registration driver: registers one 3D
// float image (the moving volume) onto another (the fixed volume) by one of
// eleven image metrics through a chain of transform stages, and returns the
// transform found.
//
// Failures: an unworkable setting, an impossible hand-over or a stage that
// cannot be built is printed and thrown as itk::MERLOXFitFailure (an
// itk::ExceptionObject) from StartRegistration(); the caller decides.

#include "GenericTransformImage.h"
#include "MERLOXFitSupport.h"

#include <itkImage.h>
#include <itkObject.h>
#include <itkSpatialObject.h>

#include <string>
#include <vector>

namespace itk
{
class MERLOXFitHelper : public Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MERLOXFitHelper);

  using Self = MERLOXFitHelper;
  using Superclass = Object;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(MERLOXFitHelper, Object);

  using FixedImageType = Image<float, 3>;
  using MovingImageType = Image<float, 3>;
  using MaskType = SpatialObject<3>;
  using TransformPointer = GenericTransformType::Pointer;
  using GenericTransformListType = std::vector<TransformPointer>;

  itkSetObjectMacro(FixedVolume, FixedImageType);
  MERLOXFitGetConstObjectMacro(FixedVolume, FixedImageType);
  itkSetObjectMacro(MovingVolume, MovingImageType);
  MERLOXFitGetConstObjectMacro(MovingVolume, MovingImageType);
  virtual MovingImageType* GetPreprocessedMovingVolume();
  itkSetObjectMacro(FixedBinaryVolume, MaskType);
  MERLOXFitGetConstObjectMacro(FixedBinaryVolume, MaskType);
  itkSetObjectMacro(MovingBinaryVolume, MaskType);
  MERLOXFitGetConstObjectMacro(MovingBinaryVolume, MaskType);
  itkSetMacro(OutputFixedVolumeROI, std::string);
  itkGetConstMacro(OutputFixedVolumeROI, std::string);
  itkSetMacro(OutputMovingVolumeROI, std::string);
  itkGetConstMacro(OutputMovingVolumeROI, std::string);
  itkSetMacro(NumberOfSamples, unsigned int);
  itkGetConstMacro(NumberOfSamples, unsigned int);
  itkSetMacro(NumberOfHistogramBins, unsigned int);
  itkGetConstMacro(NumberOfHistogramBins, unsigned int);
  itkSetMacro(NumberOfMatchPoints, unsigned int);
  itkGetConstMacro(NumberOfMatchPoints, unsigned int);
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
  itkSetMacro(UseExplicitPDFDerivativesMode, std::string);
  itkGetConstMacro(UseExplicitPDFDerivativesMode, std::string);
  itkSetMacro(UseCachingOfBSplineWeightsMode, std::string);
  itkGetConstMacro(UseCachingOfBSplineWeightsMode, std::string);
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
  itkSetMacro(MaskInferiorCutOffFromCenter, double);
  itkGetConstMacro(MaskInferiorCutOffFromCenter, double);
  itkSetObjectMacro(CurrentGenericTransform, GenericTransformType);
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
  itkSetMacro(RemoveIntensityOutliers, float);
  itkGetConstMacro(RemoveIntensityOutliers, float);
  itkSetMacro(CostMetric, std::string);
  itkGetConstMacro(CostMetric, std::string);

  void SetPermitParameterVariation(std::vector<int> perms) { m_PermitParameterVariation = perms; }
  const GenericTransformListType* GetGenericTransformListPtr() const
  {
    return &m_GenericTransformList;
  }

  // Registers the moving volume onto the fixed one: preprocessing, the metric
  // chosen by CostMetric, the stage chain; the results land in the members.
  void StartRegistration();
  void GenerateData() { StartRegistration(); }

  // Prints the command line of an equivalent registration run and saves it as
  // the script "DEBUGScript" + suffix + ".sh", with the volumes it names. The
  // script is only written, never run.
  void PrintCommandLine(const bool dumpTempVolumes, const std::string suffix) const;

  // The metric that the latest set-up made (null, with a message, when there
  // is none of that class).
  template <typename TLocalCostMetric> typename TLocalCostMetric::Pointer GetCostMetric();

protected:
  MERLOXFitHelper();
  ~MERLOXFitHelper() override = default;

  void PrintSelf(std::ostream& os, Indent indent) const override;

  // Builds the metric of class TLocalCostMetric with its fixed-image sampling
  // and a new stage-chain driver holding every setting.
  template <typename TLocalCostMetric> void SetupRegistration();
  // Runs the driver and copies its results back.
  template <typename TLocalCostMetric> void RunRegistration();

private:
  using FixedImageIndexList = std::vector<FixedImageType::IndexType>;
  FixedImageIndexList WalkFixedMask();
  void RefuseUnworkableSettings() const;
  void ClampIntensityOutliers();
  void MatchHistograms();
  void BinarizeForKappa();
  template <typename TLocalCostMetric> void RegisterWith();
  void RegisterWithMattes();

  FixedImageType::Pointer m_FixedVolume;
  MovingImageType::Pointer m_MovingVolume;
  MovingImageType::Pointer m_PreprocessedMovingVolume;
  MaskType::Pointer m_FixedBinaryVolume;
  MaskType::Pointer m_MovingBinaryVolume;
  std::string m_OutputFixedVolumeROI;
  std::string m_OutputMovingVolumeROI;
  std::vector<int> m_PermitParameterVariation;
  unsigned int m_NumberOfSamples = 500000;
  unsigned int m_NumberOfHistogramBins = 50;
  bool m_HistogramMatch = false;
  float m_RemoveIntensityOutliers = 0.0f;
  unsigned int m_NumberOfMatchPoints = 10;
  std::vector<int> m_NumberOfIterations{1500};
  double m_MaximumStepLength = 0.2;
  std::vector<double> m_MinimumStepLength{0.005};
  double m_RelaxationFactor = 0.5;
  double m_TranslationScale = 1000.0;
  double m_ReproportionScale = 1.0;
  double m_SkewScale = 1.0;
  std::string m_UseExplicitPDFDerivativesMode = "AUTO";
  std::string m_UseCachingOfBSplineWeightsMode = "ON";
  double m_BackgroundFillValue = 0.0;
  std::vector<std::string> m_TransformType{"Rigid"};
  std::string m_InitializeTransformMode = "Off";
  double m_MaskInferiorCutOffFromCenter = 1000.0;
  std::vector<int> m_SplineGridSize{14, 10, 12};
  double m_CostFunctionConvergenceFactor = 1e9;
  double m_ProjectedGradientTolerance = 1e-5;
  double m_MaxBSplineDisplacement = 0.0;
  unsigned int m_ActualNumberOfIterations = 0;
  unsigned int m_PermittedNumberOfIterations = 0;
  unsigned int m_DebugLevel = 0;
  TransformPointer m_CurrentGenericTransform;
  GenericTransformListType m_GenericTransformList;
  bool m_DisplayDeformedImage = false;
  bool m_PromptUserAfterDisplay = false;
  double m_FinalMetricValue = 0.0;
  bool m_ObserveIterations = true;
  std::string m_CostMetric = "MMI";
  Object::Pointer m_Helper;
};
} // namespace itk
