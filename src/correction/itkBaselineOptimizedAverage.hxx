/*
 * Averages baselines by alternating registration and averaging. BaselineOptimizedAverage calls
 * RegisterUntilSettled, which takes starting transforms from InitialRegistrations; each pass then
 * runs rigidRegistration on the baselines side by side, averages the resampled volumes with MeanOf
 * and measures the move with ChangeBetween. Transforms carry over from pass to pass, but
 * resampling starts from the original baselines, so interpolation blur does not pile up. If a
 * registration fails or the passes run out, MeanOf is applied to the unregistered baselines
 * instead.
 */
#pragma once

#include "itkBaselineOptimizedAverage.h"

#include "MERLOXFitHelper.h"
#include "VolumeTaskPool.h"
#include "WithoutAddresses.h"

#include <itkCastImageFilter.h>
#include <itkCenteredTransformInitializer.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkResampleImageFilter.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

namespace zentrel::baselineoptimized
{
// A new image with the reference's information and largest region, filled with 0.
template <typename TImage, typename TReference>
typename TImage::Pointer BlankImageLike(const TReference* reference)
{
  auto image = TImage::New();
  image->CopyInformation(reference);
  image->SetRegions(reference->GetLargestPossibleRegion());
  image->Allocate();
  image->FillBuffer(0);
  return image;
}

// A copy that belongs to no pipeline, so that no reader of it touches the original.
inline itk::AverageBaselineImageType::Pointer CopyOf(const itk::AverageBaselineImageType* image)
{
  auto copy = itk::AverageBaselineImageType::New();
  copy->CopyInformation(image);
  // Sizing the copy by the buffered region keeps both buffers equally long, which the block copy
  // below relies on.
  copy->SetBufferedRegion(image->GetBufferedRegion());
  copy->SetRequestedRegion(image->GetBufferedRegion());
  copy->Allocate();
  std::copy_n(image->GetBufferPointer(), image->GetBufferedRegion().GetNumberOfPixels(),
              copy->GetBufferPointer());
  return copy;
}

// Voxel-wise float sum of the images, in their order, times 1.0f / N, on the
// reference's grid (every image lies on it).
template <typename TImage>
itk::AverageBaselineImageType::Pointer MeanOf(const std::vector<typename TImage::Pointer>& images,
                                              const itk::AverageBaselineImageType* reference)
{
  auto mean = BlankImageLike<itk::AverageBaselineImageType>(reference);
  const auto region = mean->GetLargestPossibleRegion();
  for (const typename TImage::Pointer& image : images)
  {
    // Both iterators walk the same region in step, so voxels are paired by index and not by
    // physical position. Images on another grid would be mixed without regard to their geometry.
    itk::ImageRegionConstIterator<TImage> in(image, region);
    itk::ImageRegionIterator<itk::AverageBaselineImageType> sum(mean, region);
    for (; !sum.IsAtEnd(); ++in, ++sum)
      sum.Set(sum.Get() + static_cast<float>(in.Get()));
  }
  // An empty list would make the weight infinite and the voxels NaN; BaselineOptimizedAverage
  // rejects such a list before it gets here.
  const float weight = 1.0f / static_cast<float>(images.size());
  for (itk::ImageRegionIterator<itk::AverageBaselineImageType> v(mean, region); !v.IsAtEnd(); ++v)
    v.Set(v.Get() * weight);
  return mean;
}

struct Change
{
  // The square root of the mean squared difference, despite the name. It is therefore in intensity
  // units, and dividing it by meanIntensity gives a plain ratio.
  double meanSquarediff = 0.0;
  double meanIntensity = 0.0;
};

// How far the new average moved from the old one; the new values count
// truncated to integers, as they will be stored.
inline Change ChangeBetween(const itk::AverageBaselineImageType* next,
                            const itk::AverageBaselineImageType* old)
{
  const auto region = next->GetLargestPossibleRegion();
  itk::ImageRegionConstIterator<itk::AverageBaselineImageType> n(next, region);
  itk::ImageRegionConstIterator<itk::AverageBaselineImageType> o(old, region);
  double squares = 0.0;
  double intensity = 0.0;
  for (; !n.IsAtEnd(); ++n, ++o)
  {
    // Only the new value loses its fraction: a voxel that stays at 100.7 still counts a difference
    // of 0.7.
    const auto stored = static_cast<unsigned short>(n.Get());
    const float difference = static_cast<float>(stored) - o.Get();
    squares += static_cast<double>(difference) * difference;
    intensity += stored;
  }
  const double voxels = static_cast<double>(region.GetNumberOfPixels());
  // For example, new values 100.7 and 50.2 against old values 98 and 50 differ by 2 and 0 after
  // truncation. That gives sqrt(4 / 2) = 1.414 and a mean intensity of 75, so the stop test sees a
  // ratio of about 0.019.
  return {std::sqrt(squares / voxels), intensity / voxels};
}

// A registration of one baseline that threw: which one, and why.
struct BaselineFailure
{
  std::size_t baseline;
  std::string description;
};

// Each baseline's first transform: the identity moved from the average's
// centre of mass to the baseline's.
template <typename TBaselineImage>
std::vector<itk::struRigidRegResult>
InitialRegistrations(const std::vector<typename TBaselineImage::Pointer>& baselines,
                     const itk::AverageBaselineImageType* average)
{
  using TransformType = itk::struRigidRegResult::TransformType;
  using Initializer =
      itk::CenteredTransformInitializer<TransformType, itk::AverageBaselineImageType,
                                        TBaselineImage>;
  std::vector<itk::struRigidRegResult> registrations(baselines.size());
  for (std::size_t n = 0; n < baselines.size(); ++n)
  {
    auto transform = TransformType::New();
    transform->SetIdentity();
    auto initializer = Initializer::New();
    initializer->SetTransform(transform);
    initializer->SetFixedImage(average);
    initializer->SetMovingImage(baselines[n]);
    initializer->MomentsOn();
    try
    {
      // A volume whose voxels sum to 0 has no centre of mass, and ITK throws for it.
      initializer->InitializeTransform();
    }
    catch (const itk::ExceptionObject& error)
    {
      // BaselineFailure is not a toolkit exception; it travels up to the handler in
      // BaselineOptimizedAverage and carries the index along.
      throw BaselineFailure{n, zentrel::WithoutAddresses(error.GetDescription())};
    }
    // The metric of 0.0 holds until the first pass replaces the whole entry.
    registrations[n] = {0.0, transform};
  }
  return registrations;
}

// The passes, until they settle or MaxIterations + 1 of them have run; a
// registration that throws ends them with a BaselineFailure.
template <typename TBaselineImage>
void RegisterUntilSettled(const std::vector<typename TBaselineImage::Pointer>& baselines,
                          itk::AverageBaselineImageType::Pointer& average, int criteria,
                          float threshold, unsigned int MaxIterations,
                          itk::BaselineOptimizedOutcome& outcome)
{
  std::vector<itk::struRigidRegResult> allImageRegistrations =
      InitialRegistrations<TBaselineImage>(baselines, average);
  // Filled to full length before the tasks start, so that each task can assign its own slot
  // without the vector growing. The first pass replaces the blank images with resampled ones.
  std::vector<typename TBaselineImage::Pointer> temporaryDeformedImages;
  for (std::size_t n = 0; n < baselines.size(); ++n)
    temporaryDeformedImages.push_back(BlankImageLike<TBaselineImage>(average.GetPointer()));

  std::cout << "Baseline optimized averaging baseline ..." << std::endl;
  for (unsigned int iterationCount = 1;; ++iterationCount)
  {
    std::cout << " iteration: " << iterationCount << " of " << MaxIterations << "..." << std::endl;
    outcome.passes = iterationCount;
    // Within a pass every baseline is registered to the same average alone:
    // they run side by side, each on its own copy of the average.
    std::vector<std::string> failures(baselines.size());
    zentrel::volumetasks::RunInVolumeOrder(
        baselines.size(), 0,
        [&](std::size_t i, std::ostream& out, std::ostream&)
        {
          try
          {
            // Entry i is both input and target: the previous transform is the starting point, and
            // the entry is overwritten once the call returns. A task writes only to entries with
            // its own index, so the shared vectors need no lock.
            allImageRegistrations[i] = itk::rigidRegistration<itk::AverageBaselineImageType,
                                                              TBaselineImage, TBaselineImage>(
                CopyOf(average.GetPointer()), baselines[i], allImageRegistrations[i],
                temporaryDeformedImages[i]);
          }
          catch (const itk::ExceptionObject& error)
          {
            // The error is stored as text and raised again after the tasks are done, so this
            // exception does not leave the task.
            failures[i] = zentrel::WithoutAddresses(error.GetDescription());
            return;
          }
          out << "Current metric: " << i << " " << allImageRegistrations[i].m_MutualInformation
              << std::endl;
        });
    // Checked before averaging, because a failed baseline's slot still holds the image from before
    // this pass. If several fail, the lowest index is reported, whichever task ended first.
    for (std::size_t i = 0; i < failures.size(); ++i)
      if (!failures[i].empty())
        throw BaselineFailure{i, failures[i]};
    itk::AverageBaselineImageType::Pointer next =
        MeanOf<TBaselineImage>(temporaryDeformedImages, average.GetPointer());
    const Change change = ChangeBetween(next, average);
    std::cout << " meanSquarediff " << change.meanSquarediff << std::endl;
    std::cout << " meanIntensity " << change.meanIntensity << std::endl;
    // Replaced before the stop test, so a settled run returns the newest mean, not the one its
    // baselines were registered to. This also changes the caller's pointer, which is passed by
    // reference.
    average = next;

    if (criteria == itk::IntensityMeanSquareDiffBased)
    {
      // A mean intensity of 0 gives no number, which never passes.
      const double ratio = change.meanSquarediff / change.meanIntensity;
      outcome.lastChange = ratio;
      std::cout << "IntensityMeanSquareDiffBased: " << ratio << " < " << threshold << std::endl;
      if (ratio < threshold)
      {
        outcome.settled = true;
        return;
      }
    }
    // Tested after the pass and with a strict comparison: a limit of 15 allows 16 passes, and a
    // limit of 0 still allows one. Leaving here keeps settled false, which sends the caller to the
    // direct mean.
    if (iterationCount > MaxIterations)
      return;
  }
}
} // namespace zentrel::baselineoptimized

