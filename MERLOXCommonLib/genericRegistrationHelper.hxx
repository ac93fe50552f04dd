/*
 * Drives one stage of 3D image registration: an optimiser adjusts a transform until a metric
 * between a fixed and a moving image is minimal. The images, metric and initial transform are set
 * first, then Initialize wires them into a new registration object and copies the starting
 * parameters into m_Transform. Update, which GetTransform also calls, reaches GenerateData and
 * StartRegistration, which run that registration and write the result back into m_Transform.
 * Initialize therefore has to come before the first Update. An optional observer prints every
 * optimiser iteration, and an optional debug step writes the Mattes joint histogram.
 */
#pragma once

#include "RegistrationWorkUnits.h"
#include "genericRegistrationHelper.h"
#include "itkIO.h"

#include <itkHistogramImageToImageMetric.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkRescaleIntensityImageFilter.h>

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace MERLOXFit
{
// Called by the optimiser for each event the observer is registered for. The caller's type is
// tested before the event, so an object of another type ends in an exception whatever event it
// sent.
template <typename TOptimizer, typename TTransform, typename TImage>
void CommandIterationUpdate<TOptimizer, TTransform, TImage>::Execute(const itk::Object* caller,
                                                                     const itk::EventObject& event)
{
  const auto* optimizer = dynamic_cast<const OptimizerType*>(caller);
  // The helper called here has to throw, because the code below dereferences the optimiser without
  // another test.
  if (optimizer == nullptr)
  {
    std::ostringstream message;
    message << "ERROR::" << __FILE__ << " " << __LINE__;
    itk::PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__, message.str());
  }
  // CheckEvent also accepts events derived from IterationEvent; other events are ignored without
  // output.
  if (!itk::IterationEvent().CheckEvent(&event))
    return;

  const itk::Array<double> parms = optimizer->GetCurrentPosition();
  // A NaN compares unequal to 0 and so counts as non-zero.
  const bool parmsNonEmpty =
      std::any_of(parms.begin(), parms.end(), [](double value) { return value != 0.0; });
  if (!m_PrintParameters)
    return;
  std::cout << std::setw(4) << optimizer->GetCurrentIteration() << "   " << std::setw(10)
            << optimizer->GetValue() << "   ";
  // A position of nothing but zeros is left out, so such a line shows just the iteration number
  // and the metric value.
  if (parmsNonEmpty)
    std::cout << parms;
  std::cout << std::endl;
}
} // namespace MERLOXFit

