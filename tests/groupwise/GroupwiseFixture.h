#pragma once

#include <itkAffineTransform.h>
#include <itkImage.h>
#include <itkTransform.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

// Small 3-D float volumes for the group-wise registration tests.
namespace zentrel::testing::groupwise
{
using FloatImage = itk::Image<float, 3>;
using Point = FloatImage::PointType;
using Size3 = std::array<unsigned, 3>;
using Affine = itk::AffineTransform<double, 3>;

// A volume whose voxel at physical point p holds value(p). Origin 0,
// identity direction.
FloatImage::Pointer makeImage(const Size3& size, double spacing,
                              const std::function<double(const Point&)>& value);

FloatImage::Pointer makeConstantImage(const Size3& size, double spacing, float value);

// A head-like textured volume: an ellipsoid of tissue with a rim, inner blobs
// and smooth texture of a few millimetres, 0 outside. centre is its middle.
double texturedHead(const Point& p, const Point& centre, const std::array<double, 3>& radii);

// The head filling a grid of size voxels; with a motion, the head seen
// through it: voxel x holds the head's value at motion(x), computed exactly,
// without the resampling blur that the unmoved image would not have.
FloatImage::Pointer makeTexturedHead(const Size3& size, double spacing,
                                     const Affine* motion = nullptr);

// The physical centre of an image's grid.
Point imageCentre(const FloatImage* image);

// A rigid motion about centre: rotation by angleDegrees about the z axis,
// then the translation (mm).
Affine::Pointer rigidMotion(const Point& centre, double angleDegrees,
                            const std::array<double, 3>& translation);

// The same with the rotation given as a vector: its length is the angle in
// degrees, its direction the axis.
Affine::Pointer rigidMotion(const Point& centre, const std::array<double, 3>& rotationDegrees,
                            const std::array<double, 3>& translation);

// The image seen through motion: output(x) = image(motion(x)) on the image's
// own grid, 0 outside.
FloatImage::Pointer resampleThrough(const FloatImage* image, const Affine* motion);

// Pearson correlation of two images on the same grid.
double correlation(const FloatImage* a, const FloatImage* b);

// Whether any voxel is NaN.
bool hasNaN(const FloatImage* image);

// Largest absolute voxel difference of two images on the same grid.
double maxAbsDifference(const FloatImage* a, const FloatImage* b);

// Voxel-wise mean of images on image 0's grid, nothing registered.
FloatImage::Pointer plainMean(const std::vector<FloatImage::Pointer>& images);

// The mean of the images as the transforms place them (image i through
// transform i) on image 0's grid: linear interpolation, 0 outside.
FloatImage::Pointer meanThrough(const std::vector<FloatImage::Pointer>& images,
                                const std::vector<const itk::Transform<double, 3, 3>*>& transforms);
} // namespace zentrel::testing::groupwise
