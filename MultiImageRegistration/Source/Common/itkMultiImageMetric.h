#pragma once

#include <itkArray.h>
#include <itkBSplineDeformableTransform.h>
#include <itkImage.h>
#include <itkImageMaskSpatialObject.h>
#include <itkInterpolateImageFunction.h>
#include <itkMultiThreaderBase.h>
#include <itkSingleValuedCostFunction.h>
#include <itkTransform.h>

#include <exception>
#include <vector>

namespace itk
{
/** \class MultiImageMetric
 * Base of the cost functions that compare a group of N images with one
 * another. Every image has its own transform, interpolator and optional mask;
 * the N images are looked at in the same sample points, drawn in a region of
 * image 0's grid and mapped into image i by transform i.
 *
 * The optimisation variable is the concatenation of the N transforms'
 * parameters: entries i * P .. i * P + P - 1 belong to transform i.
 *
 * Evaluations are split over samples: thread t handles the samples t, t + T,
 * t + 2T, ... and writes only its own samples and its own per-thread slots.
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT MultiImageMetric : public SingleValuedCostFunction
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MultiImageMetric);

  using Self = MultiImageMetric;
  using Superclass = SingleValuedCostFunction;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkTypeMacro(MultiImageMetric, SingleValuedCostFunction);

  static constexpr unsigned int ImageDimension = TImage::ImageDimension;

  using ImageType = TImage;
  using ImageConstPointer = typename ImageType::ConstPointer;
  using RegionType = typename ImageType::RegionType;
  using IndexType = typename ImageType::IndexType;
  using TransformType = Transform<double, ImageDimension, ImageDimension>;
  using TransformPointer = typename TransformType::Pointer;
  using PointType = typename TransformType::InputPointType;
  using InterpolatorType = InterpolateImageFunction<ImageType, double>;
  using InterpolatorPointer = typename InterpolatorType::Pointer;
  using ImageMaskType = ImageMaskSpatialObject<ImageDimension>;
  using ImageMaskPointer = typename ImageMaskType::Pointer;
  using BSplineTransformType = BSplineDeformableTransform<double, ImageDimension, 3>;
  using BSplineTransformPointer = typename BSplineTransformType::Pointer;
  using MeasureType = Superclass::MeasureType;
  using DerivativeType = Superclass::DerivativeType;
  using ParametersType = Superclass::ParametersType;

  static constexpr unsigned int MaximumNumberOfThreads = 128;

  /** One sample point and the N image values seen there. */
  struct SpatialSample
  {
    PointType FixedImagePoint;
    Array<double> imageValueArray;
  };

  unsigned int GetNumberOfParameters() const override;
  MeasureType GetValue(const ParametersType& parameters) const override;
  void GetDerivative(const ParametersType& parameters,
                     DerivativeType& derivative) const override = 0;
  void GetValueAndDerivative(const ParametersType& parameters, MeasureType& value,
                             DerivativeType& derivative) const override
  {
    Superclass::GetValueAndDerivative(parameters, value, derivative);
  }

  virtual void SetImageArray(int i, const ImageType* image);
  virtual const ImageType* GetImageArray(int i) const;
  virtual void SetTransformArray(int i, TransformType* transform);
  virtual TransformType* GetTransformArray(int i) const;
  virtual void SetInterpolatorArray(int i, InterpolatorType* interpolator);
  virtual InterpolatorType* GetInterpolatorArray(int i) const;
  virtual void SetImageMaskArray(int i, ImageMaskType* mask);
  virtual ImageMaskType* GetImageMaskArray(int i) const;

  itkGetConstMacro(NumberOfPixelsCounted, SizeValueType);

  itkSetMacro(FixedImageRegion, RegionType);
  itkGetConstReferenceMacro(FixedImageRegion, RegionType);

  virtual void SetBSplineTransformArray(int i, BSplineTransformType* transform);
  virtual BSplineTransformType* GetBSplineTransformArray(int i) const;

  virtual void SetNumberOfSpatialSamples(unsigned int samples)
  {
    itkDebugMacro("setting NumberOfSpatialSamples to " << samples);
    if (m_NumberOfSpatialSamples != samples)
    {
      m_NumberOfSpatialSamples = samples;
      this->Modified();
    }
  }
  itkGetConstMacro(NumberOfSpatialSamples, SizeValueType);

  /** Checks the arrays and prepares the sample container; throws on the first
   * failed check. Repeat it whenever images, region or sample count change. */
  virtual void Initialize();
  virtual void Finalize() {}

  virtual void SetNumberOfImages(int numberOfImages);
  unsigned int GetNumberOfImages() const { return m_NumberOfImages; }

  itkSetClampMacro(NumberOfThreads, unsigned int, 1, MaximumNumberOfThreads);
  itkGetConstMacro(NumberOfThreads, unsigned int);

protected:
  MultiImageMetric();
  ~MultiImageMetric() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  /** User data of a threaded pass. */
  struct ThreadStruct
  {
    ConstPointer Metric;
  };

  void BeforeGetThreadedValue(const ParametersType&) const {}
  void GetThreadedValue(ThreadIdType) const {}
  void AfterGetThreadedValue() const {}

  static ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION ThreaderCallback(void* arg);

  /** Runs entry in numberOfThreads threads and returns when all have ended;
   * the first failure of a thread is thrown again here. */
  void ExecuteThreadedPass(ThreadFunctionType entry, ThreadIdType numberOfThreads) const;

  /** Body of every thread entry: runs work(metric, threadId) and keeps what
   * it throws for ExecuteThreadedPass. */
  template <typename TWork> static ITK_THREAD_RETURN_TYPE RunWorkUnit(void* arg, TWork work)
  {
    auto* info = static_cast<MultiThreaderBase::WorkUnitInfo*>(arg);
    const auto* threadStruct = static_cast<const ThreadStruct*>(info->UserData);
    const ThreadIdType threadId = info->WorkUnitID;
    try
    {
      work(*threadStruct->Metric, threadId);
    }
    catch (...)
    {
      threadStruct->Metric->m_ThreadFailures[threadId] = std::current_exception();
    }
    return ITK_THREAD_RETURN_DEFAULT_VALUE;
  }

  std::vector<ImageConstPointer> m_ImageArray;
  std::vector<TransformPointer> m_TransformArray;
  std::vector<InterpolatorPointer> m_InterpolatorArray;
  std::vector<ImageMaskPointer> m_ImageMaskArray;
  unsigned int m_NumberOfImages = 0;
  SizeValueType m_NumberOfPixelsCounted = 0;
  unsigned int m_NumberOfParameters = 0;
  unsigned int m_NumberOfThreads = 1;
  bool m_UserBsplineDefined = false;
  SizeValueType m_NumberOfSpatialSamples = 100;
  RegionType m_FixedImageRegion;
  MultiThreaderBase::Pointer m_Threader;
  std::vector<BSplineTransformPointer> m_BSplineTransformArray;
  mutable std::vector<SpatialSample> m_Sample;

private:
  void CheckArrays() const;
  void CropFixedImageRegion();
  void CheckBSplineTransforms() const;

  mutable std::vector<std::exception_ptr> m_ThreadFailures;
};

extern template class MultiImageMetric<Image<float, 3>>;
} // namespace itk
