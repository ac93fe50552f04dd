/*
 * Turns an image into a list of samples and bins that list, using two toolkit filters joined in
 * the constructor. The setters only pass settings to one of the two; the work happens in Compute,
 * after which GetOutput gives the result. The image and the number of bins must be set before
 * Compute, while the portion image is optional.
 */
#pragma once

#include "itkScalarImagePortionToHistogramGenerator.h"

#include <iostream>

namespace itk
{
namespace Statistics
{
template <class TInputImage, class TMaskImage>
ScalarImagePortionToHistogramGenerator<TInputImage,
                                       TMaskImage>::ScalarImagePortionToHistogramGenerator()
    : m_ImageToListSampleGenerator(ListSampleGeneratorType::New()),
      m_HistogramGenerator(HistogramGeneratorType::New())
{
  m_HistogramGenerator->SetInput(m_ImageToListSampleGenerator->GetOutput());
}

template <class TInputImage, class TMaskImage>
void ScalarImagePortionToHistogramGenerator<TInputImage, TMaskImage>::SetInput(
    const ImageType* image)
{
  m_ImageToListSampleGenerator->SetInput(image);
}

template <class TInputImage, class TMaskImage>
void ScalarImagePortionToHistogramGenerator<TInputImage, TMaskImage>::SetBinaryPortionImage(
    const MaskImageType* binaryPortion)
{
  m_ImageToListSampleGenerator->SetMaskImage(binaryPortion);
  // The list filter looks for the largest pixel value by default, 255 for unsigned char, so a mask
  // of zeros and ones would select nothing without this.
  m_ImageToListSampleGenerator->SetMaskValue(NumericTraits<typename MaskImageType::PixelType>::One);
}

template <class TInputImage, class TMaskImage>
void ScalarImagePortionToHistogramGenerator<TInputImage, TMaskImage>::SetNumberOfBins(
    unsigned int numberOfBins)
{
  typename HistogramType::SizeType size(1);
  size.Fill(numberOfBins);
  m_HistogramGenerator->SetHistogramSize(size);
}

// In automatic range mode the top edge is raised by a bin width divided by this scale, so the
// largest sample still falls into the last bin. Values from 0 to 100 in 10 bins with scale 100
// give 10 / 100 = 0.1 and a top edge of 100.1.
template <class TInputImage, class TMaskImage>
void ScalarImagePortionToHistogramGenerator<TInputImage, TMaskImage>::SetMarginalScale(
    double marginalScale)
{
  m_HistogramGenerator->SetMarginalScale(marginalScale);
}

template <class TInputImage, class TMaskImage>
void ScalarImagePortionToHistogramGenerator<TInputImage, TMaskImage>::SetHistogramMin(
    double minimum)
{
  typename HistogramType::MeasurementVectorType bound(1);
  bound.Fill(minimum);
  m_HistogramGenerator->SetHistogramBinMinimum(bound);
}

template <class TInputImage, class TMaskImage>
void ScalarImagePortionToHistogramGenerator<TInputImage, TMaskImage>::SetHistogramMax(
    double maximum)
{
  typename HistogramType::MeasurementVectorType bound(1);
  bound.Fill(maximum);
  m_HistogramGenerator->SetHistogramBinMaximum(bound);
}

template <class TInputImage, class TMaskImage>
void ScalarImagePortionToHistogramGenerator<TInputImage, TMaskImage>::Compute()
{
  // The sampler runs on its own first, since its count decides whether the histogram filter runs.
  m_ImageToListSampleGenerator->Update();
  const auto totalFrequency = m_ImageToListSampleGenerator->GetOutput()->GetTotalFrequency();
  std::cout << "ListSample TotalFrequency is  " << totalFrequency << std::endl;
  // The histogram filter would lay its bins from the bounds of an empty sample,
  // which are never set.
  if (totalFrequency > 0)
    m_HistogramGenerator->Update();
}

template <class TInputImage, class TMaskImage>
auto ScalarImagePortionToHistogramGenerator<TInputImage, TMaskImage>::GetOutput() const
    -> const HistogramType*
{
  // Starts no update. The filter owns the histogram, so a caller that outlives this object must
  // hold its own smart pointer.
  return m_HistogramGenerator->GetOutput();
}

template <class TInputImage, class TMaskImage>
void ScalarImagePortionToHistogramGenerator<TInputImage, TMaskImage>::PrintSelf(std::ostream& os,
                                                                                Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << "ImageToListSampleGenerator = " << m_ImageToListSampleGenerator << std::endl;
  os << "HistogramGenerator = " << m_HistogramGenerator << std::endl;
}
} // namespace Statistics
} // namespace itk
