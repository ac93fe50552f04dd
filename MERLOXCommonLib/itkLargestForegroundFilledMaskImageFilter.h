#pragma once

#include <itkImage.h>
#include <itkImageToImageFilter.h>

namespace itk
{
/** \class LargestForegroundFilledMaskImageFilter
 * Turns a scalar head image into a mask of its largest bright object with the
 * holes filled: a threshold (Otsu's, or the upper histogram quantile for an
 * image of at most two values) separates the foreground, the largest connected
 * component stays, a closing of ClosingSize mm smooths it, every background
 * region not reached from a corner of the volume is filled, and an optional
 * dilation of DilateSize mm enlarges the result. The output has the input's
 * geometry and holds InsideValue and OutsideValue.
 */
template <class TInputImage, class TOutputImage = TInputImage>
class ITK_TEMPLATE_EXPORT LargestForegroundFilledMaskImageFilter
    : public ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LargestForegroundFilledMaskImageFilter);

  using Self = LargestForegroundFilledMaskImageFilter;
  using Superclass = ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(LargestForegroundFilledMaskImageFilter, ImageToImageFilter);

  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  using IntegerPixelType = unsigned short;
  using IntegerImageType = Image<IntegerPixelType, TInputImage::ImageDimension>;

  itkSetMacro(OtsuPercentileLowerThreshold, double);
  itkGetConstMacro(OtsuPercentileLowerThreshold, double);
  itkSetMacro(OtsuPercentileUpperThreshold, double);
  itkGetConstMacro(OtsuPercentileUpperThreshold, double);
  itkSetMacro(ClosingSize, double);
  itkGetConstMacro(ClosingSize, double);
  itkSetMacro(DilateSize, double);
  itkGetConstMacro(DilateSize, double);
  itkSetMacro(InsideValue, IntegerPixelType);
  itkGetMacro(InsideValue, IntegerPixelType);
  itkSetMacro(OutsideValue, IntegerPixelType);
  itkGetMacro(OutsideValue, IntegerPixelType);
  itkSetMacro(ThresholdCorrectionFactor, double);
  itkGetConstMacro(ThresholdCorrectionFactor, double);

  // Lower quantile p and upper quantile 1 - p.
  void SetOtsuPercentileThreshold(double p)
  {
    this->SetOtsuPercentileLowerThreshold(p);
    this->SetOtsuPercentileUpperThreshold(1.0 - p);
  }
  double GetOtsuPercentileThreshold() const { return m_OtsuPercentileLowerThreshold; }

protected:
  LargestForegroundFilledMaskImageFilter() = default;
  ~LargestForegroundFilledMaskImageFilter() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;
  void GenerateData() override;

private:
  void CheckThresholds() const;
  [[noreturn]] void RefuseThresholds(const char* text, const char* file, unsigned int line,
                                     const char* location) const;
  float ForegroundThreshold(float low, float high, unsigned int occupiedBins) const;
  typename IntegerImageType::Pointer LargestComponent(const IntegerImageType* thresholded) const;
  typename IntegerImageType::Pointer Closing(const IntegerImageType* mask) const;
  typename IntegerImageType::Pointer FillHoles(const IntegerImageType* closed) const;
  typename IntegerImageType::Pointer Dilation(const IntegerImageType* filled) const;

  double m_OtsuPercentileLowerThreshold = 0.01;
  double m_OtsuPercentileUpperThreshold = 0.99;
  double m_ThresholdCorrectionFactor = 1.0;
  double m_ClosingSize = 9.0;
  double m_DilateSize = 0.0;
  IntegerPixelType m_InsideValue = 1;
  IntegerPixelType m_OutsideValue = 0;
};

extern template class LargestForegroundFilledMaskImageFilter<Image<float, 3>,
                                                             Image<unsigned char, 3>>;
} // namespace itk
