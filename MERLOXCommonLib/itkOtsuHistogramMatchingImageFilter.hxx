/*
 * Remaps source intensities so that their distribution inside a mask follows that of the
 * reference. BeforeThreadedGenerateData measures both images and fills m_QuantileTable and
 * m_Gradients, ThreadedGenerateData sends the voxels of its region through MapValue, and
 * AfterThreadedGenerateData measures the result. Row 0 of the table holds source values, row 1
 * reference values and row 2 output values, with matching quantiles in one column. Rows 0 and 1
 * must be complete before the threads start, as they read them without a lock.
 */
#pragma once

#include "MERLOXFitUtils.h"
#include "itkOtsuHistogramMatchingImageFilter.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>
#include <itkProgressReporter.h>

#include <iostream>

namespace itk
{
// The table and gradients start at the size for one match point: minimum, median and maximum, with
// two segments between them.
template <class TInputImage, class TOutputImage, class THistogramMeasurement>
OtsuHistogramMatchingImageFilter<TInputImage, TOutputImage,
                                 THistogramMeasurement>::OtsuHistogramMatchingImageFilter()
    : m_SourceHistogram(HistogramType::New()), m_ReferenceHistogram(HistogramType::New()),
      m_OutputHistogram(HistogramType::New()), m_QuantileTable(3, 3, 0.0), m_Gradients(2, 0.0)
{
  // An update without a reference stops in the pipeline's own input check, so the code below uses
  // both images without testing for null.
  this->SetNumberOfRequiredInputs(2);
  // ITK 5 would otherwise call DynamicThreadedGenerateData, and the ThreadedGenerateData override
  // would not run.
  this->DynamicMultiThreadingOff();
}

template <class TInputImage, class TOutputImage, class THistogramMeasurement>
void OtsuHistogramMatchingImageFilter<TInputImage, TOutputImage, THistogramMeasurement>::
    SetReferenceImage(const InputImageType* reference)
{
  // ProcessObject keeps inputs as non-const objects, hence the cast. GenerateInputRequestedRegion
  // does change the reference's requested region.
  this->ProcessObject::SetNthInput(1, const_cast<InputImageType*>(reference));
}

template <class TInputImage, class TOutputImage, class THistogramMeasurement>
auto OtsuHistogramMatchingImageFilter<TInputImage, TOutputImage,
                                      THistogramMeasurement>::GetReferenceImage()
    -> const InputImageType*
{
  if (this->GetNumberOfIndexedInputs() < 2)
    return nullptr;
  // An empty slot also casts to null, so it ends in the exception just as a wrong type does.
  const auto* reference = dynamic_cast<const InputImageType*>(this->ProcessObject::GetInput(1));
  if (reference == nullptr)
  {
    std::cout << "Invalid mask converstion attempted." << __FILE__ << " " << __LINE__ << std::endl;
    throw ExceptionObject(__FILE__, __LINE__, "Invalid mask converstion attempted.", ITK_LOCATION);
  }
  return reference;
}

// Asks for both images in full, since the statistics need them whole even when only part of the
// output is wanted. The superclass call comes first because it derives input regions from the
// output's and would overwrite the full ones.
template <class TInputImage, class TOutputImage, class THistogramMeasurement>
void OtsuHistogramMatchingImageFilter<TInputImage, TOutputImage,
                                      THistogramMeasurement>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  for (ProcessObject::DataObjectPointerArraySizeType i = 0; i < this->GetNumberOfIndexedInputs();
       ++i)
  {
    auto* input = dynamic_cast<InputImageType*>(this->ProcessObject::GetInput(i));
    if (input != nullptr)
      input->SetRequestedRegionToLargestPossibleRegion();
  }
}

