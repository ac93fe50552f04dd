#pragma once

// One linear registration stage of the multi-modal driver, the observer that
// reports its optimizer's iterations, and the joint-histogram debug image.

#include "MERLOXFitSupport.h"

#include <itkAffineTransform.h>
#include <itkCommand.h>
#include <itkDataObjectDecorator.h>
#include <itkImage.h>
#include <itkImageRegistrationMethod.h>
#include <itkImageToImageMetric.h>
#include <itkMattesMutualInformationImageToImageMetric.h>
#include <itkProcessObject.h>
#include <itkRegularStepGradientDescentOptimizer.h>
#include <itkScaleSkewVersor3DTransform.h>
#include <itkScaleVersor3DTransform.h>
#include <itkVersorRigid3DTransform.h>
#include <itkVersorRigid3DTransformOptimizer.h>
#include <itkVersorTransformOptimizer.h>

#include <string>
#include <vector>

namespace MERLOXFit
{
// Prints one line per optimizer iteration: iteration, metric value and, when
// any is non-zero, the current parameters. It only reports; the images,
// transform and metric it is given are held, not read.
template <typename TOptimizer, typename TTransform, typename TImage>
class CommandIterationUpdate : public itk::Command
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(CommandIterationUpdate);

  using Self = CommandIterationUpdate;
  using Superclass = itk::Command;
  using Pointer = itk::SmartPointer<Self>;
  using OptimizerType = TOptimizer;
  using TransformType = TTransform;
  using ImageType = TImage;
  using MattesMetricType =
      itk::MattesMutualInformationImageToImageMetric<itk::Image<float, 3>, itk::Image<float, 3>>;

  itkNewMacro(Self);

  void SetDisplayDeformedImage(bool value) { m_DisplayDeformedImage = value; }
  void SetPromptUserAfterDisplay(bool value) { m_PromptUserAfterDisplay = value; }
  void SetPrintParameters(bool value) { m_PrintParameters = value; }
  void SetMovingImage(ImageType* image) { m_MovingImage = image; }
  void SetFixedImage(ImageType* image) { m_FixedImage = image; }
  void SetTransform(TransformType* transform) { m_Transform = transform; }
  void SetMetricObject(MattesMetricType* metric) { m_CostMetricObject = metric; }

  void Execute(itk::Object* caller, const itk::EventObject& event) override
  {
    Execute(static_cast<const itk::Object*>(caller), event);
  }
  void Execute(const itk::Object* caller, const itk::EventObject& event) override;

protected:
  CommandIterationUpdate() = default;
  ~CommandIterationUpdate() override = default;

private:
  bool m_DisplayDeformedImage = false;
  bool m_PromptUserAfterDisplay = false;
  bool m_PrintParameters = true;
  typename ImageType::Pointer m_MovingImage;
  typename ImageType::Pointer m_FixedImage;
  typename TransformType::Pointer m_Transform;
  typename MattesMetricType::Pointer m_CostMetricObject;
};
} // namespace MERLOXFit

namespace itk
{
// Writes the joint histogram `myHistogram` (a 2-D image) rescaled to unsigned
// short as debugOutputDirectory/DEBUGHistogram_GGGG_CCCC.png.
template <typename TJointHistogramImage>
void MakeDebugJointHistogram(const std::string debugOutputDirectory,
                             const typename TJointHistogramImage::ConstPointer myHistogram,
                             const int globalIteration, const int currentIteration);

// The file name that MakeDebugJointHistogram writes.
std::string DebugJointHistogramFileName(const std::string& debugOutputDirectory,
                                        int globalIteration, int currentIteration);

// One registration stage: optimises a transform of TTransformType from an
// initial transform of the same type against a shared metric, retrying with
// fewer metric samples when the registration fails. Its output is the
// optimised transform.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
class MultiModal3DMutualRegistrationHelper : public ProcessObject
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MultiModal3DMutualRegistrationHelper);

  using Self = MultiModal3DMutualRegistrationHelper;
  using Superclass = ProcessObject;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(MultiModal3DMutualRegistrationHelper, ProcessObject);

  using FixedImageType = TFixedImage;
  using FixedImagePointer = typename FixedImageType::Pointer;
  using MovingImageType = TMovingImage;
  using MovingImagePointer = typename MovingImageType::Pointer;
  using TransformType = TTransformType;
  using TransformPointer = typename TransformType::Pointer;
  using OptimizerType = TOptimizer;
  using MetricPointer = typename MetricType::Pointer;
  using InterpolatorType = LinearInterpolateImageFunction<MovingImageType, double>;
  using RegistrationType = ImageRegistrationMethod<FixedImageType, MovingImageType>;
  using RegistrationPointer = typename RegistrationType::Pointer;
  using TransformOutputType = DataObjectDecorator<TransformType>;
  using TransformOutputPointer = typename TransformOutputType::Pointer;
  using ParametersType = typename TransformType::ParametersType;
  using ScalesType = typename OptimizerType::ScalesType;
  using ObserverType =
      MERLOXFit::CommandIterationUpdate<OptimizerType, TransformType, FixedImageType>;
  using MattesMetricType =
      MattesMutualInformationImageToImageMetric<FixedImageType, MovingImageType>;

  // Builds the registration method, optimizer, scales and observer.
  virtual void Initialize();

  // Runs the registration and leaves the results in the stage.
  void StartRegistration();

  void SetFixedImage(FixedImagePointer fixedImage);
  virtual const FixedImageType* GetFixedImage() const;
  void SetMovingImage(MovingImagePointer movingImage);
  virtual const MovingImageType* GetMovingImage() const;
  void SetInitialTransform(TransformPointer initialTransform);
  virtual const TransformType* GetInitialTransform() const;
  itkSetObjectMacro(Transform, TransformType);
  // Brings the stage up to date, then returns the optimised transform.
  TransformPointer GetTransform();
  itkSetObjectMacro(CostMetricObject, MetricType);
  virtual MetricType* GetCostMetricObject();

  itkSetMacro(NumberOfSamples, unsigned int);
  itkSetMacro(NumberOfHistogramBins, unsigned int);
  itkSetMacro(NumberOfIterations, unsigned int);
  itkSetMacro(RelaxationFactor, double);
  itkSetMacro(MaximumStepLength, double);
  itkSetMacro(MinimumStepLength, double);
  itkSetMacro(TranslationScale, double);
  itkSetMacro(ReproportionScale, double);
  itkSetMacro(SkewScale, double);
  itkSetMacro(InitialTransformPassThruFlag, bool);
  itkSetMacro(BackgroundFillValue, double);
  itkSetMacro(DisplayDeformedImage, bool);
  itkSetMacro(PromptUserAfterDisplay, bool);
  itkGetConstMacro(FinalMetricValue, double);
  itkGetConstMacro(ActualNumberOfIterations, unsigned int);
  itkSetMacro(ObserveIterations, bool);
  itkGetConstMacro(ObserveIterations, bool);

  const TransformOutputType* GetOutput() const;

  // One entry per transform parameter: 0 holds that parameter fixed.
  void SetPermitParameterVariation(std::vector<int> perms);

  ModifiedTimeType GetMTime() const override;

  using DataObjectPointerArraySizeType = ProcessObject::DataObjectPointerArraySizeType;
  using Superclass::MakeOutput;
  DataObjectPointer MakeOutput(DataObjectPointerArraySizeType index) override;

