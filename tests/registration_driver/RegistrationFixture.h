#pragma once

#include <itkImage.h>
#include <itkImageMaskSpatialObject.h>
#include <itkPoint.h>
#include <itkTransform.h>

#include <array>
#include <functional>

// Textured 3-D volumes for the registration tests and benchmark: a head-like
// ellipsoid with a soft edge, filled with smooth blobs of varied brightness.
// The texture is analytic, so a moved copy is sampled exactly, without
// interpolation blur.
namespace zentrel::testing
{
using RegistrationImage = itk::Image<float, 3>;
using PhysicalPoint = itk::Point<double, 3>;
using MaskImage = itk::Image<unsigned char, 3>;
using MaskObject = itk::ImageMaskSpatialObject<3>;

struct VolumeGeometry
{
  std::array<unsigned, 3> size{64, 64, 48};
  double spacing = 2.0; // mm, the same along every axis
};

// Maps a point of the volume being made to the texture point shown there.
using TextureMapping = std::function<PhysicalPoint(const PhysicalPoint&)>;

// The texture on the geometry's grid, whose physical centre is (0, 0, 0). With
// a mapping, voxel y shows the texture at mapping(y): for a moved copy under a
// fixed-to-moving transform T, pass T's inverse.
RegistrationImage::Pointer makeTexturedVolume(const VolumeGeometry& geometry = {},
                                              const TextureMapping& mapping = {});

// A copy whose content is the fixed texture carried by `fixedToMoving`.
RegistrationImage::Pointer makeMovedVolume(const VolumeGeometry& geometry,
                                           const itk::Transform<double, 3, 3>* fixedToMoving);

// A mask on the geometry's grid that is `value` inside the index box
// [first, last] (inclusive) and 0 elsewhere, as a registration mask.
MaskObject::Pointer makeBoxMask(const VolumeGeometry& geometry, std::array<long, 3> first,
                                std::array<long, 3> last, unsigned char value = 1);
MaskImage::Pointer makeBoxMaskImage(const VolumeGeometry& geometry, std::array<long, 3> first,
                                    std::array<long, 3> last, unsigned char value = 1);

// The eight outer corners of the grid's voxels: an affine error is largest at one of them.
std::array<PhysicalPoint, 8> gridCorners(const VolumeGeometry& geometry);

// Largest distance between where the two transforms take the grid's corners.
double largestCornerDistance(const VolumeGeometry& geometry, const itk::Transform<double, 3, 3>* a,
                             const itk::Transform<double, 3, 3>* b);
} // namespace zentrel::testing
