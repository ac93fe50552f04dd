/*
 * Drives a metric and an optimizer through the levels of a set of image pyramids.
 * StartRegistration first has PreparePyramids check the inputs and compute a sampling region per
 * level; then, for each level, Initialize connects metric and optimizer, the optimizer runs, and
 * its result is split into the transforms. The start parameters of the next level carry the result
 * from one level to the following one. Images, transforms, interpolators, pyramids and masks share
 * one index, and parameter vectors are concatenated in that order.
 */
#pragma once

#include "itkClampedConversion.h"
#include "itkMultiImageExceptionMacro.h"
#include "itkMultiResolutionMultiImageRegistrationMethod.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace itk
{
template <typename TImage>
MultiResolutionMultiImageRegistrationMethod<TImage>::MultiResolutionMultiImageRegistrationMethod()
{
  // A single zero is only a placeholder: the vector must get its full length, through
  // SetTransformParametersLength or a whole-vector setter, before StartRegistration accepts it.
  m_InitialTransformParameters = ParametersType(1);
  m_InitialTransformParameters.Fill(0.0);
  m_InitialTransformParametersOfNextLevel = m_InitialTransformParameters;
  m_LastTransformParameters = m_InitialTransformParameters;
}

// Call this before the indexed setters, which use i unchecked. Entries that stay in range are kept
// and new ones are null; a negative number counts as 0.
template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::SetNumberOfImages(int numberOfImages)
{
  const auto count = static_cast<std::size_t>(std::max(numberOfImages, 0));
  m_TransformArray.resize(count);
  m_InterpolatorArray.resize(count);
  m_ImagePyramidArray.resize(count);
  m_ImageMaskArray.resize(count);
  m_NumberOfImages = static_cast<int>(count);
}

template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::SetTransformArray(
    int i, TransformType* transform)
{
  if (m_TransformArray[i] != transform)
  {
    m_TransformArray[i] = transform;
    this->Modified();
  }
}

template <typename TImage>
auto MultiResolutionMultiImageRegistrationMethod<TImage>::GetTransformArray(int i) const
    -> TransformType*
{
  return m_TransformArray[i].GetPointer();
}

template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::SetInterpolatorArray(
    int i, InterpolatorType* interpolator)
{
  if (m_InterpolatorArray[i] != interpolator)
  {
    m_InterpolatorArray[i] = interpolator;
    this->Modified();
  }
}

template <typename TImage>
auto MultiResolutionMultiImageRegistrationMethod<TImage>::GetInterpolatorArray(int i) const
    -> InterpolatorType*
{
  return m_InterpolatorArray[i].GetPointer();
}

template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::SetImagePyramidArray(
    int i, ImagePyramidType* pyramid)
{
  if (m_ImagePyramidArray[i] != pyramid)
  {
    m_ImagePyramidArray[i] = pyramid;
    this->Modified();
  }
}

template <typename TImage>
auto MultiResolutionMultiImageRegistrationMethod<TImage>::GetImagePyramidArray(int i) const
    -> ImagePyramidType*
{
  return m_ImagePyramidArray[i].GetPointer();
}

template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::SetImageMaskArray(int i,
                                                                            ImageMaskType* mask)
{
  if (m_ImageMaskArray[i] != mask)
  {
    m_ImageMaskArray[i] = mask;
    this->Modified();
  }
}

template <typename TImage>
auto MultiResolutionMultiImageRegistrationMethod<TImage>::GetImageMaskArray(int i) const
    -> ImageMaskType*
{
  return m_ImageMaskArray[i].GetPointer();
}

// The length is that of the whole group, for example 36 for three images with 12 parameters each.
// No values are filled in here, so set the initial parameters of every image afterwards.
template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::SetTransformParametersLength(int length)
{
  const auto size = static_cast<SizeValueType>(std::max(length, 0));
  m_InitialTransformParameters.SetSize(size);
  m_InitialTransformParametersOfNextLevel.SetSize(size);
  m_LastTransformParameters.SetSize(size);
  this->Modified();
}

template <typename TImage>
int MultiResolutionMultiImageRegistrationMethod<TImage>::GetTransformParametersLength() const
{
  return static_cast<int>(m_InitialTransformParameters.Size());
}

// Writes one image's parameters into the concatenated vector. The offset is i times the length of
// source, so every image must pass the same number of parameters: with 12 each, image 2 fills
// entries 24 to 35 and target needs at least 36.
template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::CopySlice(const ParametersType& source,
                                                                    int i,
                                                                    ParametersType& target) const
{
  const SizeValueType count = source.Size();
  // A negative i is raised to 0 before the unsigned conversion, where it would wrap to a huge
  // offset; the test below still rejects it.
  const SizeValueType first = static_cast<SizeValueType>(std::max(i, 0)) * count;
  if (i < 0 || first + count > target.Size())
  {
    multiImageExceptionMacro(<< "Parameters of image " << i << " do not fit the " << target.Size()
                             << " concatenated parameters");
  }
  std::copy_n(source.data_block(), count, target.data_block() + first);
}

template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::SetInitialTransformParameters(
    int i, const ParametersType& parameters)
{
  CopySlice(parameters, i, m_InitialTransformParameters);
  this->Modified();
}

template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::SetInitialTransformParameters(
    const ParametersType& parameters)
{
  m_InitialTransformParameters = parameters;
  this->Modified();
}

// The argument order is the reverse of the indexed SetInitialTransformParameters.
// StartRegistration overwrites this vector with the initial parameters, so a value set before it
// is lost; one set by an IterationEvent observer is used by the level about to start.
template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::SetInitialTransformParametersOfNextLevel(
    const ParametersType& parameters, int i)
{
  CopySlice(parameters, i, m_InitialTransformParametersOfNextLevel);
  this->Modified();
}

template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::SetInitialTransformParametersOfNextLevel(
    const ParametersType& parameters)
{
  m_InitialTransformParametersOfNextLevel = parameters;
  this->Modified();
}

// Repeated for every level, since observers of IterationEvent can exchange these objects after
// PreparePyramids has checked them.
template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::CheckTransformsAndInterpolators() const
{
  for (int i = 0; i < m_NumberOfImages; ++i)
  {
    if (m_TransformArray[i].IsNull())
    {
      multiImageExceptionMacro(<< "Transform " << i << " is not present");
    }
    if (m_InterpolatorArray[i].IsNull())
    {
      multiImageExceptionMacro(<< "Interpolator " << i << " is not present");
    }
  }
}

template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::PreparePyramids()
{
  for (int i = 0; i < m_NumberOfImages; ++i)
  {
    if (m_TransformArray[i].IsNull())
    {
      multiImageExceptionMacro(<< "Transform " << i << " is not present");
    }
    if (m_InterpolatorArray[i].IsNull())
    {
      multiImageExceptionMacro(<< "Interpolator " << i << " is not present");
    }
    if (m_ImagePyramidArray[i].IsNull())
    {
      multiImageExceptionMacro(<< "Image pyramid " << i << "is not present");
    }
  }
  // With no images the loop above checks nothing, so this test protects the accesses to element 0
  // below.
  if (m_NumberOfImages == 0)
  {
    multiImageExceptionMacro(<< "Image pyramid 0is not present");
  }

  // Pyramid 0 alone supplies the level count and the shrink factors, because the sampling region
  // lies on the grid of image 0.
  const ImagePyramidType* pyramid = m_ImagePyramidArray[0];
  const unsigned long levels = pyramid->GetNumberOfLevels();
  // Also keeps the first level, computed in StartRegistration as an unsigned difference, from
  // wrapping below zero.
  if (levels < m_NumberOfLevels)
  {
    multiImageExceptionMacro(
        << "Image Pyramid does not have sufficient levels, increase the number of "
           "levels of the pyramid filter");
  }

  m_InitialTransformParametersOfNextLevel = m_InitialTransformParameters;
  // The cast makes the product use the wider type. Three images with 12 parameters each need
  // exactly 36 initial values.
  const SizeValueType expected =
      static_cast<SizeValueType>(m_TransformArray[0]->GetNumberOfParameters()) * m_NumberOfImages;
  if (m_InitialTransformParametersOfNextLevel.Size() != expected)
  {
    multiImageExceptionMacro(<< "Size mismatch between initial parameter and transform");
  }

  const auto& schedule = pyramid->GetSchedule();
  // Every pyramid level gets a region, including coarse ones that are not run, so the vector can
  // be indexed by the pyramid's own level number.
  m_FixedImageRegionPyramid.assign(levels, RegionType());
  for (unsigned long level = 0; level < levels; ++level)
  {
    typename RegionType::SizeType size;
    typename RegionType::IndexType start;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      // The start is rounded up and the size down, which keeps the shrunk region within the full
      // one. Start 5 and size 100 with factor 8 give ceil(0.625) = 1 and floor(12.5) = 12.
      const float factor = static_cast<float>(schedule[level][d]);
      const float shrunkSize =
          std::floor(static_cast<float>(m_FixedImageRegion.GetSize(d)) / factor);
      const float shrunkStart =
          std::ceil(static_cast<float>(m_FixedImageRegion.GetIndex(d)) / factor);
      // A region thinner than the factor would shrink to nothing, such as size 3 with factor 8,
      // and the metric rejects an empty region; hence at least one pixel.
      size[d] = std::max<SizeValueType>(ClampedTruncation<SizeValueType>(shrunkSize), 1);
      start[d] = ClampedTruncation<IndexValueType>(shrunkStart);
    }
    m_FixedImageRegionPyramid[level] = RegionType(start, size);
  }
}

