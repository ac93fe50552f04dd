#pragma once

#include "itkGradientDescentLineSearchOptimizer.h"
#include "itkMultiResolutionMultiImageRegistrationMethod.h"
#include "itkRegistrationInterfaceCommand.h"
#include "itkUnivariateEntropyMultiImageMetric.h"

#include <itkAffineTransform.h>
#include <itkBSplineDeformableTransform.h>
#include <itkImage.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkObject.h>
#include <itkRecursiveMultiResolutionPyramidImageFilter.h>

#include <vector>

namespace itk
{
/** Voxel-wise mean of the N values of one voxel, summed in double precision. */
class MEAN
{
public:
  float operator()(const std::vector<float>& values) const;
  bool operator==(const MEAN&) const { return true; }
  bool operator!=(const MEAN&) const { return false; }
};

/** \class MultiImageRegistrationFilter
 * Registers a set of 3-D images of one subject to one another as a group
 * (every image, image 0 included, gets its own transform into a common space
 * laid on image 0's grid) and returns their voxel-wise mean. An affine stage
 * and then a B-spline stage minimise the entropy of the set over shared
 * image pyramids, level by level.
 *
 * Not a pipeline filter: Update() does all the work at once.
 *
 * Every level of both stages must lower the entropy of the full-resolution
 * images, measured on check samples: a sample set of its own, drawn the same
 * way for the level's start and its result, apart from the optimizer's and
 * between the voxel centres that the optimizer samples. A level that does
 * not is not kept; the next level starts from where it started. So neither
 * stage hands on a worse alignment than it received.
 *
 * Where registration cannot run or gives no usable result, the mean still
 * comes out, with a message: an image 0 without intensity range gives the
 * plain mean, an affine stage without a result for every image is not
 * handed to the B-spline stage, and a B-spline stage that fails keeps the
 * levels it had kept.
 */
class MultiImageRegistrationFilter : public Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MultiImageRegistrationFilter);

  using Self = MultiImageRegistrationFilter;
  using Superclass = Object;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(MultiImageRegistrationFilter, Object);

  using ImageType = Image<float, 3>;
  using ImagePointer = ImageType::Pointer;
  using OptimizerType = GradientDescentLineSearchOptimizer;
  using RegistrationType = MultiResolutionMultiImageRegistrationMethod<ImageType>;
  using MetricType = UnivariateEntropyMultiImageMetric<ImageType>;
  using ImagePyramidType = RecursiveMultiResolutionPyramidImageFilter<ImageType, ImageType>;
  using AffineTransformType = AffineTransform<double, 3>;
  using BSplineTransformType = BSplineDeformableTransform<double, 3, 3>;
  using InterpolatorType = LinearInterpolateImageFunction<ImageType, double>;
  using TransformType = RegistrationType::TransformType;
  using ParametersType = RegistrationType::ParametersType;

  virtual ImageType* GetOutput()
  {
    itkDebugMacro("returning Output address " << m_Output.GetPointer());
    return m_Output.GetPointer();
  }

  itkGetMacro(MultiLevelAffine, int);
  itkSetMacro(MultiLevelAffine, int);
  itkGetMacro(MultiLevelBspline, int);
  itkSetMacro(MultiLevelBspline, int);
  itkGetMacro(OptAffineLearningRate, double);
  itkSetMacro(OptAffineLearningRate, double);
  itkGetMacro(OptBsplineLearningRate, double);
  itkSetMacro(OptBsplineLearningRate, double);
  itkGetMacro(OptAffineNumberOfIterations, int);
  itkSetMacro(OptAffineNumberOfIterations, int);
  itkGetMacro(OptBsplineNumberOfIterations, int);
  itkSetMacro(OptBsplineNumberOfIterations, int);
  itkGetMacro(NumberOfSpatialSamplesAffinePercentage, double);
  itkSetMacro(NumberOfSpatialSamplesAffinePercentage, double);
  itkGetMacro(NumberOfSpatialSamplesBsplinePercentage, double);
  itkSetMacro(NumberOfSpatialSamplesBsplinePercentage, double);
  itkSetMacro(BsplineInitialGridSize, int);
  itkGetMacro(BsplineInitialGridSize, int);
  itkSetMacro(NumberOfBsplineLevel, int);
  itkGetMacro(NumberOfBsplineLevel, int);
  itkGetMacro(ParzenWindowStandardDeviation, double);
  itkGetMacro(GaussianFilterKernelWidth, double);
  itkSetMacro(GaussianFilterKernelWidth, double);

  void SetImages(const std::vector<ImagePointer>& images) { m_InputImageArray = images; }

  /** Registers the images and computes their mean; progress goes to standard
   * output. */
  void Update();

  void Initialize();
  void AffineRegistration();
  void BsplineRegistraiton();

  /** The transforms after Update: affine transform i, and B-spline transform
   * i with affine transform i as its bulk transform. */
  AffineTransformType* GetAffineTransform(unsigned int i) const
  {
    return m_AffineTransformArray.at(i).GetPointer();
  }
  BSplineTransformType* GetBsplineTransform(unsigned int i) const
  {
    return m_BsplineTransformArray.at(i).GetPointer();
  }

