#pragma once

#include "DwiFixture.h"

#include <array>

// Acquisition faults planted into one volume (component) of a DWI, in place.
// Every other volume stays bit for bit as it was. Slices are axial: index k
// along image axis 2; "odd slices" are those with k odd.
namespace zentrel::testing
{
// Slice values times level (0 blanks the slice).
void plantSliceDropout(DwiImage* dwi, unsigned volume, unsigned slice, double level = 0.0);

// The slice replaced by Gaussian noise of the given sigma around the slice's
// former mean (clamped at 0): its structure is gone, its brightness is not.
void plantSliceNoise(DwiImage* dwi, unsigned volume, unsigned slice, double sigma,
                     unsigned seed = 1);

// Odd slices moved by whole voxels towards higher index along in-plane axis
// 0 or 1 (negative: lower index); voxels shifted in from outside are 0.
void plantInterlaceShift(DwiImage* dwi, unsigned volume, int voxels, unsigned axis = 0);

// Odd slices times factor.
void plantInterlaceIntensity(DwiImage* dwi, unsigned volume, double factor);

// Moves the volume's content, resampled with linear interpolation (0 outside):
// the content first turns about the physical x, y, then z axis through the
// image's physical centre (right-handed, degrees: +90 about z takes +x to +y),
// then moves by +translationMm in physical space. What was at point p is then
// at R (p - c) + c + t.
void plantRigidMotion(DwiImage* dwi, unsigned volume, const std::array<double, 3>& rotationDegrees,
                      const std::array<double, 3>& translationMm);

// Same with a general linear part (scale, shear: eddy-current-like): what was
// at p is then at A (p - c) + c + t. Throws for a singular matrix.
void plantAffine(DwiImage* dwi, unsigned volume, const Matrix3& matrix,
                 const std::array<double, 3>& translationMm);

// Rz Ry Rx for the angles in degrees, as plantRigidMotion uses it.
Matrix3 rotationMatrix(const std::array<double, 3>& degrees);
} // namespace zentrel::testing
