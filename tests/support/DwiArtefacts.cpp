/*
 * Plants known artefacts in one volume of a DWI so that tests can look for them: dropout, noise,
 * interlace errors and motion. Each plant function extracts the volume as floats, changes it and
 * stores it back as its last step, so an exception on the way leaves the DWI as it was. Slice
 * artefacts edit the extracted buffer in place through a Slice view, while motion resamples the
 * whole volume into a new image.
 */
#include "DwiArtefacts.h"

#include <itkAffineTransform.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>

#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

namespace zentrel::testing
{
namespace
{
// One axial slice of a volume as a contiguous run of the buffer.
struct Slice
{
  // Points into the volume's buffer without owning it, so the volume must outlive the Slice, and
  // copies of a Slice edit the same voxels.
  float* values;
  std::size_t width;  // along axis 0
  std::size_t height; // along axis 1

  float& at(std::size_t x, std::size_t y) { return values[y * width + x]; }
  std::size_t count() const { return width * height; }
};

Slice axialSlice(VolumeImage* volume, std::size_t k)
{
  const auto size = volume->GetLargestPossibleRegion().GetSize();
  if (k >= size[2])
    throw std::out_of_range("DWI has no slice " + std::to_string(k));
  // Axis 2 varies slowest in the buffer, so slice k starts k full slices in: at 12 x 12 voxels,
  // slice 3 starts at element 432.
  return {volume->GetBufferPointer() + k * size[0] * size[1], size[0], size[1]};
}

std::size_t sliceCount(const VolumeImage* volume)
{
  return volume->GetLargestPossibleRegion().GetSize(2);
}

// Values along one row (axis 0) or column (axis 1) moved by shift, 0 filled.
void shiftSlice(Slice slice, int shift, unsigned axis)
{
  // Reads come from a copy, because a shift in place would pick up values it has already
  // overwritten. A row a b c d shifted by 1 becomes 0 a b c, and by -1 becomes b c d 0.
  const std::vector<float> before(slice.values, slice.values + slice.count());
  const long length = long(axis == 0 ? slice.width : slice.height);
  for (std::size_t y = 0; y < slice.height; ++y)
    for (std::size_t x = 0; x < slice.width; ++x)
    {
      const long along = long(axis == 0 ? x : y);
      const long from = along - shift;
      const bool inside = from >= 0 && from < length;
      // A negative source wraps to a huge index here, which does no harm because inside is then
      // false and the index is not used.
      const std::size_t fromX = axis == 0 ? std::size_t(from) : x;
      const std::size_t fromY = axis == 0 ? y : std::size_t(from);
      slice.at(x, y) = inside ? before[fromY * slice.width + fromX] : 0.0f;
    }
}

VolumeImage::Pointer resample(const VolumeImage* volume,
                              const itk::AffineTransform<double, 3>* outputToInput)
{
  using Resampler = itk::ResampleImageFilter<VolumeImage, VolumeImage>;
  auto resampler = Resampler::New();
  resampler->SetInput(volume);
  resampler->SetTransform(outputToInput);
  resampler->SetInterpolator(itk::LinearInterpolateImageFunction<VolumeImage, double>::New());
  // The output keeps the grid of the input, so the result can be stored back voxel for voxel;
  // points that map outside the input become 0.
  resampler->SetOutputParametersFromImage(volume);
  resampler->SetDefaultPixelValue(0.0f);
  resampler->Update();
  return resampler->GetOutput();
}

Matrix3 axisRotation(unsigned axis, double degrees)
{
  const double radians = degrees * M_PI / 180.0;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  // The next two axes in cyclic order keep the rotation right-handed for each axis: axis 1 gives a
  // = 2 and b = 0. A turn of +90 degrees about axis 2 takes x to y.
  const unsigned a = (axis + 1) % 3;
  const unsigned b = (axis + 2) % 3;
  Matrix3 r = identityMatrix();
  r(a, a) = c;
  r(a, b) = -s;
  r(b, a) = s;
  r(b, b) = c;
  return r;
}
} // namespace

// level is a factor on the slice: 0 blanks it, 0.5 halves it and 1 leaves it unchanged.
void plantSliceDropout(DwiImage* dwi, unsigned volume, unsigned slice, double level)
{
  VolumeImage::Pointer values = extractVolume(dwi, volume);
  Slice s = axialSlice(values, slice);
  for (std::size_t i = 0; i < s.count(); ++i)
    s.values[i] *= level;
  storeVolume(dwi, volume, values);
}

void plantSliceNoise(DwiImage* dwi, unsigned volume, unsigned slice, double sigma, unsigned seed)
{
  VolumeImage::Pointer values = extractVolume(dwi, volume);
  Slice s = axialSlice(values, slice);
  // The mean is taken before the values are overwritten. The noise replaces the slice around that
  // mean, so the anatomy goes while the average brightness roughly stays.
  const double mean = std::accumulate(s.values, s.values + s.count(), 0.0) / s.count();
  std::mt19937 engine(seed);
  std::normal_distribution<double> noise(mean, sigma);
  // Negative draws become 0, which lifts the average when sigma is large against the mean. The
  // seed makes the pattern repeatable.
  for (std::size_t i = 0; i < s.count(); ++i)
    s.values[i] = float(std::max(0.0, noise(engine)));
  storeVolume(dwi, volume, values);
}

void plantInterlaceShift(DwiImage* dwi, unsigned volume, int voxels, unsigned axis)
{
  // shiftSlice treats an axis other than 0 as axis 1, so a through-plane axis would otherwise
  // shift columns without notice.
  if (axis > 1)
    throw std::invalid_argument("interlace shift needs an in-plane axis (0 or 1)");
  VolumeImage::Pointer values = extractVolume(dwi, volume);
  // Only odd slices move, as if every second slice came from another pass; a volume with a single
  // slice stays unchanged.
  for (std::size_t k = 1; k < sliceCount(values); k += 2)
    shiftSlice(axialSlice(values, k), voxels, axis);
  storeVolume(dwi, volume, values);
}

void plantInterlaceIntensity(DwiImage* dwi, unsigned volume, double factor)
{
  VolumeImage::Pointer values = extractVolume(dwi, volume);
  for (std::size_t k = 1; k < sliceCount(values); k += 2)
  {
    Slice s = axialSlice(values, k);
    for (std::size_t i = 0; i < s.count(); ++i)
      s.values[i] *= factor;
  }
  storeVolume(dwi, volume, values);
}

Matrix3 rotationMatrix(const std::array<double, 3>& degrees)
{
  // The rightmost factor acts first, so the rotation goes about axis 0, then 1, then 2. With {90,
  // 0, 90} the y axis turns to z and stays there; in the reverse order it would end at -x.
  return axisRotation(2, degrees[2]) * axisRotation(1, degrees[1]) * axisRotation(0, degrees[0]);
}

void plantRigidMotion(DwiImage* dwi, unsigned volume, const std::array<double, 3>& rotationDegrees,
                      const std::array<double, 3>& translationMm)
{
  plantAffine(dwi, volume, rotationMatrix(rotationDegrees), translationMm);
}

void plantAffine(DwiImage* dwi, unsigned volume, const Matrix3& matrix,
                 const std::array<double, 3>& translationMm)
{
  VolumeImage::Pointer values = extractVolume(dwi, volume);
  using Transform = itk::AffineTransform<double, 3>;
  auto contentMotion = Transform::New();
  // Turning about the physical centre keeps the content in the field of view; about the world
  // origin, a rotation would also sweep it sideways.
  contentMotion->SetCenter(physicalCentre(values));
  contentMotion->SetMatrix(matrix);
  contentMotion->SetTranslation(Transform::OutputVectorType(translationMm.data()));
  // The resampler looks up, for each output point, where its content came from.
  auto outputToInput = Transform::New();
  // With a translation of +2 mm along x, the inverse makes output point x read from x - 2, so the
  // content moves by +2. A matrix with determinant 0 has no inverse and is refused.
  if (!contentMotion->GetInverse(outputToInput))
    throw std::invalid_argument("affine motion needs an invertible matrix");
  storeVolume(dwi, volume, resample(values, outputToInput));
}
} // namespace zentrel::testing
