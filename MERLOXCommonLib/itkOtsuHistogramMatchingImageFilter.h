#pragma once

#include <itkDenseFrequencyContainer2.h>
#include <itkHistogram.h>
#include <itkImage.h>
#include <itkImageToImageFilter.h>
#include <itkSpatialObject.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

namespace itk
{
/** \class OtsuHistogramMatchingImageFilter
 * Maps the intensities of a source image (input 0) onto the distribution of a
 * reference image (input 1). Each image's robust intensity range and histogram
 * are taken inside its own mask; a table of the robust minimum, the
 * NumberOfMatchPoints quantiles in between and the robust maximum of both
 * images maps every source voxel piecewise linearly. Values below the source's
 * robust minimum end at the reference's robust minimum, values at or above its
 * robust maximum at the reference's robust maximum. The two images may lie on
 * different grids; the output has the source's.
 */
template <class TInputImage, class TOutputImage,
          class THistogramMeasurement = typename TInputImage::PixelType>
class ITK_TEMPLATE_EXPORT OtsuHistogramMatchingImageFilter
    : public ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(OtsuHistogramMatchingImageFilter);

  using Self = OtsuHistogramMatchingImageFilter;
  using Superclass = ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(OtsuHistogramMatchingImageFilter, ImageToImageFilter);

  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  using OutputImageRegionType = typename OutputImageType::RegionType;
  using SpatialObjectType = SpatialObject<TInputImage::ImageDimension>;
  using HistogramType =
      Statistics::Histogram<THistogramMeasurement, Statistics::DenseFrequencyContainer2>;

  itkSetObjectMacro(SourceMask, SpatialObjectType);
  itkSetObjectMacro(ReferenceMask, SpatialObjectType);
  itkGetConstObjectMacro(SourceMask, SpatialObjectType);
  itkGetConstObjectMacro(ReferenceMask, SpatialObjectType);
  itkSetMacro(NumberOfHistogramLevels, SizeValueType);
  itkGetConstMacro(NumberOfHistogramLevels, SizeValueType);
  itkSetMacro(NumberOfMatchPoints, SizeValueType);
  itkGetConstMacro(NumberOfMatchPoints, SizeValueType);
  itkGetConstObjectMacro(SourceHistogram, HistogramType);
  itkGetConstObjectMacro(ReferenceHistogram, HistogramType);
  itkGetConstObjectMacro(OutputHistogram, HistogramType);

  void SetReferenceImage(const InputImageType* reference);
  // Null with fewer than two inputs; a second input of another kind is
  // reported and thrown as itk::ExceptionObject.
  const InputImageType* GetReferenceImage();

  void SetSourceImage(const InputImageType* source) { this->SetInput(source); }
  const InputImageType* GetSourceImage() { return this->GetInput(); }

protected:
  OtsuHistogramMatchingImageFilter();
  ~OtsuHistogramMatchingImageFilter() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  void GenerateInputRequestedRegion() override;
  // The source and the reference need not share a grid.
  void VerifyInputInformation() ITKv5_CONST override {}
  void BeforeThreadedGenerateData() override;
  void ThreadedGenerateData(const OutputImageRegionType& outputRegionForThread,
                            ThreadIdType threadId) override;
  void AfterThreadedGenerateData() override;

  template <class TImage>
  void ConstructHistogram(const TImage* image, const SpatialObjectType* mask,
                          HistogramType* histogram, THistogramMeasurement minValue,
                          THistogramMeasurement maxValue);

private:
  double MapValue(double value) const;

  SizeValueType m_NumberOfHistogramLevels = 256;
  SizeValueType m_NumberOfMatchPoints = 1;
  float m_OutputIntensityThreshold = 0.0f;
  float m_SourceMinValue = 0.0f;
  float m_SourceMaxValue = 0.0f;
  float m_SourceMeanValue = 0.0f;
  float m_ReferenceMinValue = 0.0f;
  float m_ReferenceMaxValue = 0.0f;
  float m_ReferenceMeanValue = 0.0f;
  float m_OutputMinValue = 0.0f;
  float m_OutputMaxValue = 0.0f;
  float m_OutputMeanValue = 0.0f;
  typename HistogramType::Pointer m_SourceHistogram;
  typename HistogramType::Pointer m_ReferenceHistogram;
  typename HistogramType::Pointer m_OutputHistogram;
  vnl_matrix<double> m_QuantileTable;
  vnl_vector<double> m_Gradients;
  double m_LowerGradient = 0.0;
  double m_UpperGradient = 0.0;
  typename SpatialObjectType::Pointer m_SourceMask;
  typename SpatialObjectType::Pointer m_ReferenceMask;
};

extern template class OtsuHistogramMatchingImageFilter<Image<float, 3>, Image<float, 3>, float>;
} // namespace itk
