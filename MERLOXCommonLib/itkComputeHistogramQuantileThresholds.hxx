/*
 * Turns an image into two intensity thresholds and a count of occupied histogram bins. Calculate()
 * drives the work: it measures the intensity range, derives the bin count from it, has the portion
 * histogram generator fill the bins, then reads the results off the histogram. The steps share the
 * range members, so the range has to be measured before the bins are counted. The threshold and
 * count getters hold results once Calculate() has run.
 */
#pragma once

#include "itkComputeHistogramQuantileThresholds.h"
#include "itkScalarImagePortionToHistogramGenerator.hxx"

#include <itkMinimumMaximumImageCalculator.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>

namespace itk
{
namespace quantile_detail
{
// Intensities print truncated toward zero.
inline long long truncated(double value)
{
  // The limit stays below 2^63, about 9.22e18, so the cast cannot overflow. NaN, infinities and
  // larger magnitudes print as 0.
  constexpr double limit = 9.0e18;
  return std::isfinite(value) && std::abs(value) < limit ? static_cast<long long>(value) : 0;
}
} // namespace quantile_detail

template <class TInputImage, class TMaskImage>
void ComputeHistogramQuantileThresholds<TInputImage, TMaskImage>::ImageMinMax(float& min,
                                                                              float& max)
{
  auto calculator = MinimumMaximumImageCalculator<ImageType>::New();
  calculator->SetImage(m_Image);
  // The calculator is given the buffered region explicitly, so it reads the voxels held in memory.
  calculator->SetRegion(m_Image->GetBufferedRegion());
  calculator->Compute();
  min = calculator->GetMinimum();
  max = calculator->GetMaximum();
}

template <class TInputImage, class TMaskImage>
unsigned int ComputeHistogramQuantileThresholds<TInputImage, TMaskImage>::NumberOfBins() const
{
  // One bin per unit of intensity, counted in single precision.
  const float bins = std::trunc(m_ImageMax - m_ImageMin + 1.0f);
  // A range of 0 to 255 gives 256 bins, and 0 to 0.4 gives trunc(1.4) = 1. A NaN fails both
  // comparisons and so reaches the throw.
  if (bins >= 1.0f && bins <= static_cast<float>(std::numeric_limits<unsigned int>::max()))
    return static_cast<unsigned int>(bins);
  std::ostringstream message;
  message << "ComputeHistogramQuantileThresholds: the intensity range " << m_ImageMin << " to "
          << m_ImageMax << " gives no usable number of histogram bins";
  throw ExceptionObject(__FILE__, __LINE__, message.str(), ITK_LOCATION);
}

template <class TInputImage, class TMaskImage>
void ComputeHistogramQuantileThresholds<TInputImage, TMaskImage>::Calculate()
{
  // This overwrites any ImageMin and ImageMax set by the caller. It must come first because
  // NumberOfBins() and the histogram bounds read both members.
  ImageMinMax(m_ImageMin, m_ImageMax);
  using GeneratorType =
      Statistics::ScalarImagePortionToHistogramGenerator<ImageType, MaskImageType>;
  auto generator = GeneratorType::New();
  generator->SetInput(m_Image);
  if (m_BinaryPortionImage.IsNotNull())
    generator->SetBinaryPortionImage(m_BinaryPortionImage);
  generator->SetNumberOfBins(NumberOfBins());
  generator->SetMarginalScale(1.0);
  generator->SetHistogramMin(m_ImageMin);
  generator->SetHistogramMax(m_ImageMax);
  generator->Compute();
  const auto* histogram = generator->GetOutput();

  // Without any sampled voxel the image's own range stands.
  m_LowerIntensityThresholdValue = m_ImageMin;
  // These starting values matter when no bin is occupied, since the loop below then changes
  // nothing.
  m_UpperIntensityThresholdValue = m_ImageMax;
  m_NumberOfValidHistogramsEntries = 0;
  for (unsigned int bin = 0; bin < histogram->Size(); ++bin)
  {
    if (histogram->GetFrequency(bin) == 0)
      continue;
    ++m_NumberOfValidHistogramsEntries;
    // Bins are visited in ascending order, so the upper threshold is overwritten until it holds
    // the highest occupied bin, while the lower one is taken from the first. Adding 0.5 before
    // truncating rounds a centre of 41.6 to trunc(42.1) = 42.
    m_UpperIntensityThresholdValue =
        static_cast<float>(std::trunc(histogram->GetMeasurement(bin, 0) + 0.5));
    if (m_NumberOfValidHistogramsEntries == 1)
      m_LowerIntensityThresholdValue = m_UpperIntensityThresholdValue;
  }

  // With three or more occupied bins the quantiles replace the bin centres found above. With
  // fewer, the centres stay and the quantile settings have no effect.
  if (m_NumberOfValidHistogramsEntries > 2)
  {
    // Quantile() interpolates inside a bin, so these thresholds need not be whole numbers; just
    // the printed values are truncated.
    m_LowerIntensityThresholdValue =
        static_cast<float>(histogram->Quantile(0, m_QuantileLowerThreshold));
    m_UpperIntensityThresholdValue =
        static_cast<float>(histogram->Quantile(0, m_QuantileUpperThreshold));
    std::cout << m_NumberOfValidHistogramsEntries << " ValidHistogramsEntries,  "
              << histogram->GetTotalFrequency() << " TotalFrequency" << std::endl;
    std::cout << m_QuantileLowerThreshold << " ---> "
              << quantile_detail::truncated(m_LowerIntensityThresholdValue) << std::endl;
    std::cout << m_QuantileUpperThreshold << " ---> "
              << quantile_detail::truncated(m_UpperIntensityThresholdValue) << std::endl;
  }
  else
  {
    std::cout << "Image handled with only two catgegories; effectively, binary thresholding."
              << std::endl;
  }
}

template <class TInputImage, class TMaskImage>
void ComputeHistogramQuantileThresholds<TInputImage, TMaskImage>::PrintSelf(std::ostream& os,
                                                                            Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << "QuantileLowerThreshold " << m_QuantileLowerThreshold << " "
     << "QuantileUpperThreshold " << m_QuantileUpperThreshold << std::endl;
}
} // namespace itk