namespace itk
{
// Writes a joint histogram as a 16-bit image that can be viewed directly. The two iteration
// numbers serve only to build the file name.
template <typename TJointHistogramImage>
void MakeDebugJointHistogram(const std::string debugOutputDirectory,
                             const typename TJointHistogramImage::ConstPointer myHistogram,
                             const int globalIteration, const int currentIteration)
{
  using HistogramImageType = Image<unsigned short, 2>;
  const std::string fileName =
      DebugJointHistogramFileName(debugOutputDirectory, globalIteration, currentIteration);
  // Joint probabilities are small fractions that a plain cast to integers would turn into 0. The
  // filter stretches the range found in the image over that of unsigned short by default: with
  // values from 0 to 0.02, a bin of 0.01 lands near 32767. The stretch is separate for each image,
  // so grey values of two files are not on one scale.
  auto rescaler = RescaleIntensityImageFilter<TJointHistogramImage, HistogramImageType>::New();
  rescaler->SetInput(myHistogram);
  rescaler->Update();
  itkUtil::WriteImage<HistogramImageType>(rescaler->GetOutput(), fileName);
  std::cout << "Writing jointPDF: " << fileName << std::endl;
}

// One counter per combination of template arguments, shared by all helpers of that combination. It
// numbers the debug histograms across successive runs: the first gets 10000, the next 20000.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
int MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                         MetricType>::TransformIterationCounter = 10000;

// Creates the single output and an identity transform, so both exist before the first setter is
// called. The metric stays null until the caller supplies one, and Initialize later overwrites the
// identity with the initial transform's parameters.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                     MetricType>::MultiModal3DMutualRegistrationHelper()
{
  this->SetNumberOfRequiredOutputs(1);
  this->SetNthOutput(0, this->MakeOutput(0));
  this->SetTransform(TransformType::New());
  m_Transform->SetIdentity();
  m_CostMetricObject = nullptr;
}

// The image is held both as a member, which Initialize reads, and as pipeline input 0. Setting the
// same pointer again leaves the modification time alone and so causes no new run; a change inside
// the image itself is picked up by GetMTime.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::SetFixedImage(FixedImagePointer fixedImage)
{
  itkDebugMacro("setting Fixed Image to " << MERLOXFitPrintout(fixedImage.GetPointer()));
  if (m_FixedImage == fixedImage)
    return;
  m_FixedImage = fixedImage;
  this->SetNthInput(0, m_FixedImage);
  this->Modified();
}

// Returns null while no fixed image has been set.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
auto MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::GetFixedImage() const
    -> const FixedImageType*
{
  itkDebugMacro("returning FixedImage address " << MERLOXFitPrintout(m_FixedImage.GetPointer()));
  return m_FixedImage.GetPointer();
}

// Works as SetFixedImage does, but with pipeline input 1. The two input numbers must stay
// distinct, or one image would replace the other in the pipeline.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::SetMovingImage(MovingImagePointer
                                                                          movingImage)
{
  itkDebugMacro("setting Moving Image to " << MERLOXFitPrintout(movingImage.GetPointer()));
  if (m_MovingImage == movingImage)
    return;
  m_MovingImage = movingImage;
  this->SetNthInput(1, m_MovingImage);
  this->Modified();
}

template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
auto MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::GetMovingImage() const
    -> const MovingImageType*
{
  itkDebugMacro("returning MovingImage address " << MERLOXFitPrintout(m_MovingImage.GetPointer()));
  return m_MovingImage.GetPointer();
}

// Stores the pointer without making it a pipeline input, which is why GetMTime has to look at it
// separately. Its values reach m_Transform in Initialize, so a transform set after that call takes
// effect once Initialize is called again.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::SetInitialTransform(TransformPointer
                                                                               initialTransform)
{
  itkDebugMacro("setting Initial Transform to "
                << MERLOXFitPrintout(initialTransform.GetPointer()));
  if (m_InitialTransform == initialTransform)
    return;
  m_InitialTransform = initialTransform;
  this->Modified();
}

template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
auto MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::GetInitialTransform() const
    -> const TransformType*
{
  itkDebugMacro("returning InitialTransform address "
                << MERLOXFitPrintout(m_InitialTransform.GetPointer()));
  return m_InitialTransform.GetPointer();
}

// Can be costly: Update runs the whole registration if anything has changed since the last run.
// The pointer returned is the helper's own transform and not a copy, so a later Initialize or run
// alters what the caller holds.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
auto MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::GetTransform() -> TransformPointer
{
  this->Update();
  return m_Transform;
}

template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
MetricType* MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage,
                                                 TMovingImage, MetricType>::GetCostMetricObject()
{
  itkDebugMacro("returning CostMetricObject address "
                << MERLOXFitPrintout(m_CostMetricObject.GetPointer()));
  return m_CostMetricObject.GetPointer();
}

// Unlike GetTransform, this starts no run. The unchecked cast relies on MakeOutput creating output
// 0 as a TransformOutputType.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
auto MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::GetOutput() const
    -> const TransformOutputType*
{
  return static_cast<const TransformOutputType*>(this->ProcessObject::GetOutput(0));
}