template <typename TImage> void MultiResolutionMultiImageRegistrationMethod<TImage>::Initialize()
{
  CheckTransformsAndInterpolators();
  if (m_Metric.IsNull())
  {
    multiImageExceptionMacro(<< "Metric is not present");
  }
  if (m_Optimizer.IsNull())
  {
    multiImageExceptionMacro(<< "Optimizer is not present");
  }

  // The metric's arrays must have their size before the indexed setters below write to them.
  m_Metric->SetNumberOfImages(m_NumberOfImages);
  for (int i = 0; i < m_NumberOfImages; ++i)
  {
    m_Metric->SetImageArray(i, m_ImagePyramidArray[i]->GetOutput(m_CurrentLevel));
    m_Metric->SetInterpolatorArray(i, m_InterpolatorArray[i]);
    m_Metric->SetTransformArray(i, m_TransformArray[i]);
    // A null mask is not passed on, so a mask the metric already holds for this image stays in
    // use.
    if (m_ImageMaskArray[i].IsNotNull())
    {
      m_Metric->SetImageMaskArray(i, m_ImageMaskArray[i]);
    }
  }
  m_Metric->SetFixedImageRegion(m_FixedImageRegionPyramid[m_CurrentLevel]);
  // Has to follow the setters above: it checks the arrays, crops the region to the level's image
  // and connects the interpolators to the images just set.
  m_Metric->Initialize();

  m_Optimizer->SetCostFunction(m_Metric);
  // Read after IterationEvent, so start parameters changed by an observer take effect in this
  // level.
  m_Optimizer->SetInitialPosition(m_InitialTransformParametersOfNextLevel);
}

