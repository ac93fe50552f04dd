/*
 * Computes the group-wise entropy cost and its gradient in threaded passes over a shared array of
 * samples. Initialize sizes the per-thread buffers, shuffles the region's pixels and fills the
 * samples, so it has to run before an evaluation. An evaluation copies the parameters into the
 * transforms, runs its pass and combines the per-thread results in the calling thread. With T
 * threads in a pass, thread t takes samples t, t + T, t + 2T and so on, and writes only to those
 * samples and its own slots, which keeps the threads' writes apart.
 */
#pragma once

#include "itkMultiImageExceptionMacro.h"
#include "itkMultiImageMetric.hxx"
#include "itkUnivariateEntropyMultiImageMetric.h"

#include <itkDiscreteGaussianImageFilter.h>
#include <itkGaussianKernelFunction.h>
#include <itkImageRandomNonRepeatingConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace itk
{
namespace univariate_entropy_detail
{
// The index that rounding half up gives for a continuous index, when that
// index lies in the region; the bounds are tested before any conversion.
template <typename TIndex, typename TContinuousIndex, typename TRegion>
bool RoundInsideRegion(const TContinuousIndex& continuousIndex, const TRegion& region,
                       TIndex& index)
{
  for (unsigned int d = 0; d < TIndex::Dimension; ++d)
  {
    const double shifted = continuousIndex[d] + 0.5;
    const double first = static_cast<double>(region.GetIndex(d));
    const double end = first + static_cast<double>(region.GetSize(d));
    // Written as a negated test so that NaN fails too. For a region starting at 0 with size 10,
    // -0.5 shifts to 0.0 and is accepted as index 0, while 9.5 shifts to 10.0 and is rejected.
    if (!(shifted >= first && shifted < end))
    {
      return false;
    }
    // A plain cast would round towards zero, which is wrong for regions with negative indices:
    // -1.3 shifts to -0.8, which must give -1 and not 0.
    index[d] = static_cast<typename TIndex::IndexValueType>(std::floor(shifted));
  }
  return true;
}

// A number in [0, 1) that depends only on its three arguments (splitmix64),
// so that an offset is the same whatever thread draws it.
inline double UnitHash(unsigned int seed, SizeValueType position, unsigned int axis)
{
  const auto mix = [](std::uint64_t x)
  {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  // Multiplying by 3 leaves room for axes 0 to 2, so no two pairs of position and axis share a
  // number: position 5, axis 2 gives 17 and position 6, axis 0 gives 18.
  const std::uint64_t key = mix(seed) ^ (static_cast<std::uint64_t>(position) * 3 + axis);
  // Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and 1.0 is not reached.
  return static_cast<double>(mix(key) >> 11) * 0x1.0p-53;
}
} // namespace univariate_entropy_detail

template <typename TImage> void UnivariateEntropyMultiImageMetric<TImage>::Initialize()
{
  Superclass::Initialize();
  CheckStandardDeviation();

  const unsigned int threads = this->m_NumberOfThreads;
  const unsigned int images = this->m_NumberOfImages;
  const unsigned int parameters = this->m_NumberOfParameters;

  // One kernel object per thread. The size of this vector is also the upper limit on threads in
  // NumberOfThreadsInUse, and an empty vector is how CopyParametersToTransforms recognises a
  // metric that was not initialized.
  m_KernelFunction.clear();
  for (unsigned int t = 0; t < threads; ++t)
  {
    m_KernelFunction.push_back(GaussianKernelFunction<double>::New().GetPointer());
  }
  PrepareMasks();

  m_TransformParametersArray.resize(images);
  for (auto& slice : m_TransformParametersArray)
  {
    slice.SetSize(parameters);
  }
  m_value.SetSize(threads);
  // Each thread has a full derivative per image, so that no locking is needed while accumulating.
  // Memory grows with the product: 8 threads, 10 images and 3000 parameters take 240000 doubles,
  // about 1.9 MB.
  m_DerivativesArray.assign(threads, std::vector<Array<double>>(images, Array<double>(parameters)));

  m_ThreadScratch.assign(threads, ThreadScratch{});
  for (auto& scratch : m_ThreadScratch)
  {
    scratch.jacobian.SetSize(ImageDimension, parameters);
    scratch.mappedPoints.resize(images);
    scratch.parzenSums.resize(images);
  }

  // Unlike the kernels, there is one calculator per image, and all threads share it.
  m_DerivativeCalculator.clear();
  for (unsigned int i = 0; i < images; ++i)
  {
    auto calculator = DerivativeCalculatorType::New();
    calculator->SetInputImage(this->m_ImageArray[i]);
    m_DerivativeCalculator.push_back(calculator);
  }

  // The order and the cursors must exist before points are drawn, and drawing also uses the
  // kernels, masks and scratch set up above. This first draw gives GetValue its samples, as a
  // value-only evaluation draws none itself.
  RenewSamplingOrder();
  SampleFixedImageDomain();

  if (this->m_UserBsplineDefined)
  {
    // The sizes come from the first transform but are applied to every image, so all B-spline
    // transforms must have the same grid size and spline order.
    const BSplineTransformType* bspline = this->m_BSplineTransformArray[0];
    numberOfWeights = static_cast<int>(bspline->GetNumberOfAffectedWeights());
    bsplineIndexes.SetSize(numberOfWeights);
    m_NumberOfParametersPerdimension = bspline->GetNumberOfParametersPerDimension();
    for (auto& scratch : m_ThreadScratch)
    {
      scratch.bsplineWeights.SetSize(numberOfWeights);
      scratch.bsplineIndexes.SetSize(numberOfWeights);
    }
  }
}

// The setter's lower clamp lets zero and negative widths through, so the test is made here, in
// Initialize and again before each evaluation, since the width can be changed in between. The
// negated comparison also rejects NaN.
template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::CheckStandardDeviation() const
{
  // A zero or negative width makes every kernel argument infinite or undefined.
  if (!(m_ImageStandardDeviation > 0.0))
  {
    multiImageExceptionMacro(<< "ImageStandardDeviation must be above 0, it is "
                             << m_ImageStandardDeviation);
  }
}

template <typename TImage> void UnivariateEntropyMultiImageMetric<TImage>::PrepareMasks()
{
  m_MaskGeometry.assign(this->m_NumberOfImages, MaskGeometry{});
  for (unsigned int i = 0; i < this->m_NumberOfImages; ++i)
  {
    const auto& mask = this->m_ImageMaskArray[i];
    if (mask.IsNull() || mask->GetImage() == nullptr)
    {
      // The entry keeps its null image, which IsInsideMask answers with false. An image without a
      // mask therefore cannot get a point accepted when other images do have masks.
      continue;
    }
    m_UseMask = true;
    m_MaskGeometry[i].image = mask->GetImage();
    m_MaskGeometry[i].worldToObject = mask->GetObjectToWorldTransformInverse();
  }
}

template <typename TImage> void UnivariateEntropyMultiImageMetric<TImage>::RenewSamplingOrder()
{
  m_SamplingRegion = this->m_FixedImageRegion;
  const SizeValueType pixels = m_SamplingRegion.GetNumberOfPixels();

  ImageRandomNonRepeatingConstIteratorWithIndex<ImageType> order(this->m_ImageArray[0],
                                                                 m_SamplingRegion);
  // Asking for as many samples as there are pixels makes the iterator visit each pixel exactly
  // once, which gives a full permutation.
  order.SetNumberOfSamples(pixels);
  // With SamplingSeed 1, successive calls use the seeds 1, 2, 3 and so on. The seed is kept
  // because CandidatePoint hashes it for the offsets between voxels.
  m_OrderSeed = m_SamplingSeed + m_SamplingOrdersDrawn;
  ++m_SamplingOrdersDrawn;
  order.ReinitializeSeed(static_cast<int>(m_OrderSeed));

  const auto& start = m_SamplingRegion.GetIndex();
  const auto& size = m_SamplingRegion.GetSize();
  m_SamplingOrder.clear();
  m_SamplingOrder.reserve(pixels);
  for (order.GoToBegin(); !order.IsAtEnd(); ++order)
  {
    const IndexType index = order.GetIndex();
    // Flattens the index with the first axis running fastest. In a region of size 4 x 3 x 2, the
    // relative index (1, 2, 1) becomes 1, then 1 * 3 + 2 = 5, then 5 * 4 + 1 = 21.
    // SamplingOrderIndex undoes this and must keep the same axis order.
    SizeValueType offset = 0;
    for (int d = ImageDimension - 1; d >= 0; --d)
    {
      offset = offset * size[d] + static_cast<SizeValueType>(index[d] - start[d]);
    }
    m_SamplingOrder.push_back(offset);
  }

  const unsigned int threads = this->m_NumberOfThreads;
  m_RandIterArray.resize(threads);
  for (unsigned int t = 0; t < threads; ++t)
  {
    // Spreads the starting positions evenly: 1000 pixels and 4 threads give 0, 250, 500 and 750,
    // so a thread tries 250 positions before it reaches the next one's start. The product is
    // formed in at least 64 bits, as it can exceed a 32-bit size type.
    m_RandIterArray[t] =
        static_cast<SizeValueType>((static_cast<unsigned long long>(pixels) * t) / threads);
  }
}

template <typename TImage>
auto UnivariateEntropyMultiImageMetric<TImage>::SamplingOrderIndex(SizeValueType position) const
    -> IndexType
{
  SizeValueType offset = m_SamplingOrder[position];
  IndexType index;
  // Peels off one axis at a time, the fastest first. For size 4 x 3 x 2, offset 21 gives 21 % 4 =
  // 1, then 5 % 3 = 2, then 1 % 2 = 1, and the region's start is added to each.
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    const SizeValueType extent = m_SamplingRegion.GetSize(d);
    index[d] = m_SamplingRegion.GetIndex(d) + static_cast<IndexValueType>(offset % extent);
    offset /= extent;
  }
  return index;
}

template <typename TImage>
auto UnivariateEntropyMultiImageMetric<TImage>::CandidatePoint(SizeValueType position) const
    -> PointType
{
  const IndexType index = SamplingOrderIndex(position);
  const ImageType* fixedImage = this->m_ImageArray[0];
  PointType point;
  if (!m_SampleBetweenVoxels)
  {
    fixedImage->TransformIndexToPhysicalPoint(index, point);
    return point;
  }
  // Kept between the region's outer voxel centres, where every image and
  // transform is defined as at the centres.
  ContinuousIndex<double, ImageDimension> between;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // The offset lies in [-0.5, 0.5) and depends on the order's seed, the position and the axis,
    // so revisiting a position within one order yields the same point.
    const double offset = univariate_entropy_detail::UnitHash(m_OrderSeed, position, d) - 0.5;
    const double first = static_cast<double>(m_SamplingRegion.GetIndex(d));
    const double last = first + static_cast<double>(m_SamplingRegion.GetSize(d)) - 1.0;
    // In a region covering 0 to 9, index 4 with offset -0.2 gives 3.8, while index 9 with offset
    // 0.3 is held at 9.0.
    between[d] = std::clamp(static_cast<double>(index[d]) + offset, first, last);
  }
  fixedImage->TransformContinuousIndexToPhysicalPoint(between, point);
  return point;
}

