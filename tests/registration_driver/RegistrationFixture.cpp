/*
 * Builds synthetic volumes from one analytic intensity function and measures how far apart two
 * transforms are. A grid centred on the origin is laid out first, then each voxel takes the
 * function's value at its physical point, so moved and warped copies come from remapping that
 * point and carry no interpolation error. The blobs behind the function are drawn once, on first
 * use, and shared by all textured volumes, which therefore show the same object. Masks and corner
 * points follow the same geometry and line up with them.
 */
#include "RegistrationFixture.h"

#include <itkImageRegionIteratorWithIndex.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace zentrel::testing
{
namespace
{
struct Blob
{
  PhysicalPoint centre;
  double sigma;
  double amplitude;
};

// A small fixed generator (SplitMix64), so the texture is the same everywhere.
class Random
{
public:
  explicit Random(std::uint64_t seed) : m_State(seed) {}
  double uniform(double low, double high)
  {
    m_State += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = m_State;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits over 2^53 fit a double exactly and give a fraction from 0 up to but not
    // including 1.
    return low + (high - low) * static_cast<double>(z >> 11) / 9007199254740992.0;
  }

private:
  std::uint64_t m_State;
};

constexpr std::array<double, 3> kHeadRadii{45.0, 50.0, 36.0}; // mm

const std::vector<Blob>& blobs()
{
  static const std::vector<Blob> all = []
  {
    std::vector<Blob> made;
    Random random(20240611);
    while (made.size() < 70)
    {
      // The order of draws is part of the texture: three coordinates, then sigma and amplitude,
      // and a rejected centre still uses up three draws. A change here alters every textured
      // volume.
      PhysicalPoint c;
      for (unsigned d = 0; d < 3; ++d)
        c[d] = random.uniform(-kHeadRadii[d], kHeadRadii[d]);
      double r2 = 0.0;
      for (unsigned d = 0; d < 3; ++d)
        r2 += (c[d] / kHeadRadii[d]) * (c[d] / kHeadRadii[d]);
      if (r2 > 0.8)
        continue;
      const double sigma = random.uniform(3.0, 9.0);
      const double amplitude = random.uniform(-70.0, 90.0);
      made.push_back({c, sigma, amplitude});
    }
    return made;
  }();
  return all;
}

double texture(const PhysicalPoint& p)
{
  // Squared distance in units of the radii, so 1 lies on the surface. There the edge factor is
  // 0.5; where the root is 1.05 it is 1 / (1 + e), about 0.27.
  double r2 = 0.0;
  for (unsigned d = 0; d < 3; ++d)
    r2 += (p[d] / kHeadRadii[d]) * (p[d] / kHeadRadii[d]);
  // Soft head edge, about 2 mm wide.
  const double edge = 1.0 / (1.0 + std::exp((std::sqrt(r2) - 1.0) * 40.0 / 2.0));
  double inside = 120.0;
  for (const Blob& blob : blobs())
  {
    const double d2 = p.SquaredEuclideanDistanceTo(blob.centre);
    inside += blob.amplitude * std::exp(-d2 / (2.0 * blob.sigma * blob.sigma));
  }
  // The floor keeps dark blobs inside the head above the background, which fades to zero.
  return edge * std::max(inside, 10.0);
}

template <typename TImage> typename TImage::Pointer makeGrid(const VolumeGeometry& geometry)
{
  auto image = TImage::New();
  typename TImage::SizeType size;
  typename TImage::PointType origin;
  for (unsigned d = 0; d < 3; ++d)
  {
    size[d] = geometry.size[d];
    origin[d] = -0.5 * (geometry.size[d] - 1) * geometry.spacing;
  }
  image->SetRegions(size);
  image->SetSpacing(geometry.spacing);
  image->SetOrigin(origin);
  image->Allocate(true);
  return image;
}
} // namespace

RegistrationImage::Pointer makeTexturedVolume(const VolumeGeometry& geometry,
                                              const TextureMapping& mapping)
{
  auto image = makeGrid<RegistrationImage>(geometry);
  itk::ImageRegionIteratorWithIndex<RegistrationImage> it(image, image->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    PhysicalPoint p;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    it.Set(static_cast<float>(texture(mapping ? mapping(p) : p)));
  }
  return image;
}

RegistrationImage::Pointer makeMovedVolume(const VolumeGeometry& geometry,
                                           const itk::Transform<double, 3, 3>* fixedToMoving)
{
  auto inverse = fixedToMoving->GetInverseTransform();
  if (inverse.IsNull())
    throw std::invalid_argument("makeMovedVolume: the transform has no inverse");
  // For y = T(x) this yields the texture at x, so T takes fixed points to moving points.
  return makeTexturedVolume(geometry, [inverse](const PhysicalPoint& y)
                            { return inverse->TransformPoint(y); });
}

MaskImage::Pointer makeBoxMaskImage(const VolumeGeometry& geometry, std::array<long, 3> first,
                                    std::array<long, 3> last, unsigned char value)
{
  auto image = makeGrid<MaskImage>(geometry);
  itk::ImageRegionIteratorWithIndex<MaskImage> it(image, image->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    bool inside = true;
    for (unsigned d = 0; d < 3; ++d)
      inside = inside && it.GetIndex()[d] >= first[d] && it.GetIndex()[d] <= last[d];
    it.Set(inside ? value : 0);
  }
  return image;
}

MaskObject::Pointer makeBoxMask(const VolumeGeometry& geometry, std::array<long, 3> first,
                                std::array<long, 3> last, unsigned char value)
{
  auto mask = MaskObject::New();
  mask->SetImage(makeBoxMaskImage(geometry, first, last, value));
  mask->Update();
  return mask;
}

std::array<PhysicalPoint, 8> gridCorners(const VolumeGeometry& geometry)
{
  std::array<PhysicalPoint, 8> corners;
  for (unsigned k = 0; k < 8; ++k)
  {
    for (unsigned d = 0; d < 3; ++d)
    {
      // Reaches the outer faces, not the voxel centres: 64 mm rather than 63 for 64 voxels of 2
      // mm.
      const double half = 0.5 * geometry.size[d] * geometry.spacing;
      // Bit d of k picks the side on axis d, so k = 5 is +x, -y, +z.
      corners[k][d] = ((k >> d) & 1u) ? half : -half;
    }
  }
  return corners;
}

double largestCornerDistance(const VolumeGeometry& geometry, const itk::Transform<double, 3, 3>* a,
                             const itk::Transform<double, 3, 3>* b)
{
  // For rigid and affine transforms the distance peaks at a corner, so this bounds it over the
  // whole volume.
  double largest = 0.0;
  for (const PhysicalPoint& corner : gridCorners(geometry))
    largest =
        std::max(largest, a->TransformPoint(corner).EuclideanDistanceTo(b->TransformPoint(corner)));
  return largest;
}
} // namespace zentrel::testing