template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::StartRegistration()
{
  PreparePyramids();
  const unsigned long levels = m_ImagePyramidArray[0]->GetNumberOfLevels();
  // Read once for all levels, so the transforms must keep their number of parameters while the
  // registration runs.
  const unsigned int parametersPerImage = m_TransformArray[0]->GetNumberOfParameters();

  // With 4 pyramid levels and 3 to run, the levels are 1, 2 and 3. The counter is a member so that
  // observers can ask for the current level; after a complete run it equals the number of pyramid
  // levels.
  for (m_CurrentLevel = levels - m_NumberOfLevels; m_CurrentLevel < levels; ++m_CurrentLevel)
  {
    // Lets observers of the event below read this level's region from the metric. Initialize sets
    // the same region again, so a change they make to it does not last. A missing metric is passed
    // over here and reported by Initialize.
    if (m_Metric.IsNotNull())
    {
      m_Metric->SetFixedImageRegion(m_FixedImageRegionPyramid[m_CurrentLevel]);
    }
    this->InvokeEvent(IterationEvent());

    try
    {
      Initialize();
    }
    catch (ExceptionObject&)
    {
      // A level that could not be set up has no result, which a single zero marks in place of a
      // full-length vector.
      m_LastTransformParameters = ParametersType(1);
      m_LastTransformParameters.Fill(0.0);
      throw;
    }

    std::cout << "Level: " << m_CurrentLevel << std::endl;

    try
    {
      m_Optimizer->StartOptimization();
    }
    catch (ExceptionObject&)
    {
      // Keeps the point the optimizer had reached for the caller to read; the transforms are not
      // updated from it here.
      m_LastTransformParameters = m_Optimizer->GetCurrentPosition();
      throw;
    }
    m_Metric->Finalize();

    m_LastTransformParameters = m_Optimizer->GetCurrentPosition();
    // The check gets the start actually used, including changes by an observer. On rejection the
    // start replaces the result, so the transforms and the next level both continue from it.
    if (m_LevelCheck &&
        !m_LevelCheck(m_InitialTransformParametersOfNextLevel, m_LastTransformParameters))
    {
      m_LastTransformParameters = m_InitialTransformParametersOfNextLevel;
    }
    // Runs for a rejected level too, so the transforms always end a level with the parameters that
    // were kept. With 12 parameters per image, image 2 receives entries 24 to 35.
    for (int i = 0; i < m_NumberOfImages; ++i)
    {
      ParametersType slice(parametersPerImage);
      std::copy_n(m_LastTransformParameters.data_block() +
                      static_cast<std::size_t>(i) * parametersPerImage,
                  parametersPerImage, slice.data_block());
      // The slice is gone after this pass of the loop, so the transform has to take a copy of the
      // values and not keep a reference to them.
      m_TransformArray[i]->SetParametersByValue(slice);
    }
    // After the finest level nothing is handed on, so this vector still holds the start of that
    // last level, next to its result in the last parameters.
    if (m_CurrentLevel + 1 < levels)
    {
      m_InitialTransformParametersOfNextLevel = m_LastTransformParameters;
    }
  }
}

