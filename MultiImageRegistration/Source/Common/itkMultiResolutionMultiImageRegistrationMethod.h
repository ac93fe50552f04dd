#pragma once

#include "itkMultiImageMetric.h"

#include <itkMultiResolutionPyramidImageFilter.h>
#include <itkProcessObject.h>
#include <itkSingleValuedNonLinearOptimizer.h>

#include <functional>
#include <utility>
#include <vector>

namespace itk
{
/** \class MultiResolutionMultiImageRegistrationMethod
 * Runs a group-wise registration level by level, coarse to fine, on image
 * pyramids that the owner has updated. Each level hands the metric the
 * pyramid images and the sampling region of that level, raises
 * IterationEvent (observers adjust the schedule there), runs the optimizer
 * from the previous level's result and writes the result into the N
 * transforms.
 *
 * The method runs the n finest of the pyramids' L levels, n the number of
 * levels set here.
 *
 * A level check, when set, judges every finished level: given the parameters
 * the level started from and those it reached, it says whether the level's
 * result is kept. A level that is not kept leaves its start as the result,
 * and the next level starts from there.
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT MultiResolutionMultiImageRegistrationMethod : public ProcessObject
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MultiResolutionMultiImageRegistrationMethod);

  using Self = MultiResolutionMultiImageRegistrationMethod;
  using Superclass = ProcessObject;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(MultiResolutionMultiImageRegistrationMethod, ProcessObject);

  static constexpr unsigned int ImageDimension = TImage::ImageDimension;

  using ImageType = TImage;
  using RegionType = typename ImageType::RegionType;
  using MetricType = MultiImageMetric<ImageType>;
  using MetricPointer = typename MetricType::Pointer;
  using TransformType = typename MetricType::TransformType;
  using TransformPointer = typename TransformType::Pointer;
  using InterpolatorType = typename MetricType::InterpolatorType;
  using InterpolatorPointer = typename InterpolatorType::Pointer;
  using ImageMaskType = typename MetricType::ImageMaskType;
  using ImageMaskPointer = typename ImageMaskType::Pointer;
  using OptimizerType = SingleValuedNonLinearOptimizer;
  using OptimizerPointer = OptimizerType::Pointer;
  using ImagePyramidType = MultiResolutionPyramidImageFilter<ImageType, ImageType>;
  using ImagePyramidPointer = typename ImagePyramidType::Pointer;
  using ParametersType = typename MetricType::ParametersType;
  using LevelCheckType =
      std::function<bool(const ParametersType& start, const ParametersType& result)>;

  /** Runs all levels; throws on failure. */
  void StartRegistration();

  void SetNumberOfImages(int numberOfImages);

  itkSetObjectMacro(Optimizer, OptimizerType);
  virtual OptimizerType* GetOptimizer() const
  {
    itkDebugMacro("returning Optimizer address " << m_Optimizer.GetPointer());
    return m_Optimizer.GetPointer();
  }
  itkSetObjectMacro(Metric, MetricType);
  virtual MetricType* GetMetric() const
  {
    itkDebugMacro("returning Metric address " << m_Metric.GetPointer());
    return m_Metric.GetPointer();
  }
  itkSetMacro(FixedImageRegion, RegionType);
  itkGetConstReferenceMacro(FixedImageRegion, RegionType);

  virtual void SetTransformArray(int i, TransformType* transform);
  virtual TransformType* GetTransformArray(int i) const;
  virtual void SetInterpolatorArray(int i, InterpolatorType* interpolator);
  virtual InterpolatorType* GetInterpolatorArray(int i) const;
  virtual void SetImagePyramidArray(int i, ImagePyramidType* pyramid);
  virtual ImagePyramidType* GetImagePyramidArray(int i) const;
  virtual void SetImageMaskArray(int i, ImageMaskType* mask);
  virtual ImageMaskType* GetImageMaskArray(int i) const;

  itkSetClampMacro(NumberOfLevels, unsigned long, 1, NumericTraits<unsigned long>::max());
  itkGetConstMacro(NumberOfLevels, unsigned long);
  itkGetConstMacro(CurrentLevel, unsigned long);

  virtual void SetTransformParametersLength(int length);
  virtual int GetTransformParametersLength() const;

  virtual const ParametersType& GetInitialTransformParameters() const
  {
    return m_InitialTransformParameters;
  }
  virtual void SetInitialTransformParameters(int i, const ParametersType& parameters);
  virtual void SetInitialTransformParameters(const ParametersType& parameters);
  virtual const ParametersType& GetInitialTransformParametersOfNextLevel() const
  {
    return m_InitialTransformParametersOfNextLevel;
  }
  virtual void SetInitialTransformParametersOfNextLevel(const ParametersType& parameters, int i);
  virtual void SetInitialTransformParametersOfNextLevel(const ParametersType& parameters);
  virtual const ParametersType& GetLastTransformParameters() const
  {
    return m_LastTransformParameters;
  }

  /** An empty check keeps every level. */
  void SetLevelCheck(LevelCheckType check) { m_LevelCheck = std::move(check); }

protected:
  MultiResolutionMultiImageRegistrationMethod();
  ~MultiResolutionMultiImageRegistrationMethod() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  itkSetMacro(CurrentLevel, unsigned long);

  /** Checks the arrays and builds the region of every pyramid level. */
  void PreparePyramids();
  /** Hands the current level's images and region to the metric. */
  void Initialize();

private:
  void CheckTransformsAndInterpolators() const;
  void CopySlice(const ParametersType& source, int i, ParametersType& target) const;

  MetricPointer m_Metric;
  OptimizerPointer m_Optimizer;
  std::vector<TransformPointer> m_TransformArray;
  std::vector<InterpolatorPointer> m_InterpolatorArray;
  std::vector<ImagePyramidPointer> m_ImagePyramidArray;
  ParametersType m_InitialTransformParameters;
  ParametersType m_InitialTransformParametersOfNextLevel;
  ParametersType m_LastTransformParameters;
  RegionType m_FixedImageRegion;
  std::vector<RegionType> m_FixedImageRegionPyramid;
  std::vector<ImageMaskPointer> m_ImageMaskArray;
  unsigned long m_NumberOfLevels = 1;
  unsigned long m_CurrentLevel = 0;
  int m_NumberOfImages = 0;
  LevelCheckType m_LevelCheck;
};

extern template class MultiResolutionMultiImageRegistrationMethod<Image<float, 3>>;
} // namespace itk