// Counts the voxels that pass the range test and lie inside the mask; a null mask admits all
// positions. Values outside the range are dropped and not put in the end bins, so the quantiles
// describe the trimmed distribution.
template <class TInputImage, class TOutputImage, class THistogramMeasurement>
template <class TImage>
void OtsuHistogramMatchingImageFilter<TInputImage, TOutputImage, THistogramMeasurement>::
    ConstructHistogram(const TImage* image, const SpatialObjectType* mask, HistogramType* histogram,
                       THistogramMeasurement minValue, THistogramMeasurement maxValue)
{
  typename HistogramType::SizeType size(1);
  size.Fill(m_NumberOfHistogramLevels);
  typename HistogramType::MeasurementVectorType lower(1);
  typename HistogramType::MeasurementVectorType upper(1);
  lower.Fill(minValue);
  upper.Fill(maxValue);
  histogram->SetMeasurementVectorSize(1);
  histogram->Initialize(size, lower, upper);
  histogram->SetToZero();

  // One index for all voxels: the toolkit's per-measurement call allocates one each time.
  typename HistogramType::MeasurementVectorType measurement(1);
  typename HistogramType::IndexType index(1);
  for (ImageRegionConstIteratorWithIndex<TImage> it(image, image->GetBufferedRegion());
       !it.IsAtEnd(); ++it)
  {
    const auto value = static_cast<THistogramMeasurement>(it.Get());
    if (value < minValue || value > maxValue)
      continue;
    if (mask != nullptr)
    {
      // The mask is tested in physical space, so it needs no common grid with the image. Depth 0
      // leaves child objects out of the test.
      typename TImage::PointType point;
      image->TransformIndexToPhysicalPoint(it.GetIndex(), point);
      if (!mask->IsInsideInWorldSpace(point, 0, ""))
        continue;
    }
    measurement[0] = value;
    if (histogram->GetIndex(measurement, index))
      histogram->IncreaseFrequencyOfIndex(index, 1);
  }
}

template <class TInputImage, class TOutputImage, class THistogramMeasurement>
void OtsuHistogramMatchingImageFilter<TInputImage, TOutputImage,
                                      THistogramMeasurement>::BeforeThreadedGenerateData()
{
  const InputImageType* source = this->GetInput();
  const InputImageType* reference = this->GetReferenceImage();

  std::cout << "source stats" << std::endl;
  ComputeRobustMinMaxMean<InputImageType, SpatialObjectType>(
      0.005f, source, m_SourceMask.GetPointer(), m_SourceMinValue, m_SourceMaxValue,
      m_SourceMeanValue);
  std::cout << "reference stats" << std::endl;
  ComputeRobustMinMaxMean<InputImageType, SpatialObjectType>(
      0.005f, reference, m_ReferenceMask.GetPointer(), m_ReferenceMinValue, m_ReferenceMaxValue,
      m_ReferenceMeanValue);
  ConstructHistogram(source, m_SourceMask, m_SourceHistogram, m_SourceMinValue, m_SourceMaxValue);
  ConstructHistogram(reference, m_ReferenceMask, m_ReferenceHistogram, m_ReferenceMinValue,
                     m_ReferenceMaxValue);

  const SizeValueType n = m_NumberOfMatchPoints;
  // The match points cut the distribution into n + 1 equal shares: n = 1 gives 0.5, the median,
  // and n = 3 gives 0.25, 0.5 and 0.75.
  const double delta = 1.0 / static_cast<double>(n + 1);
  // Resizing here follows a changed NumberOfMatchPoints. The fill also leaves row 2 at zero until
  // AfterThreadedGenerateData.
  m_QuantileTable.set_size(3, n + 2);
  m_QuantileTable.fill(0.0);
  m_QuantileTable(0, 0) = m_SourceMinValue;
  m_QuantileTable(1, 0) = m_ReferenceMinValue;
  m_QuantileTable(0, n + 1) = m_SourceMaxValue;
  m_QuantileTable(1, n + 1) = m_ReferenceMaxValue;
  for (SizeValueType j = 1; j <= n; ++j)
  {
    m_QuantileTable(0, j) = m_SourceHistogram->Quantile(0, j * delta);
    m_QuantileTable(1, j) = m_ReferenceHistogram->Quantile(0, j * delta);
  }

  m_Gradients.set_size(n + 1);
  for (SizeValueType j = 0; j <= n; ++j)
  {
    const double run = m_QuantileTable(0, j + 1) - m_QuantileTable(0, j);
    // Segment j runs from column j to j + 1. Source row 0, 50, 100 and reference row 10, 30, 90
    // give 20 / 50 = 0.4 and 60 / 50 = 1.2. Equal source quantiles make a segment of no width; 0
    // avoids the division, and MapValue cannot select that segment.
    m_Gradients[j] = run == 0.0 ? 0.0 : (m_QuantileTable(1, j + 1) - m_QuantileTable(1, j)) / run;
  }
  // The end columns were filled from these same members, so both runs are zero and both outer
  // gradients become 0. MapValue then yields a constant beyond either end.
  const double lowerRun = m_QuantileTable(0, 0) - m_SourceMinValue;
  m_LowerGradient =
      lowerRun == 0.0 ? 0.0 : (m_QuantileTable(1, 0) - m_ReferenceMinValue) / lowerRun;
  const double upperRun = m_QuantileTable(0, n + 1) - m_SourceMaxValue;
  m_UpperGradient =
      upperRun == 0.0 ? 0.0 : (m_QuantileTable(1, n + 1) - m_ReferenceMaxValue) / upperRun;
}