template <typename TImage>
void MultiResolutionMultiImageRegistrationMethod<TImage>::PrintSelf(std::ostream& os,
                                                                    Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Metric: " << m_Metric.GetPointer() << std::endl;
  os << indent << "Optimizer: " << m_Optimizer.GetPointer() << std::endl;
  for (int i = 0; i < m_NumberOfImages; ++i)
  {
    os << indent << "Transform: " << i << " " << m_TransformArray[i].GetPointer() << std::endl;
    os << indent << "Interpolator: " << i << " " << m_InterpolatorArray[i].GetPointer()
       << std::endl;
    os << indent << "FixedImagePyramid: " << i << " " << m_ImagePyramidArray[i].GetPointer()
       << std::endl;
  }
  os << indent << "NumberOfLevels: " << m_NumberOfLevels << std::endl;
  os << indent << "CurrentLevel: " << m_CurrentLevel << std::endl;
  os << indent << "InitialTransformParameters: " << m_InitialTransformParameters << std::endl;
  os << indent
     << "InitialTransformParametersOfNextLevel: " << m_InitialTransformParametersOfNextLevel
     << std::endl;
  os << indent << "LastTransformParameters: " << m_LastTransformParameters << std::endl;
  os << indent << "ImageRegion: " << m_FixedImageRegion << std::endl;
  // Prints nothing before the first StartRegistration. The regions shown are the computed ones;
  // the metric crops its own copy.
  for (std::size_t level = 0; level < m_FixedImageRegionPyramid.size(); ++level)
  {
    os << indent << "ImageRegion at level " << level << ": " << m_FixedImageRegionPyramid[level]
       << std::endl;
  }
}
} // namespace itk
