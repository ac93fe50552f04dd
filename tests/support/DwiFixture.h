#pragma once

#include "DwiGradients.h"

#include <itkImage.h>
#include <itkMatrix.h>
#include <itkMetaDataDictionary.h>
#include <itkVectorImage.h>

#include <array>
#include <string>

// Synthetic head-like DWI phantoms for the tests, with the header our NRRD
// reader produces for a real DWI.
namespace zentrel::testing
{
// One vector component per acquired volume.
using DwiImage = itk::VectorImage<unsigned short, 3>;
using VolumeImage = itk::Image<float, 3>;
using Matrix3 = itk::Matrix<double, 3, 3>;

enum class NoiseModel
{
  Rician,  // magnitude of complex Gaussian noise, as in a magnitude image
  Gaussian // additive, clamped at 0
};

Matrix3 identityMatrix();

struct DwiParameters
{
  DwiParameters(); // the defaults below: 48 x 48 x 16 voxels of 2 mm, 3 baselines, 30 directions

  std::array<unsigned, 3> size{48, 48, 16};
  std::array<double, 3> spacing{2.0, 2.0, 2.0}; // mm
  std::array<double, 3> origin{0.0, 0.0, 0.0};  // mm
  Matrix3 direction = identityMatrix();
  double bValue = 1000.0; // s/mm^2
  GradientTable gradients;
  // Maps gradients to image space (NRRD measurement frame, column per axis).
  Matrix3 measurementFrame = identityMatrix();
  std::string space = "left-posterior-superior"; // NRRD_space; see writeDwi for files
  double noiseSigma = 10.0;                      // of each Gaussian channel, in signal units
  NoiseModel noiseModel = NoiseModel::Rician;
  unsigned seed = 1;
  double baselineSignal = 1000.0; // S0 of plain brain tissue
};

// Phantom geometry, in physical space around the image's physical centre: a
// head (an ellipsoid flattened at top and bottom) with a bright rim, inner
// ellipsoids of distinct brightness, two dark ventricles with free-water
// diffusion, low-frequency texture, weak anisotropy everywhere and a fibre
// tube (FA ~0.7) along phantomFibreDirection(). The head's z radius follows
// the in-plane size, so a thin slab cuts it like a partial-coverage scan.
// Signals: S = S0 exp(-b |g|^2 D(M g / |M g|)) with M the measurement frame,
// then noise, rounded and clamped to [0, 65535]. Deterministic for a seed.
DwiImage::Pointer makeDwi(const DwiParameters& parameters = {});

// Principal diffusion direction of the fibre tube, a unit vector in image
// (physical) space.
Gradient phantomFibreDirection();

// The header keys of a DWI described by parameters (see makeDwi).
itk::MetaDataDictionary dwiHeader(const DwiParameters& parameters);

// Header readers; they throw std::runtime_error on missing or malformed keys.
double bValueFromHeader(const itk::MetaDataDictionary& header);
GradientTable gradientsFromHeader(const itk::MetaDataDictionary& header);
Matrix3 measurementFrameFromHeader(const itk::MetaDataDictionary& header);
std::size_t countGradientKeys(const itk::MetaDataDictionary& header);

// Volume (component) access; they throw std::out_of_range for a bad volume.
VolumeImage::Pointer extractVolume(const DwiImage* dwi, unsigned volume);
// Values are rounded and clamped to [0, 65535].
void storeVolume(DwiImage* dwi, unsigned volume, const VolumeImage* values);

// The centre of the voxel grid in physical space.
itk::Point<double, 3> physicalCentre(const itk::ImageBase<3>* image);
} // namespace zentrel::testing
