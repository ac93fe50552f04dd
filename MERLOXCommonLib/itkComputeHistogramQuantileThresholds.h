#pragma once

#include <itkImage.h>
#include <itkObject.h>

namespace itk
{
/** \class ComputeHistogramQuantileThresholds
 * Finds the intensities at a lower and an upper quantile of the histogram of a
 * scalar image (one bin per unit of intensity over the image's range),
 * optionally restricted to the voxels whose portion value is exactly 1. It
 * also counts the occupied bins: with at most two, the image is treated as
 * binary and the thresholds are the rounded centres of its lowest and highest
 * occupied bins. A portion that selects no voxel leaves the thresholds at the
 * image's minimum and maximum and counts no bin.
 */
template <class TInputImage, class TMaskImage>
class ITK_TEMPLATE_EXPORT ComputeHistogramQuantileThresholds : public Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ComputeHistogramQuantileThresholds);

  using Self = ComputeHistogramQuantileThresholds;
  using Superclass = Object;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(ComputeHistogramQuantileThresholds, Object);

  using ImageType = TInputImage;
  using MaskImageType = TMaskImage;

  itkSetMacro(QuantileLowerThreshold, double);
  itkGetConstMacro(QuantileLowerThreshold, double);
  itkSetMacro(QuantileUpperThreshold, double);
  itkGetConstMacro(QuantileUpperThreshold, double);
  itkGetConstMacro(LowerIntensityThresholdValue, float);
  itkGetConstMacro(UpperIntensityThresholdValue, float);
  itkGetConstMacro(NumberOfValidHistogramsEntries, unsigned int);
  itkGetConstObjectMacro(Image, ImageType);
  itkSetConstObjectMacro(Image, ImageType);
  itkSetMacro(ImageMin, float);
  itkGetConstMacro(ImageMin, float);
  itkSetMacro(ImageMax, float);
  itkGetConstMacro(ImageMax, float);
  itkGetConstObjectMacro(BinaryPortionImage, MaskImageType);
  itkSetObjectMacro(BinaryPortionImage, MaskImageType);

  // Throws itk::ExceptionObject when the image's range gives no bin count
  // between 1 and the largest unsigned int (a NaN or an immense range).
  void Calculate();

protected:
  ComputeHistogramQuantileThresholds() = default;
  ~ComputeHistogramQuantileThresholds() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  void ImageMinMax(float& min, float& max);

private:
  unsigned int NumberOfBins() const;

  typename ImageType::ConstPointer m_Image;
  typename MaskImageType::Pointer m_BinaryPortionImage;
  double m_QuantileLowerThreshold = 0.0;
  double m_QuantileUpperThreshold = 1.0;
  float m_ImageMin = 0.0f;
  float m_ImageMax = 0.0f;
  float m_LowerIntensityThresholdValue = 0.0f;
  float m_UpperIntensityThresholdValue = 0.0f;
  unsigned int m_NumberOfValidHistogramsEntries = 0;
};

extern template class ComputeHistogramQuantileThresholds<Image<float, 3>, Image<unsigned char, 3>>;
} // namespace itk