// Replaces the whole list: 0 freezes the parameter at that position and any other value leaves it
// free. The length is not tested here, as the number of parameters is compared later, in
// PermissionList.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::SetPermitParameterVariation(std::vector<int>
                                                                                       perms)
{
  m_PermitParameterVariation.resize(perms.size());
  std::copy(perms.begin(), perms.end(), m_PermitParameterVariation.begin());
}

// Reports the latest modification time among the helper and the objects it uses, so that the
// pipeline runs again after, say, a voxel buffer is marked modified without any setter being
// called here. Parts that are still null, such as m_Registration before Initialize, are skipped.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
ModifiedTimeType MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage,
                                                      TMovingImage, MetricType>::GetMTime() const
{
  ModifiedTimeType mtime = Superclass::GetMTime();
  const auto takeLater = [&mtime](const Object* part)
  {
    if (part != nullptr)
      mtime = std::max(mtime, part->GetMTime());
  };
  takeLater(m_Transform);
  takeLater(m_Registration);
  takeLater(m_InitialTransform);
  takeLater(m_FixedImage);
  takeLater(m_MovingImage);
  return mtime;
}

// The pipeline uses this to create outputs, and index 0 is the one it accepts. The returned smart
// pointer takes its own reference before the temporary from New() is destroyed, so the object
// survives the return.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
DataObject::Pointer
MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                     MetricType>::MakeOutput(DataObjectPointerArraySizeType index)
{
  if (index != 0)
    MERLOXFitExceptionMacro(
        "MakeOutput request for an output number larger than the expected number of outputs");
  return TransformOutputType::New().GetPointer();
}

template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::PrintSelf(std::ostream& os,
                                                                 Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Transform: " << m_Transform.GetPointer() << std::endl;
  os << indent << "Fixed Image: " << m_FixedImage.GetPointer() << std::endl;
  os << indent << "Moving Image: " << m_MovingImage.GetPointer() << std::endl;
}

// Fits the caller's list to the transform's parameter count. Missing entries become 1 (free) and
// surplus ones are dropped: {1, 1, 1, 0} for 6 parameters gives 1 1 1 0 1 1, while a list of 15 is
// cut to its first 6. An empty list frees every parameter.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
std::vector<int>
MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                     MetricType>::PermissionList(unsigned int numberOfParameters)
    const
{
  std::vector<int> permissions(numberOfParameters, 1);
  for (unsigned int i = 0; i < numberOfParameters && i < m_PermitParameterVariation.size(); ++i)
    permissions[i] = m_PermitParameterVariation[i];
  // An empty list is a valid way to ask for no restriction, so it brings no warning; any other
  // mismatch is reported together with the list in use.
  if (!m_PermitParameterVariation.empty() &&
      m_PermitParameterVariation.size() != numberOfParameters)
  {
    std::cout << "WARNING:  The permit parameters SHOULD match the number of parameters used for "
                 "this registration type."
              << std::endl;
    std::cout << "WARNING:  Padding with 1's for the unspecified parameters" << std::endl;
    std::cout << "m_PermitParameterVariation " << m_PermitParameterVariation.size()
              << " != " << numberOfParameters << std::endl;
    std::cout << "\nUSING: [ ";
    for (int permission : permissions)
      std::cout << permission << " ";
    std::cout << " ]" << std::endl;
  }
  return permissions;
}

