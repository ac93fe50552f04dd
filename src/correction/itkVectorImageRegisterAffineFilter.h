#pragma once

#include <itkAffineTransform.h>
#include <itkImage.h>
#include <itkImageToImageFilter.h>
#include <itkMatrix.h>
#include <itkVectorImage.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace itk
{
/** \class VectorImageRegisterAffineFilter
 * Corrects eddy-current distortion and head motion in a DWI: every volume is
 * registered affinely to one fixed image by Mattes mutual information,
 * resampled through the transform found onto the fixed image's grid, and its
 * gradient direction is turned with the rotation part of that transform.
 * Every gradient key of a corrected volume is written with 15 decimals.
 *
 * A volume that cannot be registered (blank, or its registration throws) is
 * left as it was, voxels and gradient key, and named in
 * GetUncorrectedVolumes(); every other volume is corrected as if it were not
 * there.
 *
 * The result is GetOutput() of this class, which hides the pipeline output:
 * null until a run has finished every volume. A run throws, and leaves no
 * output, when no fixed image is set, the fixed image's size differs from
 * the DWI's or it is blank, a volume has no gradient of three numbers, or
 * the measurement frame cannot be inverted.
 */
template <typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT VectorImageRegisterAffineFilter
    : public ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(VectorImageRegisterAffineFilter);

  using Self = VectorImageRegisterAffineFilter;
  using Superclass = ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(VectorImageRegisterAffineFilter, ImageToImageFilter);

  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  using FixedImageType = Image<unsigned short, 3>;
  using MatrixType = Matrix<double, 3, 3>;

  itkSetObjectMacro(FixedImage, FixedImageType);
  virtual OutputImageType* GetOutput() { return m_Output.GetPointer(); }
  itkSetMacro(NumberOfSpatialSamples, int);
  itkSetMacro(NumberOfIterations, int);
  itkSetMacro(TranslationScale, float);
  itkSetMacro(MaximumStepLength, float);
  itkSetMacro(MinimumStepLength, float);
  itkSetMacro(RelaxationFactor, float);
  itkSetMacro(OutputParameterFile, std::string);

  // A volume that the last run left as it was.
  struct UncorrectedVolume
  {
    unsigned int volume = 0;
    bool blank = false;  // every voxel 0: nothing to register
    std::string failure; // else the toolkit's description of the registration's failure
  };
  const std::vector<UncorrectedVolume>& GetUncorrectedVolumes() const
  {
    return m_UncorrectedVolumes;
  }

  // Called on the filter's thread as each volume is done, with the output as
  // filled so far: that volume's voxels and gradient key are final, and the
  // filter goes on writing only the volumes after it.
  using VolumeCorrectedCallback =
      std::function<void(const OutputImageType* output, unsigned int volume)>;
  void SetVolumeCorrectedCallback(VolumeCorrectedCallback callback)
  {
    m_VolumeCorrected = std::move(callback);
  }

  // The orthogonal matrix nearest to m, never a reflection: U W' Vt of the
  // singular value decomposition, W' holding 1 for every singular value not
  // below 1e-6 times the largest and 0 for the others; when U Vt would be a
  // reflection, the direction of the smallest singular value is reversed.
  static MatrixType orthogonalize(const MatrixType& m);

protected:
  VectorImageRegisterAffineFilter() = default;
  ~VectorImageRegisterAffineFilter() override = default;

  void GenerateData() override;

private:
  using TransformType = AffineTransform<double, 3>;

  // Registers one volume onto the fixed image, starting from the matrix of
  // the shared transform, and leaves the result in it; throws as the
  // registration does.
  typename TransformType::Pointer RegisterVolume(FixedImageType* moving,
                                                 TransformType* shared) const;

  typename FixedImageType::Pointer m_FixedImage;
  typename OutputImageType::Pointer m_Output;
  float m_TranslationScale = 1000.0f;
  float m_MaximumStepLength = 0.2f;
  float m_MinimumStepLength = 0.0001f;
  float m_RelaxationFactor = 0.5f;
  int m_NumberOfSpatialSamples = 100000;
  int m_NumberOfIterations = 1000;
  std::string m_OutputParameterFile;
  VolumeCorrectedCallback m_VolumeCorrected;
  std::vector<UncorrectedVolume> m_UncorrectedVolumes;
};

extern template class VectorImageRegisterAffineFilter<VectorImage<unsigned short, 3>,
                                                      VectorImage<unsigned short, 3>>;
} // namespace itk
