#pragma once

#include "itkMultiImageMetric.h"

#include <itkCentralDifferenceImageFunction.h>
#include <itkKernelFunctionBase.h>

#include <vector>

namespace itk
{
/** \class UnivariateEntropyMultiImageMetric
 * Group-wise cost: at every sample point the entropy of the N intensities
 * under a Gaussian Parzen window of width sigma,
 *   value = -(1 / (S N)) sum_samples sum_j log(W_j / N),
 *   W_j = sum_k K((v_j - v_k) / sigma).
 * Aligned images give a low value. The derivative is analytic (image
 * gradient times transform Jacobian) and its mean over the images is removed
 * from every parameter, so the group as a whole does not drift.
 *
 * A value-only evaluation reuses the current sample points; a value and
 * derivative evaluation first draws new ones, without repetition, from a
 * random order of the fixed region's pixels that Initialize renews.
 *
 * The orders come from a fixed seed, so that a run repeats exactly at a given
 * thread count: Initialize draws its order from SamplingSeed plus the number
 * of orders drawn since the seed was set, so every level still gets an order
 * of its own.
 *
 * Sample points are voxel centres of image 0, or, with SampleBetweenVoxels,
 * points anywhere between the centres (each drawn voxel moved by a fixed
 * pseudo-random offset of under half a voxel per axis): a metric that judges
 * a registration then looks where the optimizer's samples never were.
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT UnivariateEntropyMultiImageMetric : public MultiImageMetric<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(UnivariateEntropyMultiImageMetric);

  using Self = UnivariateEntropyMultiImageMetric;
  using Superclass = MultiImageMetric<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(UnivariateEntropyMultiImageMetric, MultiImageMetric);

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;
  using typename Superclass::BSplineTransformType;
  using typename Superclass::DerivativeType;
  using typename Superclass::ImageType;
  using typename Superclass::IndexType;
  using typename Superclass::MeasureType;
  using typename Superclass::ParametersType;
  using typename Superclass::PointType;
  using typename Superclass::RegionType;
  using typename Superclass::SpatialSample;
  using DerivativeCalculatorType = CentralDifferenceImageFunction<ImageType, double>;
  using KernelFunctionType = KernelFunctionBase<double>;

  MeasureType GetValue(const ParametersType& parameters) const override;
  void GetDerivative(const ParametersType& parameters, DerivativeType& derivative) const override;
  void GetValueAndDerivative(const ParametersType& parameters, MeasureType& value,
                             DerivativeType& derivative) const override;

  void Initialize() override;
  void Finalize() override {}

  itkSetClampMacro(ImageStandardDeviation, double, NumericTraits<double>::NonpositiveMin(),
                   NumericTraits<double>::max());
  itkGetConstMacro(ImageStandardDeviation, double);
  itkSetMacro(GaussianFilterKernelWidth, double);
  itkGetConstMacro(GaussianFilterKernelWidth, double);
  itkSetMacro(BSplineRegularizationFlag, bool);
  itkGetConstMacro(BSplineRegularizationFlag, bool);

  /** The seed of the next sampling order; setting it starts the count of
   * orders drawn from it again. */
  virtual void SetSamplingSeed(unsigned int seed)
  {
    m_SamplingSeed = seed;
    m_SamplingOrdersDrawn = 0;
    this->Modified();
  }
  itkGetConstMacro(SamplingSeed, unsigned int);

  itkSetMacro(SampleBetweenVoxels, bool);
  itkGetConstMacro(SampleBetweenVoxels, bool);

protected:
  UnivariateEntropyMultiImageMetric() = default;
  ~UnivariateEntropyMultiImageMetric() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  void BeforeGetThreadedValue(const ParametersType& parameters) const;
  void GetThreadedValue(ThreadIdType threadId) const;
  MeasureType AfterGetThreadedValue() const;

  void BeforeGetThreadedValueAndDerivative(const ParametersType& parameters) const;
  void GetThreadedValueAndDerivative(ThreadIdType threadId) const;
  void AfterGetThreadedValueAndDerivative(MeasureType& value, DerivativeType& derivative) const;