// Builds one divisor per parameter for the optimiser's gradient. The member scales enter as
// reciprocals, so a larger m_TranslationScale gives larger translation steps: 1000 becomes a scale
// of 0.001. They must be non-zero to give finite values. Rotation or matrix entries keep 1.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
auto MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::OptimizerScales(const std::vector<int>&
                                                                           permissions) const
    -> ScalesType
{
  const unsigned int n = static_cast<unsigned int>(permissions.size());
  ScalesType scales(n);
  scales.Fill(1.0);
  const double t = 1.0 / m_TranslationScale;
  const double r = 1.0 / m_ReproportionScale;
  const double s = 1.0 / m_SkewScale;
  // The range is half open: fill(3, 6, t) sets entries 3, 4 and 5.
  const auto fill = [&scales](unsigned int from, unsigned int to, double value)
  {
    for (unsigned int i = from; i < to; ++i)
      scales[i] = value;
  };
  // The parameter count alone tells the kind of transform, and the groups must match the order in
  // which that transform stores its parameters. A count not listed here keeps 1 for every
  // parameter that is free.
  switch (n)
  {
  case 6: // versor, translation
    fill(3, 6, t);
    break;
  case 9: // versor, translation, scale
    fill(3, 6, t);
    fill(6, 9, r);
    break;
  case 15: // versor, translation, scale, skew
    fill(3, 6, t);
    fill(6, 9, r);
    fill(9, 15, s);
    break;
  // Here the translation comes last, after the nine matrix entries, whereas the versor transforms
  // hold it at 3 to 5.
  case 12: // matrix, translation
    fill(9, 12, t);
    break;
  default:
    break;
  }
  // Half the largest float: the gradient along a frozen parameter vanishes.
  constexpr double frozenScale = 1.7014117331926443e38;
  // Runs after the groups are filled so that freezing wins over them. With permissions 1 1 1 0 1 1
  // and m_TranslationScale 1000 the scales are 1, 1, 1, frozenScale, 0.001, 0.001.
  for (unsigned int i = 0; i < n; ++i)
  {
    if (permissions[i] == 0)
      scales[i] = frozenScale;
  }
  return scales;
}

// Has an effect only when the metric is a histogram metric. An array that already has the right
// length is kept, including values the caller chose; after a stage of 6 parameters, one of 9 gets
// nine ones.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<
    TTransformType, TOptimizer, TFixedImage, TMovingImage,
    MetricType>::GiveHistogramMetricItsStepScales(unsigned int numberOfParameters)
{
  // The histogram metrics take their derivatives by finite differences with
  // one step scale per parameter, which the toolkit leaves empty; the stages'
  // transforms differ in their parameter counts, so each stage sets them.
  using HistogramMetricType = HistogramImageToImageMetric<FixedImageType, MovingImageType>;
  auto* histogramMetric = dynamic_cast<HistogramMetricType*>(m_CostMetricObject.GetPointer());
  if (histogramMetric == nullptr ||
      histogramMetric->GetDerivativeStepLengthScales().size() == numberOfParameters)
    return;
  typename HistogramMetricType::ScalesType ones(numberOfParameters);
  ones.Fill(1.0);
  histogramMetric->SetDerivativeStepLengthScales(ones);
}

// The observer is a local smart pointer, but the optimiser keeps its own reference through
// AddObserver, so it lives as long as the optimiser needs it.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::AttachObserver(OptimizerType* optimizer)
{
  auto observer = ObserverType::New();
  observer->SetDisplayDeformedImage(m_DisplayDeformedImage);
  observer->SetPromptUserAfterDisplay(m_PromptUserAfterDisplay);
  observer->SetPrintParameters(true);
  observer->SetMovingImage(m_MovingImage);
  observer->SetFixedImage(m_FixedImage);
  observer->SetTransform(m_Transform);
  // A metric of another type is not handed over, and the observer then works without one.
  if (auto* mattes = dynamic_cast<MattesMetricType*>(m_CostMetricObject.GetPointer()))
    observer->SetMetricObject(mattes);
  optimizer->AddObserver(IterationEvent(), observer);
}

