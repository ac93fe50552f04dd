/*
 * Builds a solid head mask by running a chain of small steps, each taking an integer image and
 * returning a new one. GenerateData() checks the quantile settings, picks a threshold from the
 * histogram, keeps the largest object above it, closes its surface, fills its interior and
 * optionally dilates it. The order matters: stray objects go before the closing can join them to
 * the head, and gaps in the surface are closed before the exterior is flooded. The helpers in
 * foreground_detail wrap single ITK filters and run them at once, so each returned image is
 * already computed.
 */
#pragma once

#include "WithoutAddresses.h"
#include "itkComputeHistogramQuantileThresholds.hxx"
#include "itkLargestForegroundFilledMaskImageFilter.h"

#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryDilateImageFilter.h>
#include <itkBinaryErodeImageFilter.h>
#include <itkBinaryThresholdImageFilter.h>
#include <itkCastImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkConnectedThresholdImageFilter.h>
#include <itkImageRegionConstIterator.h>
#include <itkMinimumMaximumImageCalculator.h>
#include <itkNumericTraits.h>
#include <itkRelabelComponentImageFilter.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <vector>

namespace itk
{
namespace foreground_detail
{
// Otsu's threshold over a histogram of the given number of bins spanning the
// image's range: the upper edge of the bin that maximises the between-class
// variance.
template <class TImage> double OtsuThreshold(const TImage* image, unsigned int bins = 128)
{
  auto range = MinimumMaximumImageCalculator<TImage>::New();
  range->SetImage(image);
  range->SetRegion(image->GetBufferedRegion());
  range->Compute();
  const double imageMin = range->GetMinimum();
  const double imageMax = range->GetMaximum();
  // A constant image has no two classes to separate, so its value is returned. This also keeps the
  // division by the range below from dividing by zero.
  if (!(imageMin < imageMax))
    return imageMin;

  std::vector<double> frequency(bins, 0.0);
  const double binMultiplier = bins / (imageMax - imageMin);
  double count = 0.0;
  for (ImageRegionConstIterator<TImage> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    const double value = it.Get();
    // NaN voxels are left out of the count too, so the frequencies still add up to 1.
    if (std::isnan(value))
      continue;
    unsigned int bin = 0;
    // Each bin includes its upper edge. Over a range of 0 to 128 with 128 bins, 5.0 gives
    // ceil(5.0) - 1 = bin 4 and 5.2 gives bin 5. The minimum is assigned to bin 0 directly,
    // because ceil(0) - 1 would wrap around, and std::min keeps rounding at the maximum from
    // passing the last bin.
    if (value > imageMin)
      bin = std::min(bins - 1,
                     static_cast<unsigned int>(std::ceil((value - imageMin) * binMultiplier)) - 1);
    frequency[bin] += 1.0;
    count += 1.0;
  }

  double totalMean = 0.0;
  for (unsigned int j = 0; j < bins; ++j)
  {
    frequency[j] /= count;
    // Means are measured in bin numbers counted from 1, not in intensities. The result is
    // converted back at the end.
    totalMean += (j + 1) * frequency[j];
  }

  // The search starts with bin 0 alone as the left class, whose mean is therefore 1. Everything
  // else forms the right class.
  double freqLeft = frequency[0];
  double meanLeft = 1.0;
  double meanRight = freqLeft < 1.0 ? (totalMean - freqLeft) / (1.0 - freqLeft) : 0.0;
  double maxVarBetween =
      freqLeft * (1.0 - freqLeft) * (meanLeft - meanRight) * (meanLeft - meanRight);
  unsigned int maxBin = 0;
  for (unsigned int j = 1; j < bins; ++j)
  {
    // Both means are updated from running sums, so each split costs constant time. The old weight
    // is needed to recover the left sum before the new bin is added. The guards avoid dividing by
    // the weight of an empty class.
    const double freqLeftOld = freqLeft;
    freqLeft += frequency[j];
    if (freqLeft > 0.0)
      meanLeft = (meanLeft * freqLeftOld + (j + 1) * frequency[j]) / freqLeft;
    meanRight = freqLeft >= 1.0 ? 0.0 : (totalMean - meanLeft * freqLeft) / (1.0 - freqLeft);
    const double varBetween =
        freqLeft * (1.0 - freqLeft) * (meanLeft - meanRight) * (meanLeft - meanRight);
    // The strict comparison keeps the lowest bin among equals. With half the voxels in the first
    // of 128 bins and half in the last, the variance is 0.25 * 127 * 127 = 4032.25 for every split
    // between them, and bin 0 wins.
    if (varBetween > maxVarBetween)
    {
      maxVarBetween = varBetween;
      maxBin = j;
    }
  }
  // Dividing by binMultiplier turns bins into intensity: over 0 to 128 with 128 bins, maxBin 40
  // gives 41.
  return static_cast<typename TImage::PixelType>(imageMin + (maxBin + 1) / binMultiplier);
}

template <class TImage>
typename BinaryBallStructuringElement<typename TImage::PixelType,
                                      TImage::ImageDimension>::RadiusType
ballRadius(const TImage* image, double sizeInMm, bool warnWhenLarge)
{
  typename BinaryBallStructuringElement<typename TImage::PixelType,
                                        TImage::ImageDimension>::RadiusType radius;
  for (unsigned int d = 0; d < TImage::ImageDimension; ++d)
  {
    const double spacing = image->GetSpacing()[d];
    // The radius is set per axis and rounded up, so 7 mm becomes 4 voxels at 2 mm spacing and 7
    // voxels at 1 mm. Any positive size reaches at least one voxel.
    radius[d] = static_cast<SizeValueType>(std::ceil(sizeInMm / spacing));
    // A large radius is reported but still used.
    if (warnWhenLarge && radius[d] > 20)
    {
      std::cout << "WARNING:  Attempting to close with a very large number of voxels:  " << sizeInMm
                << " / " << spacing << " = " << radius[d] << std::endl;
      std::cout
          << "Perhaps there is a mis-match between the voxel spacing and the assumption that  "
             "ClosingSize is given in mm"
          << std::endl;
    }
  }
  return radius;
}

template <class TImage>
BinaryBallStructuringElement<typename TImage::PixelType, TImage::ImageDimension>
ball(const typename BinaryBallStructuringElement<typename TImage::PixelType,
                                                 TImage::ImageDimension>::RadiusType& radius)
{
  BinaryBallStructuringElement<typename TImage::PixelType, TImage::ImageDimension> element;
  element.SetRadius(radius);
  // The radius must be set first, since it sizes the neighbourhood that this call fills with the
  // ball.
  element.CreateStructuringElement();
  return element;
}

template <class TImage>
typename TImage::Pointer
threshold(const TImage* image, typename TImage::PixelType lower, typename TImage::PixelType upper,
          typename TImage::PixelType inside, typename TImage::PixelType outside)
{
  // Both bounds are inclusive, so equal bounds select a single value. The callers below use this
  // to pick out one label.
  auto filter = BinaryThresholdImageFilter<TImage, TImage>::New();
  filter->SetInput(image);
  filter->SetLowerThreshold(lower);
  filter->SetUpperThreshold(upper);
  filter->SetInsideValue(inside);
  filter->SetOutsideValue(outside);
  filter->Update();
  return filter->GetOutput();
}
} // namespace foreground_detail

template <class TInputImage, class TOutputImage>
void LargestForegroundFilledMaskImageFilter<TInputImage, TOutputImage>::RefuseThresholds(
    const char* text, const char* file, unsigned int line, const char* location) const
{
  std::ostringstream description;
  // The two quantiles follow the text, so each message ends where the numbers fit. File, line and
  // location come from the caller, which makes the exception point at the check that failed.
  description << "itk::ERROR: " << this->GetNameOfClass() << "(" << this << "): " << text
              << m_OtsuPercentileLowerThreshold << " " << m_OtsuPercentileUpperThreshold << " ";
  throw ExceptionObject(file, line, description.str(), location);
}

template <class TInputImage, class TOutputImage>
void LargestForegroundFilledMaskImageFilter<TInputImage, TOutputImage>::CheckThresholds() const
{
  const double l = m_OtsuPercentileLowerThreshold;
  const double u = m_OtsuPercentileUpperThreshold;
  // Together the three checks let through a lower quantile from 0 to 0.5 and an upper one from 0.5
  // to 1.5.
  if (l < 0.0 || l > 1.5 || u < 0.0)
    RefuseThresholds("Throwing out worthless PercentileThreshold:  ", __FILE__, __LINE__,
                     ITK_LOCATION);
  // This ends the run like the other two checks; no bin count is derived from the value.
  if (u > 1.5)
    RefuseThresholds("To save the day, PRETENDING an apparently mistaken histogram-trimming "
                     "threshold >= 1.5 really indicates number of histogram bins (3.5 rounds up "
                     "and indicates quartiles, etc.):  ",
                     __FILE__, __LINE__, ITK_LOCATION);
  if (l > 0.5 || u < 0.5)
    RefuseThresholds("Trimming back worthless PercentileThreshold over the two-tailed maximum of "
                     "0.5:  ",
                     __FILE__, __LINE__, ITK_LOCATION);
}

template <class TInputImage, class TOutputImage>
float LargestForegroundFilledMaskImageFilter<TInputImage, TOutputImage>::ForegroundThreshold(
    float /*low*/, float high, unsigned int occupiedBins) const
{
  // With at most two occupied bins, high is the rounded centre of the highest one. It is used as
  // it stands, without the correction factor.
  if (occupiedBins <= 2)
    return high;
  const double otsu = foreground_detail::OtsuThreshold(this->GetInput());
  // A factor above 1 raises the threshold and shrinks the foreground; one below 1 does the
  // opposite.
  return static_cast<float>(otsu * m_ThresholdCorrectionFactor);
}

template <class TInputImage, class TOutputImage>
auto LargestForegroundFilledMaskImageFilter<TInputImage, TOutputImage>::LargestComponent(
    const IntegerImageType* thresholded) const -> typename IntegerImageType::Pointer
{
  // Nonzero voxels are the objects and zero is background, which fits the default OutsideValue of
  // 0.
  auto components = ConnectedComponentImageFilter<IntegerImageType, IntegerImageType>::New();
  components->SetInput(thresholded);
  auto relabel = RelabelComponentImageFilter<IntegerImageType, IntegerImageType>::New();
  relabel->SetInput(components->GetOutput());
  // No component is dropped for its size. Relabelling orders them by size, so label 1 is the
  // largest.
  relabel->SetMinimumObjectSize(0);
  try
  {
    relabel->Update();
  }
  catch (ExceptionObject& error)
  {
    // Going on would build the mask from a labelling that does not exist.
    std::cerr << "Relabel: exception caught !" << std::endl;
    std::cerr << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    throw;
  }
  // Just label 1 survives. When nothing passed the threshold there is no such label, and the whole
  // mask becomes OutsideValue.
  return foreground_detail::threshold<IntegerImageType>(relabel->GetOutput(), 1, 1, m_InsideValue,
                                                        m_OutsideValue);
}

template <class TInputImage, class TOutputImage>
auto LargestForegroundFilledMaskImageFilter<TInputImage, TOutputImage>::Closing(
    const IntegerImageType* mask) const -> typename IntegerImageType::Pointer
{
  // Dilation and erosion share one radius, so the outline grown by the first is taken back by the
  // second while narrow gaps stay closed.
  const auto radius = foreground_detail::ballRadius(mask, m_ClosingSize, true);
  using BallType = BinaryBallStructuringElement<IntegerPixelType, IntegerImageType::ImageDimension>;
  auto dilate = BinaryDilateImageFilter<IntegerImageType, IntegerImageType, BallType>::New();
  dilate->SetInput(mask);
  dilate->SetKernel(foreground_detail::ball<IntegerImageType>(radius));
  // The closing works on the literal values 1 and 0, the defaults of InsideValue and OutsideValue.
  dilate->SetForegroundValue(1);
  dilate->SetBackgroundValue(0);
  auto erode = BinaryErodeImageFilter<IntegerImageType, IntegerImageType, BallType>::New();
  erode->SetInput(dilate->GetOutput());
  erode->SetKernel(foreground_detail::ball<IntegerImageType>(radius));
  erode->SetForegroundValue(1);
  erode->SetBackgroundValue(0);
  erode->Update();
  return erode->GetOutput();
}

template <class TInputImage, class TOutputImage>
auto LargestForegroundFilledMaskImageFilter<TInputImage, TOutputImage>::FillHoles(
    const IntegerImageType* closed) const -> typename IntegerImageType::Pointer
{
  // The marker differs from the mask's 0 and 1, so flooded voxels can be told from both the head
  // and its holes.
  constexpr IntegerPixelType exterior = 100;
  auto flood = ConnectedThresholdImageFilter<IntegerImageType, IntegerImageType>::New();
  flood->SetInput(closed);
  // Equal bounds of 0 let the flood spread through background alone. A corner that lies on
  // foreground starts no flood.
  flood->SetLower(0);
  flood->SetUpper(0);
  flood->SetReplaceValue(exterior);
  // The eight corners of the volume, x varying fastest.
  const auto region = closed->GetLargestPossibleRegion();
  // Each bit of the counter picks the low or high end of one axis. Corner 5 is binary 101, so x
  // and z take their last index and y its first. Eight seeds let the flood reach background that
  // the head splits into separate parts, as long as each touches a corner.
  for (unsigned int corner = 0; corner < 8; ++corner)
  {
    typename IntegerImageType::IndexType seed = region.GetIndex();
    for (unsigned int d = 0; d < 3; ++d)
      if (corner & (1u << d))
        seed[d] += static_cast<IndexValueType>(region.GetSize()[d]) - 1;
    flood->AddSeed(seed);
  }
  flood->Update();
  // The last two arguments are swapped compared with LargestComponent(): the flooded exterior
  // becomes OutsideValue, and everything else, including unreached holes, becomes InsideValue.
  return foreground_detail::threshold<IntegerImageType>(flood->GetOutput(), exterior, exterior,
                                                        m_OutsideValue, m_InsideValue);
}

template <class TInputImage, class TOutputImage>
auto LargestForegroundFilledMaskImageFilter<TInputImage, TOutputImage>::Dilation(
    const IntegerImageType* filled) const -> typename IntegerImageType::Pointer
{
  using BallType = BinaryBallStructuringElement<IntegerPixelType, IntegerImageType::ImageDimension>;
  auto dilate = BinaryDilateImageFilter<IntegerImageType, IntegerImageType, BallType>::New();
  dilate->SetInput(filled);
  dilate->SetKernel(foreground_detail::ball<IntegerImageType>(
      foreground_detail::ballRadius(filled, m_DilateSize, false)));
  // The foreground is InsideValue here, because that is what FillHoles() writes. The radius is
  // rounded up as in the closing, but a large one gives no warning.
  dilate->SetForegroundValue(m_InsideValue);
  dilate->Update();
  return dilate->GetOutput();
}

template <class TInputImage, class TOutputImage>
void LargestForegroundFilledMaskImageFilter<TInputImage, TOutputImage>::GenerateData()
{
  // Refusing bad quantiles first avoids allocating and computing anything for a run that cannot
  // finish.
  CheckThresholds();
  this->AllocateOutputs();

  using QuantileType = ComputeHistogramQuantileThresholds<TInputImage, Image<unsigned char, 3>>;
  auto quantiles = QuantileType::New();
  quantiles->SetImage(this->GetInput());
  quantiles->SetQuantileLowerThreshold(m_OtsuPercentileLowerThreshold);
  quantiles->SetQuantileUpperThreshold(m_OtsuPercentileUpperThreshold);
  // No portion image is set, so the histogram covers the whole input. The getters below must
  // follow this call.
  quantiles->Calculate();
  const float low = quantiles->GetLowerIntensityThresholdValue();
  const float high = quantiles->GetUpperIntensityThresholdValue();
  const float t = ForegroundThreshold(low, high, quantiles->GetNumberOfValidHistogramsEntries());

  auto foreground = BinaryThresholdImageFilter<TInputImage, IntegerImageType>::New();
  foreground->SetInput(this->GetInput());
  // A voxel equal to t counts as foreground.
  foreground->SetLowerThreshold(t);
  foreground->SetUpperThreshold(NumericTraits<typename TInputImage::PixelType>::max());
  foreground->SetInsideValue(m_InsideValue);
  foreground->SetOutsideValue(m_OutsideValue);
  foreground->Update();
  // The low threshold is reported here but takes no part in building the mask.
  std::cout << "LowHigh Thresholds: [" << quantile_detail::truncated(low) << "," << t << ","
            << quantile_detail::truncated(high) << "]" << std::endl;

  typename IntegerImageType::Pointer mask = LargestComponent(foreground->GetOutput());
  mask = FillHoles(Closing(mask));
  // A size of zero or less leaves the filled mask as it is.
  if (m_DilateSize > 0.0)
    mask = Dilation(mask);

  // The steps above work in unsigned short, so InsideValue and OutsideValue must also fit the
  // output's pixel type.
  auto cast = CastImageFilter<IntegerImageType, TOutputImage>::New();
  cast->SetInput(mask);
  cast->Update();
  // Grafting passes the cast image's buffer and geometry to the existing output object, so filters
  // already connected to that object see the result.
  this->GraftOutput(cast->GetOutput());
}

template <class TInputImage, class TOutputImage>
void LargestForegroundFilledMaskImageFilter<TInputImage, TOutputImage>::PrintSelf(
    std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << "OtsuPercentileLowerThreshold " << m_OtsuPercentileLowerThreshold << " "
     << "OtsuPercentileUpperThreshold " << m_OtsuPercentileUpperThreshold << " "
     << "ClosingSize " << m_ClosingSize << " "
     << "InsideValue " << m_InsideValue << " "
     << "OutsideValue " << m_OutsideValue << std::endl;
}
} // namespace itk