// Finds the first column whose source value exceeds the input and interpolates from the column
// before it; a value equal to a column belongs to the segment on its right. With source row 0, 50,
// 100 and reference row 10, 30, 90, the value 75 stops at column 2 and gives 30 + 25 * 1.2 = 60.
template <class TInputImage, class TOutputImage, class THistogramMeasurement>
double OtsuHistogramMatchingImageFilter<TInputImage, TOutputImage, THistogramMeasurement>::MapValue(
    double value) const
{
  if (value < m_QuantileTable(0, 0))
    return m_ReferenceMinValue + (value - m_SourceMinValue) * m_LowerGradient;
  for (unsigned int j = 1; j < m_QuantileTable.cols(); ++j)
  {
    if (value < m_QuantileTable(0, j))
      return m_QuantileTable(1, j - 1) + (value - m_QuantileTable(0, j - 1)) * m_Gradients[j - 1];
  }
  return m_ReferenceMaxValue + (value - m_SourceMaxValue) * m_UpperGradient;
}

// Runs in several threads at once, each writing only its own region. The output has the source's
// grid, so one region serves both iterators and testing one of them ends the loop for both.
template <class TInputImage, class TOutputImage, class THistogramMeasurement>
void OtsuHistogramMatchingImageFilter<TInputImage, TOutputImage, THistogramMeasurement>::
    ThreadedGenerateData(const OutputImageRegionType& outputRegionForThread, ThreadIdType threadId)
{
  ProgressReporter progress(this, threadId, outputRegionForThread.GetNumberOfPixels(), 10);
  ImageRegionConstIterator<InputImageType> in(this->GetInput(), outputRegionForThread);
  ImageRegionIterator<OutputImageType> out(this->GetOutput(), outputRegionForThread);
  for (; !out.IsAtEnd(); ++in, ++out)
  {
    out.Set(static_cast<typename OutputImageType::PixelType>(MapValue(in.Get())));
    progress.CompletedPixel();
  }
}

// Runs once, after the threads have finished. The source mask fits because the output has the
// source's grid. Row 2 only records the result; MapValue does not read it.
template <class TInputImage, class TOutputImage, class THistogramMeasurement>
void OtsuHistogramMatchingImageFilter<TInputImage, TOutputImage,
                                      THistogramMeasurement>::AfterThreadedGenerateData()
{
  const OutputImageType* output = this->GetOutput();
  std::cout << "output stats" << std::endl;
  ComputeRobustMinMaxMean<OutputImageType, SpatialObjectType>(
      0.005f, output, m_SourceMask.GetPointer(), m_OutputMinValue, m_OutputMaxValue,
      m_OutputMeanValue);
  m_OutputIntensityThreshold = m_OutputMinValue;
  ConstructHistogram(output, m_SourceMask, m_OutputHistogram, m_OutputIntensityThreshold,
                     m_OutputMaxValue);

  const SizeValueType n = m_NumberOfMatchPoints;
  const double delta = 1.0 / static_cast<double>(n + 1);
  m_QuantileTable(2, 0) = m_OutputIntensityThreshold;
  m_QuantileTable(2, n + 1) = m_OutputMaxValue;
  for (SizeValueType j = 1; j <= n; ++j)
    m_QuantileTable(2, j) = m_OutputHistogram->Quantile(0, j * delta);
}

template <class TInputImage, class TOutputImage, class THistogramMeasurement>
void OtsuHistogramMatchingImageFilter<TInputImage, TOutputImage, THistogramMeasurement>::PrintSelf(
    std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NumberOfHistogramLevels: " << m_NumberOfHistogramLevels << std::endl;
  os << indent << "NumberOfMatchPoints: " << m_NumberOfMatchPoints << std::endl;
  os << indent << "m_SourceMinValue: " << m_SourceMinValue << std::endl;
  os << indent << "m_ReferenceMinValue: " << m_ReferenceMinValue << std::endl;
  // The histograms print as addresses, not as bin counts.
  os << indent << "Source histogram: " << m_SourceHistogram.GetPointer() << std::endl;
  os << indent << "Reference histogram: " << m_ReferenceHistogram.GetPointer() << std::endl;
  os << indent << "Output histogram: " << m_OutputHistogram.GetPointer() << std::endl;
  os << indent << "QuantileTable: " << std::endl;
  os << m_QuantileTable << std::endl;
  os << indent << "Gradients: " << std::endl;
  os << m_Gradients << std::endl;
  os << indent << "LowerGradient: " << m_LowerGradient << std::endl;
  os << indent << "UpperGradient: " << m_UpperGradient << std::endl;
}
} // namespace itk
