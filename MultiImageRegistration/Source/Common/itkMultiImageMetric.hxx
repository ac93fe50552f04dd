/*
 * Holds the per-image arrays of a group-wise metric, validates them and runs threaded passes over
 * the samples. The arrays are sized by SetNumberOfImages, filled through the indexed setters and
 * then checked by Initialize, which also connects the interpolators and sizes the sample
 * container. ExecuteThreadedPass carries the evaluations: it starts one work unit per thread and
 * brings a thread's exception back to the caller. The cost itself is left to derived classes.
 */
#pragma once

#include "itkMultiImageExceptionMacro.h"
#include "itkMultiImageMetric.h"

#include <itkEventObject.h>

#include <algorithm>

namespace itk
{
template <typename TImage> MultiImageMetric<TImage>::MultiImageMetric()
{
  m_Threader = MultiThreaderBase::New();
  // The clamp keeps the default inside the range that SetNumberOfThreads enforces, even if the
  // threader reports more.
  m_NumberOfThreads =
      std::clamp<unsigned int>(m_Threader->GetMaximumNumberOfThreads(), 1, MaximumNumberOfThreads);
}

// Must come before the indexed setters, which do not check i against the array size. Growing keeps
// the existing entries and adds null ones, shrinking drops those at the end, and a negative number
// counts as 0.
template <typename TImage> void MultiImageMetric<TImage>::SetNumberOfImages(int numberOfImages)
{
  const auto count = static_cast<std::size_t>(std::max(numberOfImages, 0));
  m_ImageArray.resize(count);
  m_InterpolatorArray.resize(count);
  m_TransformArray.resize(count);
  m_ImageMaskArray.resize(count);
  m_BSplineTransformArray.resize(count);
  m_NumberOfImages = static_cast<unsigned int>(count);
}

template <typename TImage>
void MultiImageMetric<TImage>::SetImageArray(int i, const ImageType* image)
{
  itkDebugMacro("setting ImageArray " << i << " to " << image);
  if (m_ImageArray[i] != image)
  {
    m_ImageArray[i] = image;
    this->Modified();
  }
}

template <typename TImage>
auto MultiImageMetric<TImage>::GetImageArray(int i) const -> const ImageType*
{
  itkDebugMacro("returning ImageArray address " << m_ImageArray[i].GetPointer());
  return m_ImageArray[i].GetPointer();
}

template <typename TImage>
void MultiImageMetric<TImage>::SetTransformArray(int i, TransformType* transform)
{
  if (m_TransformArray[i] != transform)
  {
    m_TransformArray[i] = transform;
    this->Modified();
  }
}

template <typename TImage>
auto MultiImageMetric<TImage>::GetTransformArray(int i) const -> TransformType*
{
  return m_TransformArray[i].GetPointer();
}

template <typename TImage>
void MultiImageMetric<TImage>::SetInterpolatorArray(int i, InterpolatorType* interpolator)
{
  if (m_InterpolatorArray[i] != interpolator)
  {
    m_InterpolatorArray[i] = interpolator;
    this->Modified();
  }
}

template <typename TImage>
auto MultiImageMetric<TImage>::GetInterpolatorArray(int i) const -> InterpolatorType*
{
  return m_InterpolatorArray[i].GetPointer();
}

template <typename TImage>
void MultiImageMetric<TImage>::SetImageMaskArray(int i, ImageMaskType* mask)
{
  if (m_ImageMaskArray[i] != mask)
  {
    m_ImageMaskArray[i] = mask;
    this->Modified();
  }
}

template <typename TImage>
auto MultiImageMetric<TImage>::GetImageMaskArray(int i) const -> ImageMaskType*
{
  return m_ImageMaskArray[i].GetPointer();
}

template <typename TImage>
void MultiImageMetric<TImage>::SetBSplineTransformArray(int i, BSplineTransformType* transform)
{
  if (m_BSplineTransformArray[i] != transform)
  {
    m_BSplineTransformArray[i] = transform;
    this->Modified();
  }
}

template <typename TImage>
auto MultiImageMetric<TImage>::GetBSplineTransformArray(int i) const -> BSplineTransformType*
{
  return m_BSplineTransformArray[i].GetPointer();
}

// Length of the concatenated parameter vector, on the condition that all transforms have as many
// parameters as transform 0: four transforms of 12 parameters give 48. It is 0 while transform 0
// is not set.
template <typename TImage> unsigned int MultiImageMetric<TImage>::GetNumberOfParameters() const
{
  if (m_TransformArray.empty() || m_TransformArray[0].IsNull())
  {
    return 0;
  }
  return m_TransformArray[0]->GetNumberOfParameters() * m_NumberOfImages;
}

// The checks run first because the later steps dereference image, interpolator and transform
// without testing them. The event comes last, so observers see a metric that is ready for
// evaluation.
template <typename TImage> void MultiImageMetric<TImage>::Initialize()
{
  m_Threader->SetNumberOfWorkUnits(m_NumberOfThreads);
  CheckArrays();
  CropFixedImageRegion();
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    // Each image needs an interpolator object of its own; one shared by two images would end up
    // reading only the later image.
    m_InterpolatorArray[i]->SetInputImage(m_ImageArray[i]);
  }
  // This is the count for one transform, while GetNumberOfParameters() returns the count for the
  // whole group.
  m_NumberOfParameters = m_TransformArray[0]->GetNumberOfParameters();