  /** Draws a new sample set with the transforms as they stand. */
  void SampleFixedImageDomain() const;
  void ThreadedSampleFixedImageDomain(ThreadIdType threadId) const;

  /** Adds the contribution of one sample, for image imageNumber with the given
   * weight, to that image's derivative accumulator. */
  void UpdateSingleImageParameters(Array<double>& inputDerivative, const SpatialSample& sample,
                                   double weight, unsigned int imageNumber,
                                   ThreadIdType threadId) const;

  static ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION ThreaderCallbackGetValue(void* arg);
  static ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
  ThreaderCallbackGetValueAndDerivative(void* arg);
  static ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
  ThreaderCallbackSampleFixedImageDomain(void* arg);

private:
  using WeightsType = typename BSplineTransformType::WeightsType;
  using ParameterIndexArrayType = typename BSplineTransformType::ParameterIndexArrayType;
  using JacobianType = typename Superclass::TransformType::JacobianType;
  using MaskImageType = typename Superclass::ImageMaskType::ImageType;

  /** What one thread writes besides its samples and its slots. */
  struct ThreadScratch
  {
    JacobianType jacobian;
    WeightsType bsplineWeights;
    ParameterIndexArrayType bsplineIndexes;
    std::vector<PointType> mappedPoints;
    std::vector<double> parzenSums;
  };

  /** A mask as the threads test it: the inverse of its object-to-world
   * transform, taken once in the calling thread, and its image. */
  struct MaskGeometry
  {
    const MaskImageType* image = nullptr;
    typename Superclass::ImageMaskType::TransformType::ConstPointer worldToObject;
  };

  ThreadIdType NumberOfThreadsInUse() const;
  void CheckStandardDeviation() const;
  void CopyParametersToTransforms(const ParametersType& parameters) const;
  void PrepareMasks();
  void RenewSamplingOrder();
  IndexType SamplingOrderIndex(SizeValueType position) const;
  PointType CandidatePoint(SizeValueType position) const;
  bool IsInsideMask(unsigned int image, const PointType& point) const;
  typename DerivativeCalculatorType::OutputType ImageGradient(unsigned int image,
                                                              const PointType& point) const;
  void ComputeParzenSums(const Array<double>& values, const KernelFunctionType& kernel,
                         std::vector<double>& sums) const;
  double SampleEntropyTerm(const Array<double>& values, ThreadIdType threadId) const;
  void SmoothBSplineDerivative(DerivativeType& derivative) const;
  void RemoveMeanOverImages(DerivativeType& derivative) const;

  std::vector<typename DerivativeCalculatorType::Pointer> m_DerivativeCalculator;
  mutable std::vector<std::vector<Array<double>>> m_DerivativesArray;
  double m_ImageStandardDeviation = 0.4;
  std::vector<typename KernelFunctionType::Pointer> m_KernelFunction;
  bool m_UseMask = false;
  bool m_BSplineRegularizationFlag = false;
  mutable Array<double> m_value;
  mutable std::vector<Array<double>> m_TransformParametersArray;
  // Cursor t: thread t's position in m_SamplingOrder.
  mutable std::vector<SizeValueType> m_RandIterArray;
  int numberOfWeights = 0;
  ParameterIndexArrayType bsplineIndexes;
  SizeValueType m_NumberOfParametersPerdimension = 0;
  double m_GaussianFilterKernelWidth = 5.0;

  // A random permutation of the fixed region's pixels, as offsets in the region.
  std::vector<SizeValueType> m_SamplingOrder;
  unsigned int m_SamplingSeed = 1;
  unsigned int m_SamplingOrdersDrawn = 0;
  // The seed of the current order; it also gives the offsets between voxels.
  unsigned int m_OrderSeed = 0;
  bool m_SampleBetweenVoxels = false;
  RegionType m_SamplingRegion;
  std::vector<MaskGeometry> m_MaskGeometry;
  mutable std::vector<ThreadScratch> m_ThreadScratch;
  mutable ThreadIdType m_ThreadsInPass = 1;
};

extern template class UnivariateEntropyMultiImageMetric<Image<float, 3>>;
} // namespace itk
