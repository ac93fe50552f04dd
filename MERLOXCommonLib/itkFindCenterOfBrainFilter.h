#pragma once

#include <itkImage.h>
#include <itkImageToImageFilter.h>
#include <itkPoint.h>

namespace itk
{
/** \class FindCenterOfBrainFilter
 * Finds a robust centre of the head in a scalar image. A head mask (given, or
 * built with the largest-foreground filled mask filter) is sampled on a grid
 * of 3 mm over 300 mm around its centre of gravity; walking the slices from
 * the top of the head down (physical +z is up), the summed volume places an
 * inferior cut-off where it first exceeds both HeadSizeLimit (cc) and 1.1
 * times the volume of a sphere fitted to the largest slice so far. The result
 * is the intensity-weighted centre of the image inside the mask above that
 * cut-off. The pipeline output is the input itself.
 *
 * Each run starts its head-size estimate from 0 and builds its own mask when
 * none was given, so a filter can be run on one image after another. A given
 * mask must lie on the input's grid.
 */
template <class TInputImage, class TMaskImage = Image<unsigned char, 3>>
class ITK_TEMPLATE_EXPORT FindCenterOfBrainFilter
    : public ImageToImageFilter<TInputImage, TInputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(FindCenterOfBrainFilter);

  using Self = FindCenterOfBrainFilter;
  using Superclass = ImageToImageFilter<TInputImage, TInputImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(FindCenterOfBrain, ImageToImageFilter);

  using ImageType = TInputImage;
  using MaskImageType = TMaskImage;
  using PixelType = typename ImageType::PixelType;
  using PointType = Point<double, 3>;
  using DistanceImageType = Image<float, 3>;

  itkSetMacro(Maximize, bool);
  itkGetConstMacro(Maximize, bool);
  itkSetMacro(Axis, unsigned int);
  itkGetConstMacro(Axis, unsigned int);
  itkSetMacro(OtsuPercentileThreshold, double);
  itkGetConstMacro(OtsuPercentileThreshold, double);
  itkSetMacro(ClosingSize, unsigned int);
  itkGetConstMacro(ClosingSize, unsigned int);
  itkSetMacro(HeadSizeLimit, double);
  itkGetConstMacro(HeadSizeLimit, double);
  itkSetMacro(HeadSizeEstimate, double);
  itkGetConstMacro(HeadSizeEstimate, double);
  itkSetMacro(BackgroundValue, PixelType);
  itkGetConstMacro(BackgroundValue, PixelType);
  itkGetConstMacro(CenterOfBrain, PointType);
  itkGetConstObjectMacro(TrimmedImage, ImageType);
  itkGetConstObjectMacro(ImageMask, MaskImageType);
  itkGetConstObjectMacro(ClippedImageMask, MaskImageType);
  itkSetMacro(GenerateDebugImages, bool);
  itkGetConstMacro(GenerateDebugImages, bool);

  // The head mask to use instead of building one; null builds one per run.
  virtual void SetImageMask(const MaskImageType* mask);

  const DistanceImageType* GetDebugDistanceImage() const { return m_DebugDistanceImage; }
  const DistanceImageType* GetDebugGridImage() const { return m_DebugGridImage; }
  const MaskImageType* GetDebugAfterGridComputationsForegroundImage() const
  {
    return m_DebugAfterGridComputationsForegroundImage;
  }
  const MaskImageType* GetDebugClippedImageMask() const { return m_DebugClippedImageMask; }
  const ImageType* GetDebugTrimmedImage() const { return m_DebugTrimmedImage; }

protected:
  FindCenterOfBrainFilter() = default;
  ~FindCenterOfBrainFilter() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;
  void GenerateData() override;
  void AllocateOutputs() override;

private:
  void PrepareImageMask();
  void CheckMaskGeometry() const;
  double SuperiorExtent(const MaskImageType* mask) const;
  void ComputeDistanceImage(const MaskImageType* mask, double superiorExtent);
  double InferiorCutOff(const MaskImageType* mask, const PointType& maskCentre);
  void ClipBelow(double cutOff);

  bool m_Maximize = true;
  unsigned int m_Axis = 2;
  double m_OtsuPercentileThreshold = 0.001;
  unsigned int m_ClosingSize = 7;
  double m_HeadSizeLimit = 1000;
  double m_HeadSizeEstimate = 0;
  PixelType m_BackgroundValue = NumericTraits<PixelType>::ZeroValue();
  PointType m_CenterOfBrain{};
  bool m_GenerateDebugImages = false;
  typename MaskImageType::ConstPointer m_ImageMask;
  // The mask in m_ImageMask was built by a run, not given by the caller.
  bool m_ImageMaskBuiltHere = false;
  typename MaskImageType::Pointer m_ClippedImageMask;
  typename ImageType::Pointer m_TrimmedImage;
  typename DistanceImageType::Pointer m_DebugDistanceImage;
  typename DistanceImageType::Pointer m_DebugGridImage;
  typename MaskImageType::Pointer m_DebugAfterGridComputationsForegroundImage;
  typename MaskImageType::Pointer m_DebugClippedImageMask;
  typename ImageType::Pointer m_DebugTrimmedImage;
};

extern template class FindCenterOfBrainFilter<Image<float, 3>, Image<unsigned char, 3>>;
} // namespace itk