  m_Sample.resize(m_NumberOfSpatialSamples);
  for (auto& sample : m_Sample)
  {
    // Sized here so that threads can fill the values of their own samples without allocating.
    sample.imageValueArray.SetSize(m_NumberOfImages);
  }

  // The exact class name decides, so a transform reporting another name is handled as a general
  // one and its entry in the B-spline array is not checked.
  m_UserBsplineDefined =
      std::string(m_TransformArray[0]->GetNameOfClass()) == "BSplineDeformableTransform";
  if (m_UserBsplineDefined)
  {
    CheckBSplineTransforms();
  }
  this->InvokeEvent(InitializeEvent());
}

template <typename TImage> void MultiImageMetric<TImage>::CheckArrays() const
{
  // Image 0 carries the sampling grid: without it there is nothing to check against.
  if (m_NumberOfImages == 0)
  {
    multiImageExceptionMacro(<< "FixedImage is not present");
  }
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    if (m_TransformArray[i].IsNull())
    {
      multiImageExceptionMacro(<< "Transform is not present");
    }
    if (m_InterpolatorArray[i].IsNull())
    {
      multiImageExceptionMacro(<< "Interpolator is not present");
    }
    if (m_ImageArray[i].IsNull())
    {
      multiImageExceptionMacro(<< "FixedImage is not present");
    }
  }
}

// Cuts the region in place, so a repeated Initialize starts from the region already cropped and
// cannot widen it; set the region again for that. On one axis, a region from 10 to 109 against a
// buffer from 0 to 63 becomes start 10, size 54.
template <typename TImage> void MultiImageMetric<TImage>::CropFixedImageRegion()
{
  // A region that was never set has no pixels and ends here, with a message of its own.
  if (m_FixedImageRegion.GetNumberOfPixels() == 0)
  {
    multiImageExceptionMacro(<< "FixedImageRegion is empty");
  }
  if (!m_FixedImageRegion.Crop(m_ImageArray[0]->GetBufferedRegion()))
  {
    multiImageExceptionMacro(
        << "FixedImageRegion does not overlap the fixed image buffered region");
  }
}

// Both arrays must hold the very same objects: with two separate transforms, parameters set
// through one array would not show in the other.
template <typename TImage> void MultiImageMetric<TImage>::CheckBSplineTransforms() const
{
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    if (m_BSplineTransformArray[i].IsNull())
    {
      multiImageExceptionMacro(<< "Bspline Transform Array not initialized");
    }
    if (m_BSplineTransformArray[i].GetPointer() != m_TransformArray[i].GetPointer())
    {
      multiImageExceptionMacro(
          << "Bsplines and transform arrays should have the pointers to the same transform");
    }
  }
}

// The three steps called here are not virtual, so this body runs the empty ones of this class and
// returns 0. A derived class supplies a real cost by overriding GetValue.
template <typename TImage>
auto MultiImageMetric<TImage>::GetValue(const ParametersType& parameters) const -> MeasureType
{
  BeforeGetThreadedValue(parameters);
  ExecuteThreadedPass(ThreaderCallback, m_NumberOfThreads);
  AfterGetThreadedValue();
  return 0.0;
}

// Static because the threader takes a plain function pointer; the metric is reached through the
// user data that RunWorkUnit unpacks.
template <typename TImage>
ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION MultiImageMetric<TImage>::ThreaderCallback(void* arg)
{
  return RunWorkUnit(arg, [](const Self& metric, ThreadIdType threadId)
                     { metric.GetThreadedValue(threadId); });
}

template <typename TImage>
void MultiImageMetric<TImage>::ExecuteThreadedPass(ThreadFunctionType entry,
                                                   ThreadIdType numberOfThreads) const
{
  m_Threader->SetNumberOfWorkUnits(numberOfThreads);
  // The threader may limit the number it is given. Samples are dealt out by thread number, so with
  // 8 threads expected and only 4 run, half of the samples would be left out.
  if (m_Threader->GetNumberOfWorkUnits() != numberOfThreads)
  {
    multiImageExceptionMacro(<< "The threader cannot run " << numberOfThreads << " work units");
  }
  // One slot per thread, allocated before the threads start, lets each store its failure without a
  // lock. It also clears the failures of the previous pass.
  m_ThreadFailures.assign(numberOfThreads, nullptr);
  // May live on the stack because SingleMethodExecute returns only after all work units have
  // ended.
  ThreadStruct threadStruct;
  threadStruct.Metric = this;
  m_Threader->SetSingleMethod(entry, &threadStruct);
  m_Threader->SingleMethodExecute();
  // If several threads failed, the one with the lowest number is reported, which need not be the
  // earliest in time; the others are dropped.
  for (const auto& failure : m_ThreadFailures)
  {
    if (failure)
    {
      std::rethrow_exception(failure);
    }
  }
}

template <typename TImage>
void MultiImageMetric<TImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  for (unsigned int i = 0; i < m_NumberOfImages; ++i)
  {
    os << indent << "Image: " << i << " " << m_ImageArray[i].GetPointer() << std::endl;
    os << indent << "Transform:    " << i << " " << m_TransformArray[i].GetPointer() << std::endl;
    os << indent << "Interpolator: " << i << " " << m_InterpolatorArray[i].GetPointer()
       << std::endl;
    os << indent << "Image Mask: " << i << " " << m_ImageMaskArray[i].GetPointer() << std::endl;
  }
  os << indent << "FixedImageRegion: " << m_FixedImageRegion << std::endl;
  os << indent << "Number of Pixels Counted: " << m_NumberOfPixelsCounted << std::endl;
}
} // namespace itk
