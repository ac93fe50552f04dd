/*
 * Builds synthetic heads with known motions and measures how closely images agree. An analytic
 * intensity function is sampled at each voxel's physical position, so a moved head is computed
 * directly and carries no interpolation blur. Motions map a point of the new image to the point to
 * read in the old one, which is also how ITK resampling uses a transform. The functions that
 * compare or average images pair voxels by buffer order or index, so their inputs must share a
 * grid; meanThrough creates that grid by resampling first.
 */
#include "GroupwiseFixture.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>

#include <cmath>
#include <vector>

namespace zentrel::testing::groupwise
{
namespace
{
constexpr double pi = 3.14159265358979323846;

// Smooth step from 1 (inside, s < 0) to 0 (outside) over about a millimetre.
double softInside(double s, double width)
{
  // Gives 0.5 at s = 0; with width 1.5, s = 3 gives about 0.12 and s = -3 about 0.88.
  return 1.0 / (1.0 + std::exp(s / width));
}

struct Blob
{
  std::array<double, 3> offset; // from the centre, as fractions of the radii
  // Standard deviation of a Gaussian, so the blob has no hard edge.
  double radius;                // mm
  // Intensity added at the blob's centre; negative values darken.
  double contrast;
};

// Asymmetric inner structure, so that no rotation or shift maps the head
// onto itself.
const std::vector<Blob> blobs = {
    {{0.35, 0.20, 0.10}, 9.0, 250.0},   {{-0.30, 0.35, -0.15}, 7.0, -200.0},
    {{0.10, -0.45, 0.20}, 11.0, 180.0}, {{-0.45, -0.25, 0.05}, 6.0, 300.0},
    {{0.05, 0.05, -0.30}, 8.0, -250.0}, {{0.50, -0.10, -0.05}, 5.0, 220.0},
};
} // namespace

// The origin and direction keep ITK's defaults, so voxel (i, j, k) lies at spacing * (i, j, k).
// makeTexturedHead relies on this for its centre.
FloatImage::Pointer makeImage(const Size3& size, double spacing,
                              const std::function<double(const Point&)>& value)
{
  auto image = FloatImage::New();
  FloatImage::SizeType itkSize;
  for (unsigned d = 0; d < 3; ++d)
  {
    itkSize[d] = size[d];
  }
  image->SetRegions(FloatImage::RegionType(itkSize));
  FloatImage::SpacingType itkSpacing;
  itkSpacing.Fill(spacing);
  image->SetSpacing(itkSpacing);
  image->Allocate();
  itk::ImageRegionIteratorWithIndex<FloatImage> it(image, image->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    Point p;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    it.Set(static_cast<float>(value(p)));
  }
  return image;
}

FloatImage::Pointer makeConstantImage(const Size3& size, double spacing, float value)
{
  return makeImage(size, spacing, [value](const Point&) { return value; });
}

double texturedHead(const Point& p, const Point& centre, const std::array<double, 3>& radii)
{
  double r2 = 0.0;
  std::array<double, 3> q{};
  for (unsigned d = 0; d < 3; ++d)
  {
    q[d] = p[d] - centre[d];
    r2 += (q[d] / radii[d]) * (q[d] / radii[d]);
  }
  const double r = std::sqrt(r2);
  // Exact millimetres only along x: with radii[0] = 40, r = 1.1 gives 4, whichever way the point
  // lies.
  const double distanceOutside = (r - 1.0) * radii[0];
  const double head = softInside(distanceOutside, 1.5);
  // Reached about 21 mm outside the surface; beyond it the background is exactly zero.
  if (head < 1e-6)
  {
    return 0.0;
  }
  // Brightens the shell: the base is near 600 deep inside and about 880 at the surface, before the
  // head factor.
  const double rim = softInside(-(distanceOutside + 4.0), 1.5); // last 4 mm
  double value = 600.0 + 300.0 * rim;
  // The waves depend on q, not p, so the texture moves with the head.
  value += 120.0 * std::sin(2 * pi * q[0] / 23.0) * std::sin(2 * pi * q[1] / 19.0 + 0.7) *
           std::cos(2 * pi * q[2] / 29.0);
  value += 60.0 * std::sin(2 * pi * (q[0] + 0.5 * q[1]) / 11.0);
  // The finest detail, with a 7 mm period along x: a spacing of 3.5 mm or more could not resolve
  // it.
  value +=
      80.0 * std::sin(2 * pi * q[0] / 7.0 + 1.3) * std::sin(2 * pi * (q[1] - 0.3 * q[2]) / 8.0);
  for (const Blob& blob : blobs)
  {
    double d2 = 0.0;
    for (unsigned d = 0; d < 3; ++d)
    {
      const double delta = q[d] - blob.offset[d] * radii[d];
      d2 += delta * delta;
    }
    value += blob.contrast * std::exp(-d2 / (2.0 * blob.radius * blob.radius));
  }
  // Fades texture and blobs together at the surface.
  return head * value;
}

// A null motion gives the unmoved head.
FloatImage::Pointer makeTexturedHead(const Size3& size, double spacing, const Affine* motion)
{
  Point centre;
  for (unsigned d = 0; d < 3; ++d)
  {
    centre[d] = 0.5 * (size[d] - 1) * spacing;
  }
  // With size 64 and spacing 2 the x radius is 51.2 mm and the centre is at 63 mm, leaving about
  // 12 mm of margin.
  const std::array<double, 3> radii{0.40 * size[0] * spacing, 0.44 * size[1] * spacing,
                                    0.40 * size[2] * spacing};
  return makeImage(size, spacing,
                   [&](const Point& p)
                   {
                     // Content shifts opposite to the motion: a translation of +2 along x makes
                     // the head appear 2 mm lower in x.
                     const Point q = motion ? motion->TransformPoint(p) : p;
                     return texturedHead(q, centre, radii);
                   });
}

// Honours the region's start index, origin, spacing and direction. Size 64 from index 0 gives
// 31.5, between two voxels.
Point imageCentre(const FloatImage* image)
{
  const auto region = image->GetLargestPossibleRegion();
  itk::ContinuousIndex<double, 3> middle;
  for (unsigned d = 0; d < 3; ++d)
  {
    middle[d] = region.GetIndex(d) + 0.5 * (region.GetSize(d) - 1.0);
  }
  Point centre;
  image->TransformContinuousIndexToPhysicalPoint(middle, centre);
  return centre;
}

Affine::Pointer rigidMotion(const Point& centre, double angleDegrees,
                            const std::array<double, 3>& translation)
{
  return rigidMotion(centre, {0.0, 0.0, angleDegrees}, translation);
}

// The rotation is one axis-angle vector, not three successive turns: {0, 3, 4} turns 5 degrees
// about (0, 0.6, 0.8).
Affine::Pointer rigidMotion(const Point& centre, const std::array<double, 3>& rotationDegrees,
                            const std::array<double, 3>& translation)
{
  auto motion = Affine::New();
  motion->SetCenter(centre);
  Affine::OutputVectorType axis;
  for (unsigned d = 0; d < 3; ++d)
  {
    axis[d] = rotationDegrees[d];
  }
  const double angle = axis.GetNorm();
  // A zero vector has no direction to divide out, so the rotation stays identity.
  if (angle > 0.0)
  {
    motion->Rotate3D(axis / angle, angle * pi / 180.0);
  }
  Affine::OutputVectorType shift;
  for (unsigned d = 0; d < 3; ++d)
  {
    shift[d] = translation[d];
  }
  // Applied after the rotation, so the shift is not rotated and the centre lands at centre +
  // translation.
  motion->Translate(shift);
  return motion;
}

namespace
{
FloatImage::Pointer resampleOnto(const FloatImage* image,
                                 const itk::Transform<double, 3, 3>* transform,
                                 const FloatImage* reference)
{
  using Resampler = itk::ResampleImageFilter<FloatImage, FloatImage, double>;
  auto resampler = Resampler::New();
  resampler->SetInput(image);
  resampler->SetTransform(transform);
  resampler->SetInterpolator(itk::LinearInterpolateImageFunction<FloatImage, double>::New());
  resampler->SetOutputParametersFromImage(reference);
  // Points that map outside the input read as zero, like the background.
  resampler->SetDefaultPixelValue(0.0f);
  resampler->Update();
  return resampler->GetOutput();
}
} // namespace

FloatImage::Pointer resampleThrough(const FloatImage* image, const Affine* motion)
{
  return resampleOnto(image, motion, image);
}

// Pearson correlation from running sums, unaffected by a positive scale or an offset in intensity.
// Both images must vary, or the denominator vanishes.
double correlation(const FloatImage* a, const FloatImage* b)
{
  itk::ImageRegionConstIterator<FloatImage> ia(a, a->GetBufferedRegion());
  itk::ImageRegionConstIterator<FloatImage> ib(b, b->GetBufferedRegion());
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
  for (; !ia.IsAtEnd(); ++ia, ++ib)
  {
    const double x = ia.Get();
    const double y = ib.Get();
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
    n += 1;
  }
  const double cov = sab - sa * sb / n;
  return cov / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

bool hasNaN(const FloatImage* image)
{
  itk::ImageRegionConstIterator<FloatImage> it(image, image->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (std::isnan(it.Get()))
    {
      return true;
    }
  }
  return false;
}

// A NaN difference never replaces the largest value, so hasNaN has to be checked separately.
double maxAbsDifference(const FloatImage* a, const FloatImage* b)
{
  itk::ImageRegionConstIterator<FloatImage> ia(a, a->GetBufferedRegion());
  itk::ImageRegionConstIterator<FloatImage> ib(b, b->GetBufferedRegion());
  double largest = 0.0;
  for (; !ia.IsAtEnd(); ++ia, ++ib)
  {
    largest = std::max(largest, std::abs(double(ia.Get()) - double(ib.Get())));
  }
  return largest;
}

// Needs at least one image, since the first supplies the grid. Voxels are matched by index, not by
// physical position.
FloatImage::Pointer plainMean(const std::vector<FloatImage::Pointer>& images)
{
  auto mean = FloatImage::New();
  mean->CopyInformation(images[0]);
  mean->SetRegions(images[0]->GetLargestPossibleRegion());
  mean->Allocate();
  itk::ImageRegionIteratorWithIndex<FloatImage> out(mean, mean->GetBufferedRegion());
  for (; !out.IsAtEnd(); ++out)
  {
    double sum = 0.0;
    for (const auto& image : images)
    {
      sum += image->GetPixel(out.GetIndex());
    }
    out.Set(static_cast<float>(sum / images.size()));
  }
  return mean;
}

// Needs a transform for each image. Even the first image is resampled through its own. Where one
// of three images falls outside, it still counts as zero: 600, 600 and 0 average to 400.
FloatImage::Pointer meanThrough(const std::vector<FloatImage::Pointer>& images,
                                const std::vector<const itk::Transform<double, 3, 3>*>& transforms)
{
  std::vector<FloatImage::Pointer> placed;
  for (unsigned i = 0; i < images.size(); ++i)
  {
    placed.push_back(resampleOnto(images[i], transforms[i], images[0]));
  }
  return plainMean(placed);
}
} // namespace zentrel::testing::groupwise
