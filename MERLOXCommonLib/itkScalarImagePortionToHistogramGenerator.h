#pragma once

#include <itkDenseFrequencyContainer2.h>
#include <itkHistogram.h>
#include <itkImage.h>
#include <itkImageToListSampleFilter.h>
#include <itkObject.h>
#include <itkSampleToHistogramFilter.h>

namespace itk
{
namespace Statistics
{
/** \class ScalarImagePortionToHistogramGenerator
 * Bins the voxels of a scalar image, or only those whose portion (mask) value
 * is exactly 1, into a one-dimensional histogram. The histogram spans the
 * sampled values (the toolkit's automatic range); the bin minimum and maximum
 * given here are handed on but take no effect in that mode.
 */
template <class TInputImage, class TMaskImage>
class ITK_TEMPLATE_EXPORT ScalarImagePortionToHistogramGenerator : public Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ScalarImagePortionToHistogramGenerator);

  using Self = ScalarImagePortionToHistogramGenerator;
  using Superclass = Object;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(ScalarImagePortionToHistogramGenerator, Object);

  using ImageType = TInputImage;
  using MaskImageType = TMaskImage;
  using ListSampleGeneratorType = ImageToListSampleFilter<ImageType, MaskImageType>;
  using ListSampleType = typename ListSampleGeneratorType::ListSampleType;
  using HistogramType = Histogram<double, DenseFrequencyContainer2>;
  using HistogramGeneratorType = SampleToHistogramFilter<ListSampleType, HistogramType>;

  void SetInput(const ImageType* image);
  void SetBinaryPortionImage(const MaskImageType* binaryPortion);
  void SetNumberOfBins(unsigned int numberOfBins);
  void SetMarginalScale(double marginalScale);
  void SetHistogramMin(double minimum);
  void SetHistogramMax(double maximum);

  // Samples the image and bins the sample. An empty sample (a portion that
  // selects nothing) is not binned: the histogram then has no bins.
  void Compute();

  const HistogramType* GetOutput() const;

protected:
  ScalarImagePortionToHistogramGenerator();
  ~ScalarImagePortionToHistogramGenerator() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

private:
  typename ListSampleGeneratorType::Pointer m_ImageToListSampleGenerator;
  typename HistogramGeneratorType::Pointer m_HistogramGenerator;
};

extern template class ScalarImagePortionToHistogramGenerator<Image<float, 3>,
                                                             Image<unsigned char, 3>>;
} // namespace Statistics
} // namespace itk
