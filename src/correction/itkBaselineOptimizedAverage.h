#pragma once

#include <itkImage.h>
#include <itkVersorRigid3DTransform.h>

#include <limits>
#include <string>
#include <vector>

// Baseline-optimized averaging: every baseline is registered rigidly to the
// current average, the registered baselines are averaged again, and the
// passes repeat until the average stops changing.
namespace itk
{
// How the passes decide that the average has settled.
enum StopCriteriaEnum
{
  IntensityMeanSquareDiffBased = 0, // the average's change against its mean intensity
  MetricSumBased = 1,               // no test of its own: every pass runs
  TotalTransformationBased = 2      // likewise
};

// The outcome of one baseline's registration to the average.
struct struRigidRegResult
{
  using TransformType = VersorRigid3DTransform<double>;

  double m_MutualInformation = 0.0;
  // From average (fixed) space to baseline (moving) space.
  TransformType::Pointer m_InternalTransform = TransformType::New();
};

using AverageBaselineImageType = Image<float, 3>;

// Which average BaselineOptimizedAverage gave, and why.
struct BaselineOptimizedOutcome
{
  bool settled = false;    // the registered average; else the direct mean
  unsigned int passes = 0; // passes run
  double lastChange = std::numeric_limits<double>::quiet_NaN(); // its stop-test ratio
  int failedBaseline = -1; // the baseline (its place in the list) whose registration failed
  std::string failure;     // the toolkit's description of that failure
};

// Replaces InitialAndReturnedAverageBaseline (the starting average, on the
// baselines' grid) by the average of the registered baselines once a pass
// changes it by less than the threshold. When the passes do not settle within
// MaxIterations + 1 of them, or a registration throws, the result is the
// direct mean of the baselines.
template <typename TBaselineImage>
BaselineOptimizedOutcome
BaselineOptimizedAverage(const std::vector<typename TBaselineImage::Pointer>& baselineContainer,
                         AverageBaselineImageType::Pointer& InitialAndReturnedAverageBaseline,
                         int OptimizationStopCriteria, float OptimiationStopThreshold,
                         unsigned int MaxIterations);

// Registers the moving image rigidly onto the fixed one by Mattes mutual
// information, starting from regResult's transform, and resamples it onto
// the fixed image's grid into OutputBaselineImage (0 outside the moving
// image). The toolkit's exceptions pass to the caller.
template <typename TFixedImage, typename TMovingImage, typename TOutputImage>
struRigidRegResult rigidRegistration(typename TFixedImage::Pointer fixedImage,
                                     typename TMovingImage::Pointer movingImage,
                                     const struRigidRegResult& regResult,
                                     typename TOutputImage::Pointer& OutputBaselineImage);
} // namespace itk