protected:
  MultiModal3DMutualRegistrationHelper();
  ~MultiModal3DMutualRegistrationHelper() override = default;

  void PrintSelf(std::ostream& os, Indent indent) const override;

  // Run by Update(): the registration.
  void GenerateData() override;

private:
  std::vector<int> PermissionList(unsigned int numberOfParameters) const;
  ScalesType OptimizerScales(const std::vector<int>& permissions) const;
  void AttachObserver(OptimizerType* optimizer);
  void GiveHistogramMetricItsStepScales(unsigned int numberOfParameters);
  void RunWithSampleReduction();
  void WriteDebugJointHistogram(unsigned int currentIteration);

  FixedImagePointer m_FixedImage;
  MovingImagePointer m_MovingImage;
  TransformPointer m_InitialTransform;
  TransformPointer m_Transform;
  RegistrationPointer m_Registration;
  std::vector<int> m_PermitParameterVariation;
  MetricPointer m_CostMetricObject;

  unsigned int m_NumberOfSamples = 100000;
  unsigned int m_NumberOfHistogramBins = 200;
  unsigned int m_NumberOfIterations = 0;
  double m_RelaxationFactor = 0.5;
  double m_MaximumStepLength = 0.2;
  double m_MinimumStepLength = 0.0001;
  double m_TranslationScale = 1000.0;
  double m_ReproportionScale = 25.0;
  double m_SkewScale = 25.0;
  bool m_InitialTransformPassThruFlag = false;
  double m_BackgroundFillValue = 0.0;
  unsigned int m_ActualNumberOfIterations = 0;
  bool m_DisplayDeformedImage = false;
  bool m_PromptUserAfterDisplay = false;
  double m_FinalMetricValue = 0.0;
  bool m_ObserveIterations = true;

  // No setting changes it: as the system stands no joint histogram is written.
  std::string m_DebugOutputDirectory;
  // Numbers the joint-histogram files of this transform type, process-wide.
  static int TransformIterationCounter;
};
} // namespace itk

#include "genericRegistrationHelper.hxx"

// The four stages of the driver, with their observers, are compiled once in
// genericRegistrationHelper.cpp.
namespace itk
{
namespace MERLOXFitStages
{
using ImageType = Image<float, 3>;
using MetricType = ImageToImageMetric<ImageType, ImageType>;
using RigidTransformType = VersorRigid3DTransform<double>;
using ScaleVersorTransformType = ScaleVersor3DTransform<double>;
using ScaleSkewVersorTransformType = ScaleSkewVersor3DTransform<double>;
using AffineTransformType = AffineTransform<double, 3>;
} // namespace MERLOXFitStages

extern template class MultiModal3DMutualRegistrationHelper<
    MERLOXFitStages::RigidTransformType, VersorRigid3DTransformOptimizer,
    MERLOXFitStages::ImageType, MERLOXFitStages::ImageType, MERLOXFitStages::MetricType>;
extern template class MultiModal3DMutualRegistrationHelper<
    MERLOXFitStages::ScaleVersorTransformType, VersorTransformOptimizer, MERLOXFitStages::ImageType,
    MERLOXFitStages::ImageType, MERLOXFitStages::MetricType>;
extern template class MultiModal3DMutualRegistrationHelper<
    MERLOXFitStages::ScaleSkewVersorTransformType, VersorTransformOptimizer,
    MERLOXFitStages::ImageType, MERLOXFitStages::ImageType, MERLOXFitStages::MetricType>;
extern template class MultiModal3DMutualRegistrationHelper<
    MERLOXFitStages::AffineTransformType, RegularStepGradientDescentOptimizer,
    MERLOXFitStages::ImageType, MERLOXFitStages::ImageType, MERLOXFitStages::MetricType>;
} // namespace itk