namespace itk
{
template <typename TBaselineImage>
BaselineOptimizedOutcome
BaselineOptimizedAverage(const std::vector<typename TBaselineImage::Pointer>& baselineContainer,
                         AverageBaselineImageType::Pointer& InitialAndReturnedAverageBaseline,
                         int OptimizationStopCriteria, float OptimiationStopThreshold,
                         unsigned int MaxIterations)
{
  // Checked before any work, since the steps below dereference the starting average and divide by
  // the number of baselines.
  if (baselineContainer.empty() || !InitialAndReturnedAverageBaseline)
  {
    throw ExceptionObject(__FILE__, __LINE__,
                          "Baseline optimized averaging needs baselines and a starting average",
                          ITK_LOCATION);
  }
  // The starting average's grid is the one every result lies on.
  const AverageBaselineImageType::Pointer grid = InitialAndReturnedAverageBaseline;
  BaselineOptimizedOutcome outcome;
  try
  {
    // Only a BaselineFailure leads to the fallback below. A toolkit exception from another step,
    // such as the averaging, goes on to the caller.
    zentrel::baselineoptimized::RegisterUntilSettled<TBaselineImage>(
        baselineContainer, InitialAndReturnedAverageBaseline, OptimizationStopCriteria,
        OptimiationStopThreshold, MaxIterations, outcome);
  }
  catch (const zentrel::baselineoptimized::BaselineFailure& failure)
  {
    // A registration that cannot run leaves the baselines as they are.
    outcome.failedBaseline = static_cast<int>(failure.baseline);
    outcome.failure = failure.description;
    std::cout << failure.description << std::endl;
  }
  if (outcome.settled)
  {
    std::cout << "DONE" << std::endl;
    return outcome;
  }
  // A failed registration is no failure to converge.
  if (outcome.failedBaseline < 0)
    std::cout << "Iterative registration seems not converging,doing direct averaging ..."
              << std::endl;
  // Discards whatever average the last completed pass left in the caller's pointer, so the
  // fallback does not depend on how far the passes got.
  InitialAndReturnedAverageBaseline =
      zentrel::baselineoptimized::MeanOf<TBaselineImage>(baselineContainer, grid.GetPointer());
  return outcome;
}

// Fits the moving image to the fixed one with MERLOXFitHelper, checks the kind of transform that
// comes back, and resamples through it. OutputBaselineImage is assigned only at the end, so an
// exception leaves the caller's earlier image in place.
template <typename TFixedImage, typename TMovingImage, typename TOutputImage>
struRigidRegResult rigidRegistration(typename TFixedImage::Pointer fixedImage,
                                     typename TMovingImage::Pointer movingImage,
                                     const struRigidRegResult& regResult,
                                     typename TOutputImage::Pointer& OutputBaselineImage)
{
  using RegistrationImageType = MERLOXFitHelper::FixedImageType;
  using TransformType = struRigidRegResult::TransformType;

  auto helper = MERLOXFitHelper::New();
  helper->SetObserveIterations(false);
  helper->SetNumberOfSamples(500000);
  helper->SetNumberOfHistogramBins(50);
  helper->SetNumberOfIterations({1500});
  helper->SetTranslationScale(1000);
  helper->SetReproportionScale(1);
  helper->SetSkewScale(1);
  helper->SetBackgroundFillValue(0);

  // The converted volumes serve the fit alone. The resampler below reads the original movingImage,
  // so the output voxels do not go through this conversion.
  auto fixedCast = CastImageFilter<TFixedImage, RegistrationImageType>::New();
  fixedCast->SetInput(fixedImage);
  fixedCast->Update();
  helper->SetFixedVolume(fixedCast->GetOutput());
  auto movingCast = CastImageFilter<TMovingImage, RegistrationImageType>::New();
  movingCast->SetInput(movingImage);
  movingCast->Update();
  helper->SetMovingVolume(movingCast->GetOutput());

  helper->SetMinimumStepLength({5e-05});
  helper->SetTransformType({"Rigid"});
  // From the second pass on, this is the transform the previous pass found, so the search resumes
  // from there.
  helper->SetCurrentGenericTransform(regResult.m_InternalTransform);
  helper->StartRegistration();

  // Scale-versor transforms derive from the rigid one: tell them by name.
  const GenericTransformType::Pointer found = helper->GetCurrentGenericTransform();
  if (!found || std::string(found->GetNameOfClass()) != "VersorRigid3DTransform")
  {
    throw ExceptionObject(__FILE__, __LINE__,
                          "The rigid registration of a baseline gave no versor rigid transform",
                          ITK_LOCATION);
  }
  struRigidRegResult result;
  // static_cast checks nothing at run time; the class name test above is what makes it valid.
  result.m_InternalTransform = static_cast<TransformType*>(found.GetPointer());
  result.m_MutualInformation = helper->GetFinalMetricValue();

  auto resampler = ResampleImageFilter<TMovingImage, TOutputImage, double>::New();
  resampler->SetInput(movingImage);
  // A resampler asks where in the input each output voxel is to be read. The fitted transform
  // already maps fixed to moving space, so it is used without being inverted.
  resampler->SetTransform(result.m_InternalTransform);
  // Puts the result on the average's grid, which MeanOf needs to pair voxels by index.
  resampler->SetOutputParametersFromImage(fixedImage);
  resampler->SetDefaultPixelValue(0);
  resampler->Update();
  OutputBaselineImage = resampler->GetOutput();
  // Detaches the image from the resampler, so that it lives on as plain data and later updates do
  // not reach back into this filter.
  OutputBaselineImage->DisconnectPipeline();
  return result;
}
} // namespace itk