protected:
  MultiImageRegistrationFilter();
  ~MultiImageRegistrationFilter() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

private:
  bool ComputeParzenWindowStandardDeviation();
  void AddMask(unsigned int i);
  void AddPyramid(unsigned int i);
  const ImageType* FinestLevel(unsigned int i) const;
  unsigned int FinestLevelSamples(double fraction, unsigned int absolute) const;
  bool StartRegistration();
  bool AffineResultIsUsable(bool finished);
  void KeepFinishedAffineLevels();
  void PrepareLevelCheck();
  bool LevelLowersEntropy(const ParametersType& start, const ParametersType& result);
  double CheckEntropy(const ParametersType& parameters);
  void SetStageTransforms(const ParametersType& parameters);
  void KeepCheckedBsplineLevels();
  void ComputeMean(const std::vector<const TransformType*>& transforms);

  std::vector<ImagePointer> m_InputImageArray;
  OptimizerType::Pointer m_Optimizer;
  RegistrationType::Pointer m_Registration;
  MetricType::Pointer m_Metric;
  unsigned int m_NumberOfImages = 0;
  ImagePointer m_Output;
  std::vector<ImagePyramidType::Pointer> m_ImagePyramidArray;
  std::vector<AffineTransformType::Pointer> m_AffineTransformArray;
  std::vector<BSplineTransformType::Pointer> m_BsplineTransformArray;
  std::vector<InterpolatorType::Pointer> m_InterpolatorArray;

  // The level check: an entropy metric of its own on the finest pyramid
  // level, and what the levels checked so far in this stage left.
  MetricType::Pointer m_CheckMetric;
  std::vector<InterpolatorType::Pointer> m_CheckInterpolatorArray;
  ParametersType m_KeptParameters;
  bool m_LevelKept = false;

  int m_MultiLevelAffine = 3;
  int m_MultiLevelBspline = 3;
  double m_OptAffineLearningRate = 0.0001;
  double m_OptBsplineLearningRate = 10000;
  int m_OptAffineNumberOfIterations = 50;
  int m_OptBsplineNumberOfIterations = 75;
  double m_NumberOfSpatialSamplesAffinePercentage = 0.0025;
  double m_NumberOfSpatialSamplesBsplinePercentage = 0.02;
  unsigned int m_NumberOfSpatialSamplesAffine = 0;
  unsigned int m_NumberOfSpatialSamplesBspline = 0;
  double m_AffineMultiScaleSamplePercentageIncrease = 4.0;
  double m_BsplineMultiScaleSamplePercentageIncrease = 4.0;
  double m_AffineMultiScaleMaximumIterationIncrease = 2.5;
  double m_BsplineMultiScaleMaximumIterationIncrease = 3.0;
  double m_AffineMultiScaleStepLengthIncrease = 4.0;
  double m_BsplineMultiScaleStepLengthIncrease = 4.0;
  double m_TranslationScaleCoeffs = 0.0001;
  int m_MaximumLineIteration = 6;
  int m_BsplineInitialGridSize = 28;
  int m_NumberOfBsplineLevel = 2;
  double m_ParzenWindowStandardDeviation = 0.4;
  double m_GaussianFilterKernelWidth = 2.0;

  RegistrationInterfaceCommand::Pointer m_Command;
  unsigned long m_CommandTag = 0;
  bool m_CommandAdded = false;

  // What the stages left: whether registration may run at all, whether the
  // affine stage gave P * N parameters, and whether the B-spline stage was
  // set up (its transforms then carry the result).
  bool m_RegistrationPossible = false;
  bool m_AffineResultUsable = false;
  bool m_BsplineStageSetUp = false;
};
} // namespace itk
