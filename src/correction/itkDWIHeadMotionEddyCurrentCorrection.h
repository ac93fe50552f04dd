#pragma once

#include <itkImage.h>
#include <itkVectorImage.h>
#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector_fixed.h>

#include <vector>

namespace itk
{
/** \class DWIHeadMotionEddyCurrentCorrection
 * Registers each gradient volume of a DWI to one reference volume with the
 * ten-parameter head-motion and eddy-current transform, by Mattes mutual
 * information on intensities rescaled to [0, numberOfBins - 1] and the
 * steepest-descent optimizer. Each volume as handed in (not the rescaled one)
 * is resampled through the transform found onto the reference grid and
 * scaled by 2 - p7 for the eddy-current stretch; its gradient direction is
 * turned by the transposed head rotation, taken in the measurement frame
 * (M^-1 R^T M g), so that a direction stays in the frame it came in.
 *
 * The caller hands the inputs one at a time (they accumulate: one engine
 * serves one correction), then calls Registration(), whose result holds the
 * reference first and one registered volume per gradient volume.
 */
class DWIHeadMotionEddyCurrentCorrection
{
public:
  using ImageType = Image<float, 3>;
  using ImagePointer = ImageType::Pointer;
  using DwiType = VectorImage<float, 3>;
  using DirectionType = vnl_vector_fixed<double, 3>;
  using FrameType = vnl_matrix_fixed<double, 3, 3>;

  DWIHeadMotionEddyCurrentCorrection();

  void SetTranslationScale(double scale) { translationScale = scale; }
  void SetStepLength(double length) { stepLength = length; }
  void SetFactor(double relaxation) { factor = relaxation; }
  void SetNumberOfBins(unsigned int bins) { numberOfBins = bins; }
  // 0: every voxel of the reference.
  void SetSamples(unsigned int count) { samples = count; }
  void SetMaxNumberOfIterations(unsigned int iterations) { maxNumberOfIterations = iterations; }

  void SetFixedImage(ImagePointer image) { fixedImage = image; }
  // Each call appends one volume.
  void SetMovingImage(ImagePointer image) { movingImages.push_back(image); }
  void SetBaseLines(ImagePointer image) { baseLines.push_back(image); }
  // One direction per moving image, in the same order.
  void SetGradients(std::vector<DirectionType> directions) { originDirs = std::move(directions); }
  // The directions' measurement frame: its columns are the frame's axes in
  // physical space. The identity unless set.
  void SetMeasurementFrame(const FrameType& frame);
  // One new direction per volume that was registered.
  std::vector<DirectionType> GetGradients() const { return updateDirs; }

  // Registers every moving image; a volume whose registration throws keeps an
  // all-zero image and gets no new direction.
  DwiType::Pointer Registration();

  // Registers one volume and stores it as image index + 1 of the result;
  // false when the registration threw.
  bool RegistrationSingleDWI(const ImageType* fixed, const ImageType* moving,
                             const DirectionType& direction, unsigned int index);

private:
  ImagePointer NewImageLike(const ImageType* image) const;
  DirectionType TurnedDirection(const vnl_matrix_fixed<double, 3, 3>& rotation,
                                const DirectionType& direction) const;

  double translationScale = 0.001;
  double stepLength = 0.1;
  double factor = 0.5;
  unsigned int numberOfBins = 24;
  unsigned int samples = 0;
  unsigned int maxNumberOfIterations = 500;

  ImagePointer fixedImage;
  std::vector<ImagePointer> movingImages;
  std::vector<ImagePointer> baseLines;
  std::vector<ImagePointer> m_dwiRegisteredImagesContainer;
  std::vector<DirectionType> originDirs;
  std::vector<DirectionType> updateDirs;
  DwiType::Pointer dwis;

  FrameType measurementFrame;
  FrameType inverseMeasurementFrame;
};
} // namespace itk