template <typename TImage>
ThreadIdType UnivariateEntropyMultiImageMetric<TImage>::NumberOfThreadsInUse() const
{
  // Never more threads than samples, so that every thread owns at least one;
  // with no sample at all one thread runs and reports it.
  const SizeValueType prepared = m_KernelFunction.size();
  // With 8 prepared threads and 5 samples, 5 threads run; with no samples the minimum is 0, which
  // the next line raises to 1.
  const SizeValueType threads = std::min<SizeValueType>(prepared, this->m_Sample.size());
  return static_cast<ThreadIdType>(std::max<SizeValueType>(threads, 1));
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::SampleFixedImageDomain() const
{
  // Has to be set before the pass starts, because the work units use it as their stride through
  // the samples.
  m_ThreadsInPass = NumberOfThreadsInUse();
  this->ExecuteThreadedPass(ThreaderCallbackSampleFixedImageDomain, m_ThreadsInPass);
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::ThreadedSampleFixedImageDomain(
    ThreadIdType threadId) const
{
  const SizeValueType samples = this->m_Sample.size();
  const SizeValueType threads = m_ThreadsInPass;
  // Holds only when there are no samples at all, since otherwise the pass has no more threads than
  // samples.
  if (threadId >= samples)
  {
    multiImageExceptionMacro(<< "All the sampled point mapped to outside of the moving image");
  }
  const SizeValueType positions = m_SamplingOrder.size();
  // The budget covers all of a thread's samples in this pass, not each one. With 1000 positions
  // and 4 threads a thread may try 750 candidates, and the 751st raises the error. Without this
  // limit the inner loop would not end when no point maps into every image.
  const SizeValueType candidateLimit = (positions * 3) / threads;
  SizeValueType candidates = 0;
  SizeValueType& cursor = m_RandIterArray[threadId];
  std::vector<PointType>& mapped = m_ThreadScratch[threadId].mappedPoints;

  for (SizeValueType i = threadId; i < samples; i += threads)
  {
    for (;;)
    {
      const PointType point = CandidatePoint(cursor);
      if (++candidates > candidateLimit)
      {
        multiImageExceptionMacro(<< "Too many samples mapped outside the moving buffer");
      }
      bool accepted = true;
      bool insideSomeMask = false;
      // A point must fall inside the buffer of every image, so the loop stops at the first one
      // that rejects it. The later entries of mapped are then stale, but they are read only for
      // accepted points.
      for (unsigned int j = 0; j < this->m_NumberOfImages && accepted; ++j)
      {
        mapped[j] = this->m_TransformArray[j]->TransformPoint(point);
        insideSomeMask = insideSomeMask || IsInsideMask(j, mapped[j]);
        accepted = this->m_InterpolatorArray[j]->IsInsideBuffer(mapped[j]);
      }
      // When masks are in use, lying inside the mask of a single image is enough.
      accepted = accepted && (!m_UseMask || insideSomeMask);
      // Moves on after rejected points too, otherwise the same point would be tried again. The
      // cursor outlives the pass, so the next draw continues where this one stopped, and it wraps
      // from the last position to 0.
      cursor = (cursor + 1) % positions;
      if (accepted)
      {
        SpatialSample& sample = this->m_Sample[i];
        sample.FixedImagePoint = point;
        for (unsigned int j = 0; j < this->m_NumberOfImages; ++j)
        {
          sample.imageValueArray[j] = this->m_InterpolatorArray[j]->Evaluate(mapped[j]);
        }
        break;
      }
    }
  }
}

template <typename TImage>
bool UnivariateEntropyMultiImageMetric<TImage>::IsInsideMask(unsigned int image,
                                                             const PointType& point) const
{
  const MaskGeometry& mask = m_MaskGeometry[image];
  if (mask.image == nullptr)
  {
    return false;
  }
  // The mask's image lives in the mask's object space, so the world point is converted to that
  // space before the index lookup.
  const PointType objectPoint = mask.worldToObject->TransformPoint(point);
  ContinuousIndex<double, ImageDimension> continuousIndex;
  mask.image->TransformPhysicalPointToContinuousIndex(objectPoint, continuousIndex);
  typename MaskImageType::IndexType index;
  if (!univariate_entropy_detail::RoundInsideRegion(continuousIndex,
                                                    mask.image->GetBufferedRegion(), index))
  {
    return false;
  }
  return mask.image->GetPixel(index) != 0;
}

template <typename TImage>
auto UnivariateEntropyMultiImageMetric<TImage>::ImageGradient(unsigned int image,
                                                              const PointType& point) const ->
    typename DerivativeCalculatorType::OutputType
{
  // Central differences at the pixel nearest to the point.
  const ImageType* input = this->m_ImageArray[image];
  ContinuousIndex<double, ImageDimension> continuousIndex;
  input->TransformPhysicalPointToContinuousIndex(point, continuousIndex);
  IndexType index;
  // Outside the buffer the gradient is zero, so the sample adds nothing to this image's derivative
  // although its stored value still enters the entropy.
  if (!univariate_entropy_detail::RoundInsideRegion(continuousIndex, input->GetBufferedRegion(),
                                                    index))
  {
    typename DerivativeCalculatorType::OutputType zero;
    zero.Fill(0.0);
    return zero;
  }
  return m_DerivativeCalculator[image]->EvaluateAtIndex(index);
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::ComputeParzenSums(const Array<double>& values,
                                                                  const KernelFunctionType& kernel,
                                                                  std::vector<double>& sums) const
{
  const unsigned int images = this->m_NumberOfImages;
  for (unsigned int j = 0; j < images; ++j)
  {
    double sum = 0.0;
    for (unsigned int k = 0; k < images; ++k)
    {
      // The term k = j adds K(0), about 0.399, so with finite values each sum stays above zero and
      // the later logarithm and division are defined. The double loop costs N * N kernel
      // evaluations per sample.
      sum += kernel.Evaluate((values[j] - values[k]) / m_ImageStandardDeviation);
    }
    sums[j] = sum;
  }
}

template <typename TImage>
double UnivariateEntropyMultiImageMetric<TImage>::SampleEntropyTerm(const Array<double>& values,
                                                                    ThreadIdType threadId) const
{
  std::vector<double>& sums = m_ThreadScratch[threadId].parzenSums;
  // The sums stay in the thread's scratch after the return, and GetThreadedValueAndDerivative
  // reads them from there.
  ComputeParzenSums(values, *m_KernelFunction[threadId], sums);
  const double images = this->m_NumberOfImages;
  double term = 0.0;
  for (const double sum : sums)
  {
    // For two images with values 1.0 and 1.4 and a width of 0.4, each sum is 0.399 + 0.242 = 0.641
    // and each logarithm is log(0.320) = -1.138. Equal values give log(0.399) = -0.919, which
    // after the change of sign is the lower cost.
    term += std::log(sum / images);
  }
  return term;
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::CopyParametersToTransforms(
    const ParametersType& parameters) const
{
  if (m_KernelFunction.empty())
  {
    multiImageExceptionMacro(<< "Initialize the metric before evaluating it");
  }
  const unsigned int count = this->m_NumberOfParameters;
  // The vector holds one block of parameters after another, in image order. With 3 images of 12
  // parameters it needs 36 entries, and those of image 2 start at 24.
  if (parameters.Size() != static_cast<SizeValueType>(count) * this->m_NumberOfImages)
  {
    multiImageExceptionMacro(<< "Parameters have " << parameters.Size() << " entries, expected "
                             << count * this->m_NumberOfImages);
  }
  for (unsigned int i = 0; i < this->m_NumberOfImages; ++i)
  {
    Array<double>& slice = m_TransformParametersArray[i];
    std::copy_n(parameters.data_block() + static_cast<std::size_t>(i) * count, count,
                slice.data_block());
    this->m_TransformArray[i]->SetParameters(slice);
  }
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::BeforeGetThreadedValue(
    const ParametersType& parameters) const
{
  CheckStandardDeviation();
  CopyParametersToTransforms(parameters);
  m_ThreadsInPass = NumberOfThreadsInUse();
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::GetThreadedValue(ThreadIdType threadId) const
{
  const SizeValueType samples = this->m_Sample.size();
  double sum = 0.0;
  for (SizeValueType i = threadId; i < samples; i += m_ThreadsInPass)
  {
    SpatialSample& sample = this->m_Sample[i];
    for (unsigned int j = 0; j < this->m_NumberOfImages; ++j)
    {
      const PointType mapped = this->m_TransformArray[j]->TransformPoint(sample.FixedImagePoint);
      // Outside its buffer an image keeps the value it had.
      if (this->m_InterpolatorArray[j]->IsInsideBuffer(mapped))
      {
        // Overwrites the stored value in place, so the samples follow the transforms while their
        // fixed points stay. Keeping the former value outside the buffer leaves the number of
        // intensities at N, which the normalization relies on.
        sample.imageValueArray[j] = this->m_InterpolatorArray[j]->Evaluate(mapped);
      }
    }
    sum += SampleEntropyTerm(sample.imageValueArray, threadId);
  }
  // Stores the plain sum of logarithms, whose sign is changed in AfterGetThreadedValue.
  // GetThreadedValueAndDerivative stores its sum already negated in the same slots, so each pass
  // must be paired with its own closing method.
  m_value[threadId] = sum;
}

template <typename TImage>
auto UnivariateEntropyMultiImageMetric<TImage>::AfterGetThreadedValue() const -> MeasureType
{
  double sum = 0.0;
  // Stops at the threads of this pass, as the slots beyond may hold results from an earlier one.
  for (ThreadIdType t = 0; t < m_ThreadsInPass; ++t)
  {
    sum += m_value[t];
  }
  const double count = static_cast<double>(this->m_Sample.size() * this->m_NumberOfImages);
  return sum / -count;
}

template <typename TImage>
auto UnivariateEntropyMultiImageMetric<TImage>::GetValue(const ParametersType& parameters) const
    -> MeasureType
{
  BeforeGetThreadedValue(parameters);
  this->ExecuteThreadedPass(ThreaderCallbackGetValue, m_ThreadsInPass);
  return AfterGetThreadedValue();
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::GetDerivative(const ParametersType& parameters,
                                                              DerivativeType& derivative) const
{
  MeasureType value;
  // Runs the complete evaluation and drops the value, so this call also replaces the sample
  // points.
  GetValueAndDerivative(parameters, value, derivative);
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::GetValueAndDerivative(
    const ParametersType& parameters, MeasureType& value, DerivativeType& derivative) const
{
  // Because new points are drawn here, two calls with equal parameters generally give different
  // results. A following GetValue works on the points drawn by this call.
  BeforeGetThreadedValueAndDerivative(parameters);
  this->ExecuteThreadedPass(ThreaderCallbackGetValueAndDerivative, m_ThreadsInPass);
  AfterGetThreadedValueAndDerivative(value, derivative);
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::BeforeGetThreadedValueAndDerivative(
    const ParametersType& parameters) const
{
  CheckStandardDeviation();
  CopyParametersToTransforms(parameters);
  // Must come after the parameters are copied, since drawing maps the points through the
  // transforms and stores the intensities that the pass then reads without interpolating again. It
  // also sets the thread count for that pass.
  SampleFixedImageDomain();
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::GetThreadedValueAndDerivative(
    ThreadIdType threadId) const
{
  const unsigned int images = this->m_NumberOfImages;
  std::vector<Array<double>>& derivatives = m_DerivativesArray[threadId];
  for (auto& derivative : derivatives)
  {
    derivative.Fill(0.0);
  }
  const KernelFunctionType& kernel = *m_KernelFunction[threadId];
  // Only a reference, refilled for each sample by SampleEntropyTerm, which therefore has to be
  // called before the weights are computed.
  const std::vector<double>& sums = m_ThreadScratch[threadId].parzenSums;
  const double sigma = m_ImageStandardDeviation;
  const SizeValueType samples = this->m_Sample.size();

  double value = 0.0;
  for (SizeValueType i = threadId; i < samples; i += m_ThreadsInPass)
  {
    const SpatialSample& sample = this->m_Sample[i];
    const Array<double>& v = sample.imageValueArray;
    value -= SampleEntropyTerm(v, threadId);
    for (unsigned int l = 0; l < images; ++l)
    {
      // The weight is the derivative of the sample's cost with respect to v[l], before division by
      // S N. The intensity v[l] enters its own sum W_l and, through one term, every other W_j,
      // hence the two reciprocals. For the values 1.4 and 1.0 with width 0.4, the weights are
      // about 1.89 and -1.89, so descent pulls the two intensities together.
      double weight = 0.0;
      for (unsigned int j = 0; j < images; ++j)
      {
        const double difference = v[l] - v[j];
        weight +=
            (1.0 / sums[l] + 1.0 / sums[j]) * kernel.Evaluate(difference / sigma) * difference;
      }
      // One sigma comes from the kernel's argument and the other from the derivative of the
      // Gaussian, K'(u) = -u K(u).
      weight /= sigma * sigma;
      UpdateSingleImageParameters(derivatives[l], sample, weight, l, threadId);
    }
  }
  m_value[threadId] = value;
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::UpdateSingleImageParameters(
    Array<double>& inputDerivative, const SpatialSample& sample, double weight,
    unsigned int imageNumber, ThreadIdType threadId) const
{
  const auto* transform = this->m_TransformArray[imageNumber].GetPointer();
  const PointType mapped = transform->TransformPoint(sample.FixedImagePoint);
  const auto gradient = ImageGradient(imageNumber, mapped);
  ThreadScratch& scratch = m_ThreadScratch[threadId];

  if (!this->m_UserBsplineDefined)
  {
    // The Jacobian is taken at the fixed point: it is the change of the
    // mapped point with the parameters.
    JacobianType& jacobian = scratch.jacobian;
    transform->ComputeJacobianWithRespectToParameters(sample.FixedImagePoint, jacobian);
    const unsigned int parameters = this->m_NumberOfParameters;
    for (unsigned int k = 0; k < parameters; ++k)
    {
      double change = 0.0;
      for (unsigned int d = 0; d < ImageDimension; ++d)
      {
        // Chain rule: the change of the intensity with parameter k is the image gradient times the
        // movement of the mapped point.
        change += jacobian(d, k) * gradient[d];
      }
      inputDerivative[k] += weight * change;
    }
    return;
  }

  const BSplineTransformType* bspline = this->m_BSplineTransformArray[imageNumber];
  // Returns only the coefficients whose support covers the point, for example 64 for a cubic
  // spline in three dimensions, which avoids a loop over all parameters.
  bspline->ComputeJacobianFromBSplineWeightsWithRespectToPosition(
      sample.FixedImagePoint, scratch.bsplineWeights, scratch.bsplineIndexes);
  for (int m = 0; m < numberOfWeights; ++m)
  {
    const double w = scratch.bsplineWeights[m];
    const SizeValueType coefficient = scratch.bsplineIndexes[m];
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      // The parameters hold all coefficients of the first axis, then those of the second and the
      // third. With 1000 per axis, coefficient 17 updates entries 17, 1017 and 2017, with the same
      // spline weight for each axis.
      inputDerivative[d * m_NumberOfParametersPerdimension + coefficient] +=
          w * gradient[d] * weight;
    }
  }
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::AfterGetThreadedValueAndDerivative(
    MeasureType& value, DerivativeType& derivative) const
{
  const unsigned int images = this->m_NumberOfImages;
  const unsigned int parameters = this->m_NumberOfParameters;
  derivative.SetSize(static_cast<SizeValueType>(images) * parameters);
  derivative.Fill(0.0);
  value = 0.0;
  // Adding up in thread order keeps the floating-point rounding the same from run to run at a
  // given thread count.
  for (ThreadIdType t = 0; t < m_ThreadsInPass; ++t)
  {
    value += m_value[t];
    for (unsigned int i = 0; i < images; ++i)
    {
      const Array<double>& partial = m_DerivativesArray[t][i];
      double* target = derivative.data_block() + static_cast<std::size_t>(i) * parameters;
      for (unsigned int k = 0; k < parameters; ++k)
      {
        target[k] += partial[k];
      }
    }
  }

  const double count = static_cast<double>(this->m_Sample.size() * images);
  value /= count;
  derivative /= count;

  if (this->m_UserBsplineDefined && m_BSplineRegularizationFlag)
  {
    SmoothBSplineDerivative(derivative);
  }
  // Done last, so that the returned entries of each parameter sum to zero over the images, up to
  // rounding, whether or not smoothing took place.
  RemoveMeanOverImages(derivative);
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::RemoveMeanOverImages(
    DerivativeType& derivative) const
{
  const unsigned int images = this->m_NumberOfImages;
  const unsigned int parameters = this->m_NumberOfParameters;
  for (unsigned int k = 0; k < parameters; ++k)
  {
    double mean = 0.0;
    for (unsigned int i = 0; i < images; ++i)
    {
      mean += derivative[i * parameters + k];
    }
    // Derivatives of 4, 1 and 1 for one parameter have the mean 2 and become 2, -1 and -1.
    mean /= images;
    for (unsigned int i = 0; i < images; ++i)
    {
      derivative[i * parameters + k] -= mean;
    }
  }
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::SmoothBSplineDerivative(
    DerivativeType& derivative) const
{
  using BlockImageType = Image<double, ImageDimension>;
  using FilterType = DiscreteGaussianImageFilter<BlockImageType, BlockImageType>;

  // The grid of the first transform serves for all images. The smoothing works on an image with
  // this geometry, so that neighbouring coefficients are neighbouring pixels.
  const BSplineTransformType* bspline = this->m_BSplineTransformArray[0];
  const auto* coefficients = bspline->GetCoefficientImages()[0].GetPointer();
  auto block = BlockImageType::New();
  block->SetRegions(bspline->GetGridRegion());
  block->SetOrigin(coefficients->GetOrigin());
  block->SetSpacing(coefficients->GetSpacing());
  block->SetDirection(coefficients->GetDirection());
  block->Allocate();

  auto filter = FilterType::New();
  filter->SetInput(block);
  filter->SetUseImageSpacing(true);
  // The width is passed as a variance in squared physical units, not as a standard deviation: 5.0
  // corresponds to a deviation of about 2.24.
  filter->SetVariance(m_GaussianFilterKernelWidth);
  filter->Update();

  const SizeValueType blockSize = m_NumberOfParametersPerdimension;
  const unsigned int blocks = ImageDimension * this->m_NumberOfImages;
  // Each axis of each image is smoothed separately, which makes 30 blocks for 10 images. All of
  // them go through the same input image and filter.
  for (unsigned int b = 0; b < blocks; ++b)
  {
    double* entries = derivative.data_block() + b * blockSize;
    SizeValueType k = 0;
    ImageRegionIterator<BlockImageType> in(block, block->GetBufferedRegion());
    for (in.GoToBegin(); !in.IsAtEnd() && k < blockSize; ++in, ++k)
    {
      in.Set(entries[k]);
    }
    // Writing pixels through an iterator does not change the image's modification time. Without
    // this call Update would see nothing new and return the result of the previous block.
    filter->Modified();
    filter->Update();
    k = 0;
    ImageRegionConstIterator<BlockImageType> out(filter->GetOutput(),
                                                 filter->GetOutput()->GetBufferedRegion());
    for (out.GoToBegin(); !out.IsAtEnd() && k < blockSize; ++out, ++k)
    {
      // Writes the smoothed values back over the same entries, which were already copied into the
      // block.
      entries[k] = out.Get();
    }
  }
}

template <typename TImage>
ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
UnivariateEntropyMultiImageMetric<TImage>::ThreaderCallbackGetValue(void* arg)
{
  // The threader needs a static function, so the metric arrives through the argument as a base
  // class reference. The downcast is valid because this callback is passed on only by this class's
  // own GetValue.
  return Superclass::RunWorkUnit(arg, [](const Superclass& metric, ThreadIdType threadId)
                                 { static_cast<const Self&>(metric).GetThreadedValue(threadId); });
}

template <typename TImage>
ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
UnivariateEntropyMultiImageMetric<TImage>::ThreaderCallbackGetValueAndDerivative(void* arg)
{
  return Superclass::RunWorkUnit(
      arg, [](const Superclass& metric, ThreadIdType threadId)
      { static_cast<const Self&>(metric).GetThreadedValueAndDerivative(threadId); });
}

template <typename TImage>
ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
UnivariateEntropyMultiImageMetric<TImage>::ThreaderCallbackSampleFixedImageDomain(void* arg)
{
  return Superclass::RunWorkUnit(
      arg, [](const Superclass& metric, ThreadIdType threadId)
      { static_cast<const Self&>(metric).ThreadedSampleFixedImageDomain(threadId); });
}

template <typename TImage>
void UnivariateEntropyMultiImageMetric<TImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NumberOfSpatialSamples: " << this->m_NumberOfSpatialSamples << std::endl;
  os << indent << "ImageStandardDeviation: " << m_ImageStandardDeviation << std::endl;
}
} // namespace itk