// Must run before Update and again for changed settings to reach the optimiser. Each call makes a
// new optimiser, interpolator and registration, while the metric and m_Transform are reused.
// Missing images, transform or initial transform end in an exception.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::Initialize()
{
  if (m_FixedImage.IsNull())
    MERLOXFitExceptionMacro("FixedImage is not present");
  if (m_MovingImage.IsNull())
    MERLOXFitExceptionMacro("MovingImage is not present");
  if (m_Transform.IsNull())
    PrintAndThrowMERLOXFitFailure(
        __FILE__, __LINE__,
        "Error missing Pointer data, the stage has no transform of its own to optimise "
        "(VersorRigid3DTransform, ScaleVersor3DTransform, ScaleSkewVersor3DTransform or "
        "AffineTransform).");

  static_cast<TransformOutputType*>(this->ProcessObject::GetOutput(0))->Set(m_Transform);

  auto optimizer = OptimizerType::New();
  // The optimiser searches for a minimum, so the metric must give smaller values for better
  // matches, as the Mattes metric does by returning negated mutual information.
  optimizer->SetMaximize(false);
  auto interpolator = InterpolatorType::New();
  m_Registration = RegistrationType::New();
  // The Mattes metric's sums are split into the fixed work units, so that its
  // numbers do not depend on the threads.
  if (dynamic_cast<MattesMetricType*>(m_CostMetricObject.GetPointer()) != nullptr)
  {
    m_CostMetricObject->SetNumberOfWorkUnits(zentrel::kRegistrationWorkUnits);
    m_Registration->SetNumberOfWorkUnits(zentrel::kRegistrationWorkUnits);
  }
  m_Registration->SetMetric(m_CostMetricObject);
  m_Registration->SetOptimizer(optimizer);
  m_Registration->SetInterpolator(interpolator);
  m_Registration->SetTransform(m_Transform);
  m_Registration->SetFixedImage(m_FixedImage);
  m_Registration->SetMovingImage(m_MovingImage);
  // The metric may draw on the whole fixed image; no smaller region is chosen here.
  m_Registration->SetFixedImageRegion(m_FixedImage->GetLargestPossibleRegion());

  const std::vector<int> permissions = PermissionList(m_Transform->GetNumberOfParameters());
  GiveHistogramMetricItsStepScales(m_Transform->GetNumberOfParameters());

  if (m_InitialTransform.IsNull())
    PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__,
                                  "FAILURE:  InitialTransform must be set in "
                                  "MultiModal3DMutualRegistrationHelper before Initialize is "
                                  "called.");
  // The values are copied, so optimising m_Transform leaves the caller's initial transform
  // unchanged. The fixed parameters, such as the centre of rotation, must come along, because the
  // same parameters describe another mapping around another centre.
  m_Transform->SetParameters(m_InitialTransform->GetParameters());
  m_Transform->SetFixedParameters(m_InitialTransform->GetFixedParameters());
  m_Registration->SetInitialTransformParameters(m_Transform->GetParameters());

  const ScalesType scales = OptimizerScales(permissions);
  std::cout << "Initializer, optimizerScales: " << scales << "." << std::endl;
  optimizer->SetScales(scales);
  // A regular-step optimiser starts with the maximum step, multiplies it by the relaxation factor
  // when the gradient changes direction, and stops once it falls below the minimum. With a maximum
  // of 0.2 and a factor of 0.5 the steps go 0.2, 0.1, 0.05.
  optimizer->SetRelaxationFactor(m_RelaxationFactor);
  optimizer->SetMaximumStepLength(m_MaximumStepLength);
  optimizer->SetMinimumStepLength(m_MinimumStepLength);
  optimizer->SetNumberOfIterations(m_NumberOfIterations);

  if (m_ObserveIterations)
    AttachObserver(optimizer);
  std::cout.flush();
}

// The step is fixed from m_NumberOfSamples, while the count being lowered is read from the metric.
// With 1000 for both, the attempts use 1000, 900, 800 samples and so on. The metric keeps the
// lowered count after a success.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::RunWithSampleReduction()
{
  // A failed attempt is retried with a tenth of the samples fewer, from the
  // same initial parameters, until the samples run out.
  const unsigned int reductionStep = m_NumberOfSamples / 10;
  for (;;)
  {
    try
    {
      // Marks the registration as changed so that Update really executes again on a retry.
      m_Registration->Modified();
      m_Registration->Update();
      return;
    }
    catch (const MERLOXFitFailure&)
    {
      throw;
    }
    catch (const ExceptionObject&)
    {
      auto* metric = m_Registration->GetModifiableMetric();
      if (metric == nullptr)
      {
        std::cout << "ERROR::" << __FILE__ << " " << __LINE__ << std::endl;
        throw;
      }
      const std::uint32_t samples = metric->GetNumberOfFixedImageSamples();
      // With m_NumberOfSamples below 10 the step is 0 and the loop would repeat the same attempt
      // for ever. The second test keeps the unsigned subtraction below from wrapping round to a
      // huge count.
      if (reductionStep == 0 || samples < reductionStep)
        throw;
      metric->SetNumberOfFixedImageSamples(samples - reductionStep);
    }
  }
}

// Does nothing without a debug directory or with a metric other than Mattes, which is the one that
// offers a joint PDF here. The counter moves on only when a histogram is written.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<
    TTransformType, TOptimizer, TFixedImage, TMovingImage,
    MetricType>::WriteDebugJointHistogram(unsigned int currentIteration)
{
  auto* mattes = dynamic_cast<MattesMetricType*>(m_CostMetricObject.GetPointer());
  if (m_DebugOutputDirectory.empty() || mattes == nullptr)
    return;
  using JointPDFType = typename MattesMetricType::JointPDFType;
  MakeDebugJointHistogram<JointPDFType>(m_DebugOutputDirectory, mattes->GetJointPDF().GetPointer(),
                                        TransformIterationCounter,
                                        static_cast<int>(currentIteration));
  TransformIterationCounter += 10000;
}

// Optimises m_Transform, or with m_InitialTransformPassThruFlag set leaves it as Initialize filled
// it; the final metric value and iteration count are then not updated. The printing at the end
// compiles only for transforms that offer GetMatrix and GetOffset.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::StartRegistration()
{
  if (!m_InitialTransformPassThruFlag)
  {
    RunWithSampleReduction();
    const ParametersType lastParameters = m_Registration->GetLastTransformParameters();
    auto* optimizer = dynamic_cast<OptimizerType*>(m_Registration->GetModifiableOptimizer());
    if (optimizer == nullptr)
    {
      std::ostringstream message;
      message << "ERROR::" << __FILE__ << " " << __LINE__;
      PrintAndThrowMERLOXFitFailure(__FILE__, __LINE__, message.str());
    }
    std::cout << "Stop condition from optimizer." << optimizer->GetStopConditionDescription()
              << std::endl;
    m_FinalMetricValue = optimizer->GetValue();
    m_ActualNumberOfIterations = static_cast<unsigned int>(optimizer->GetCurrentIteration());
    // The optimiser's final position is written back explicitly, since the metric moves the
    // transform to trial positions during the search. Copying by value matters because
    // lastParameters ceases to exist at the end of this block.
    m_Transform->SetParametersByValue(lastParameters);
    WriteDebugJointHistogram(m_ActualNumberOfIterations);
  }
  std::cout << std::endl
            << "Matrix = " << std::endl
            << m_Transform->GetMatrix().GetVnlMatrix() << std::endl;
  std::cout << "Offset = " << m_Transform->GetOffset() << std::endl << std::endl;
}

// The pipeline calls this from Update when the output is out of date. Unless the pass-through flag
// is set, it needs the m_Registration that Initialize creates.
template <typename TTransformType, typename TOptimizer, typename TFixedImage, typename TMovingImage,
          typename MetricType>
void MultiModal3DMutualRegistrationHelper<TTransformType, TOptimizer, TFixedImage, TMovingImage,
                                          MetricType>::GenerateData()
{
  StartRegistration();
  // The pipeline empties the output before each run: it carries the result.
  static_cast<TransformOutputType*>(this->ProcessObject::GetOutput(0))->Set(m_Transform);
}
} // namespace itk
