/*
 * Builds synthetic head-like diffusion images and gives access to their header values and single
 * volumes. makeDwi checks the parameters, allocates the image, fills it voxel by voxel and
 * attaches the header; for each voxel the head model supplies tissue properties, which every
 * volume's weighting turns into a signal before noise is added. The noise comes from one random
 * stream consumed in buffer order, so the loop order is part of the reproducible result. Header
 * writing and reading share the key names and the column-wise frame layout and must change
 * together. extractVolume and storeVolume step directly through the interleaved pixel buffer.
 */
#include "DwiFixture.h"

#include <itkMetaDataObject.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>

namespace zentrel::testing
{
namespace
{
using Vector3 = itk::Vector<double, 3>;

Vector3 vector3(double x, double y, double z)
{
  return makeGradient(x, y, z); // the same type
}

constexpr double kTissueDiffusivity = 0.7e-3;    // mm^2/s
constexpr double kFreeWaterDiffusivity = 3.0e-3; // ventricles
constexpr double kFibreAxial = 1.5e-3;           // with kFibreRadial: FA 0.69
constexpr double kFibreRadial = 0.4e-3;
constexpr double kSwirlAnisotropy = 0.15e-3; // weak, so that no two directions look alike
// In millimetres, so each ellipsoid has to convert it to units of its own radius before calling
// membership.
constexpr double kEdgeHalfWidthMm = 1.5;     // soft edges keep neighbouring slices alike
constexpr double kBrainFraction = 0.86;      // of the head radius; the rest is the bright rim
constexpr double kRimBrightness = 1.5;

// Inner ellipsoids in head coordinates (head radius 1).
struct Blob
{
  std::array<double, 3> centre;
  std::array<double, 3> radii;
  // A factor on the surrounding brightness, not an absolute signal: 0.35 darkens to 35 %, 1.0
  // would change nothing.
  double brightness;
  // Replaces the surrounding diffusivity at full membership, unlike brightness, which multiplies.
  double diffusivity;
};

// Left-right asymmetric on purpose: a mirrored registration must not fit as well.
const Blob kBlobs[] = {
    {{0.13, 0.05, 0.05}, {0.09, 0.30, 0.80}, 0.35, kFreeWaterDiffusivity},  // ventricle
    {{-0.13, 0.05, 0.05}, {0.09, 0.30, 0.80}, 0.35, kFreeWaterDiffusivity}, // ventricle
    {{0.33, -0.08, -0.05}, {0.14, 0.20, 0.85}, 1.30, kTissueDiffusivity},
    {{-0.33, -0.08, -0.05}, {0.14, 0.20, 0.85}, 1.30, kTissueDiffusivity},
    {{0.05, -0.55, -0.10}, {0.28, 0.14, 0.90}, 0.70, 0.9e-3},
    {{-0.25, 0.55, 0.10}, {0.12, 0.10, 0.80}, 1.40, kTissueDiffusivity},
};

// 1 inside, 0 outside, C1 across [1 - halfWidth, 1 + halfWidth] of an
// ellipsoidal radius rho.
double membership(double rho, double halfWidth)
{
  // A smoothstep in t. With halfWidth 0.1, rho 1.0 gives t = 0.5 and membership 0.5, while rho
  // 1.05 gives t = 0.75 and about 0.16. halfWidth is a divisor and must be greater than 0.
  const double t = std::clamp((rho - 1.0 + halfWidth) / (2.0 * halfWidth), 0.0, 1.0);
  return 1.0 - t * t * (3.0 - 2.0 * t);
}

double texture(const Vector3& q)
{
  // The three amplitudes add up to 0.31, so the factor stays within 0.69 to 1.31 and can't turn a
  // signal negative.
  return 1.0 + 0.14 * std::sin(3.1 * q[0] + 0.4) * std::cos(2.3 * q[1] - 0.7) +
         0.10 * std::sin(5.3 * q[1] + 2.1 * q[2] + 0.3) + 0.07 * std::cos(6.7 * q[0] - 4.1 * q[2]);
}

struct Tissue
{
  // Stays 0 outside the head, which makes the signal 0 there whatever the other fields hold.
  double s0 = 0.0;
  double diffusivity = kTissueDiffusivity;
  double fibre = 0.0; // weight of the fibre tensor
  Vector3 swirl{0.0}; // weak principal direction elsewhere
};

// Maps a physical point to tissue properties. The geometry is taken from the image once, in the
// constructor, so size, spacing, origin and direction must be set before. The head's axes are the
// physical ones; its radii come from the grid's extent in x and y.
class HeadModel
{
public:
  HeadModel(const DwiImage* image, double baselineSignal)
      : m_Centre(physicalCentre(image)), m_Baseline(baselineSignal)
  {
    const auto size = image->GetLargestPossibleRegion().GetSize();
    const auto spacing = image->GetSpacing();
    const double halfX = 0.5 * size[0] * spacing[0];
    const double halfY = 0.5 * size[1] * spacing[1];
    // For the default 48 x 48 grid of 2 mm voxels both halves are 48 mm, so the radii are 34.56,
    // 40.32 and 38.4 mm and the fibre tube's radius is about 4.5 mm.
    m_Radii = vector3(0.72 * halfX, 0.84 * halfY, 0.80 * std::min(halfX, halfY));
    m_FibreRadius = 0.13 * std::min(m_Radii[0], m_Radii[1]);
    m_FibrePoint = m_Centre + vector3(0.0, 0.3 * m_Radii[1], 0.0);
  }

  Tissue at(const itk::Point<double, 3>& point) const
  {
    Tissue tissue;
    const Vector3 q = headCoordinates(point);
    // Flat-topped along z, so that thin slabs see slowly changing sections.
    const double rho = std::sqrt(q[0] * q[0] + q[1] * q[1] + std::pow(q[2], 4));
    const double head = membership(rho, edgeWidth(1.0));
    // The exact comparison works because membership clamps t to 1 beyond the edge and then returns
    // exactly 0.
    if (head == 0.0)
      return tissue;
    // Dividing by the fraction puts this edge at rho = 0.86. Both edges are equally wide in head
    // units, so brain never exceeds head and the rim term below can't become negative.
    const double brain = membership(rho / kBrainFraction, edgeWidth(kBrainFraction));
    double brightness = texture(q);
    // Blobs are blended in table order: where two overlap, their brightness factors multiply, but
    // the later one pulls the diffusivity towards its own value.
    for (const Blob& blob : kBlobs)
    {
      const double w = blobMembership(blob, q);
      brightness *= 1.0 + (blob.brightness - 1.0) * w;
      tissue.diffusivity += (blob.diffusivity - tissue.diffusivity) * w;
    }
    // With a baseline of 1000 the pure rim gives 1500, and a ventricle where the texture is 1
    // gives 350.
    tissue.s0 = m_Baseline * (kRimBrightness * (head - brain) + brain * brightness);
    // The tube has no ends of its own; the brain factor cuts it off at the brain's edge.
    tissue.fibre = brain * fibreMembership(point);
    // Turns with the position in the head. The constant z part keeps the length above 0, so
    // Normalize can't divide by zero.
    tissue.swirl = vector3(0.5 + q[1], 0.3 - q[0], 0.4);
    tissue.swirl.Normalize();
    return tissue;
  }

private:
  Vector3 headCoordinates(const itk::Point<double, 3>& point) const
  {
    Vector3 q = point - m_Centre;
    for (unsigned axis = 0; axis < 3; ++axis)
      q[axis] /= m_Radii[axis];
    return q;
  }

  // kEdgeHalfWidthMm in units of an ellipsoid's radius (fraction of the head's).
  double edgeWidth(double fraction) const
  {
    // Uses the mean radius, so the edge is 1.5 mm wide on average rather than in every direction.
    // With the default radii the mean is 37.76 mm, which gives about 0.04 for the whole head.
    return kEdgeHalfWidthMm / (fraction * (m_Radii[0] + m_Radii[1] + m_Radii[2]) / 3.0);
  }

  double blobMembership(const Blob& blob, const Vector3& q) const
  {
    Vector3 r;
    for (unsigned axis = 0; axis < 3; ++axis)
      r[axis] = (q[axis] - blob.centre[axis]) / blob.radii[axis];
    // Blob radii are already fractions of the head's, so their mean is the fraction edgeWidth
    // expects: about 0.40 for a ventricle, hence a half width of about 0.10.
    const double meanRadius = (blob.radii[0] + blob.radii[1] + blob.radii[2]) / 3.0;
    return membership(r.GetNorm(), edgeWidth(meanRadius));
  }

  double fibreMembership(const itk::Point<double, 3>& point) const
  {
    const Vector3 d = point - m_FibrePoint;
    const Vector3 e = phantomFibreDirection();
    // Removes the part of d along the tube, leaving the distance to its axis. This holds only
    // while e is a unit vector.
    const double distance = (d - e * (d * e)).GetNorm();
    return membership(distance / m_FibreRadius, kEdgeHalfWidthMm / m_FibreRadius);
  }

  itk::Point<double, 3> m_Centre;
  double m_Baseline;
  Vector3 m_Radii;
  double m_FibreRadius;
  itk::Point<double, 3> m_FibrePoint;
};

// Per volume: effective b and the unit gradient in image space.
struct Weighting
{
  double b = 0.0;
  Vector3 direction{0.0};
};

std::vector<Weighting> weightings(const DwiParameters& parameters)
{
  std::vector<Weighting> result;
  for (const Gradient& g : parameters.gradients)
  {
    Weighting w;
    // Shorter gradients mean weaker weighting: at b = 1000 a gradient of length 0.5 gives an
    // effective b of 250. The length is taken before the measurement frame is applied, so the
    // frame can't change b.
    w.b = parameters.bValue * g.GetSquaredNorm();
    // A zero gradient has no direction to normalise. Its direction stays zero, which is harmless
    // because b = 0 makes the exponential 1.
    if (w.b > 0.0)
    {
      w.direction = parameters.measurementFrame * g;
      w.direction.Normalize();
    }
    result.push_back(w);
  }
  return result;
}

double diffusivity(const Tissue& tissue, const Vector3& direction)
{
  const double swirlCos = direction * tissue.swirl;
  // Subtracting 1/3, the mean of the squared cosine over all directions, leaves the mean
  // diffusivity unchanged. The term ranges from -0.05e-3 across the swirl to +0.10e-3 along it.
  const double isotropic =
      tissue.diffusivity + kSwirlAnisotropy * (swirlCos * swirlCos - 1.0 / 3.0);
  const double fibreCos = direction * phantomFibreDirection();
  // From 0.4e-3 across the tube to 1.5e-3 along it. At b = 1000 the signal keeps about 67 % across
  // but only 22 % along.
  const double fibre = kFibreRadial + (kFibreAxial - kFibreRadial) * fibreCos * fibreCos;
  return isotropic + (fibre - isotropic) * tissue.fibre;
}

// Holds the random state, so one instance must serve the whole image; a new one per voxel would
// repeat the same noise.
class NoiseSource
{
public:
  explicit NoiseSource(const DwiParameters& parameters)
      : m_Engine(parameters.seed), m_Sigma(parameters.noiseSigma), m_Model(parameters.noiseModel)
  {
  }

  double add(double signal)
  {
    // Returns before drawing, so a noise-free image doesn't touch the random stream.
    if (m_Sigma <= 0.0)
      return signal;
    const double real = signal + m_Sigma * m_Normal(m_Engine);
    if (m_Model == NoiseModel::Gaussian)
      return real;
    // The second, independent draw is the imaginary channel. The magnitude lifts dark voxels: a
    // signal of 0 with sigma 10 averages about 12.5. Rician noise takes two draws per sample and
    // Gaussian one, so the same seed gives unrelated patterns.
    return std::hypot(real, m_Sigma * m_Normal(m_Engine));
  }

private:
  std::mt19937 m_Engine;
  // The standard leaves the algorithm to the library, so the values for a seed can differ between
  // standard libraries.
  std::normal_distribution<double> m_Normal;
  double m_Sigma;
  NoiseModel m_Model;
};

unsigned short toStored(double value)
{
  // Clamps before the cast, which would otherwise wrap: -3.2 becomes 0, 12.5 becomes 13 and 70000
  // becomes 65535.
  return static_cast<unsigned short>(std::lround(std::clamp(value, 0.0, 65535.0)));
}

void checkParameters(const DwiParameters& parameters)
{
  // The negated comparison also rejects a NaN spacing, which a test for <= 0 would let through.
  for (unsigned axis = 0; axis < 3; ++axis)
    if (parameters.size[axis] == 0 || !(parameters.spacing[axis] > 0.0))
      throw std::invalid_argument("DWI size and spacing must be positive");
  if (parameters.gradients.empty())
    throw std::invalid_argument("a DWI needs at least one gradient");
  if (parameters.bValue < 0.0 || parameters.noiseSigma < 0.0)
    throw std::invalid_argument("b-value and noise sigma must not be negative");
}

DwiImage::Pointer allocateDwi(const DwiParameters& parameters)
{
  DwiImage::SizeType size;
  for (unsigned axis = 0; axis < 3; ++axis)
    size[axis] = parameters.size[axis];
  auto image = DwiImage::New();
  image->SetRegions(DwiImage::RegionType(size));
  image->SetSpacing(parameters.spacing.data());
  image->SetOrigin(parameters.origin.data());
  image->SetDirection(parameters.direction);
  // Must come before Allocate, which sizes the buffer as voxels times components.
  image->SetNumberOfComponentsPerPixel(parameters.gradients.size());
  image->Allocate();
  return image;
}

void fillSignals(DwiImage* image, const DwiParameters& parameters)
{
  const HeadModel head(image, parameters.baselineSignal);
  const std::vector<Weighting> volumes = weightings(parameters);
  NoiseSource noise(parameters);
  // Advances by one per volume and is never recomputed, so the loops below must visit voxels
  // exactly in buffer order.
  unsigned short* out = image->GetBufferPointer();
  const auto region = image->GetLargestPossibleRegion();
  // Buffer order: x fastest, all volumes of a voxel side by side.
  itk::Point<double, 3> point;
  for (std::size_t z = 0; z < region.GetSize(2); ++z)
    for (std::size_t y = 0; y < region.GetSize(1); ++y)
      for (std::size_t x = 0; x < region.GetSize(0); ++x)
      {
        image->TransformIndexToPhysicalPoint({{long(x), long(y), long(z)}}, point);
        const Tissue tissue = head.at(point);
        for (const Weighting& w : volumes)
        {
          const double signal = tissue.s0 * std::exp(-w.b * diffusivity(tissue, w.direction));
          *out++ = toStored(noise.add(signal));
        }
      }
}

std::string formatNumber(double value)
{
  char text[32];
  // Ten significant digits: gradients read back from the header agree with the originals to that
  // precision, not bit for bit.
  std::snprintf(text, sizeof text, "%.10g", value + 0.0); // + 0.0 turns -0 into 0
  return text;
}

std::string formatGradient(const Gradient& g)
{
  return formatNumber(g[0]) + " " + formatNumber(g[1]) + " " + formatNumber(g[2]);
}

std::string gradientKey(unsigned index)
{
  char key[32];
  // Zero-padded to four digits, so index 7 gives DWMRI_gradient_0007.
  std::snprintf(key, sizeof key, "DWMRI_gradient_%04u", index);
  return key;
}

std::string requiredString(const itk::MetaDataDictionary& header, const std::string& key)
{
  std::string value;
  // Fails both for a missing key and for one that holds something other than a string.
  if (!itk::ExposeMetaData(header, key, value))
    throw std::runtime_error("DWI header has no text key " + key);
  return value;
}

// Numbers separated by blanks, nothing else.
std::vector<double> parseNumbers(const std::string& text, const std::string& key)
{
  std::istringstream stream(text);
  std::vector<double> numbers;
  double number;
  while (stream >> number)
    numbers.push_back(number);
  // The loop stops at the end of the text or at the first token that isn't a number; only the
  // first sets eof. Empty text yields no numbers, so callers have to check the count.
  if (!stream.eof())
    throw std::runtime_error("DWI header key " + key + " is not numeric: '" + text + "'");
  return numbers;
}

void checkVolume(const DwiImage* dwi, unsigned volume)
{
  if (dwi == nullptr)
    throw std::invalid_argument("no DWI");
  if (volume >= dwi->GetNumberOfComponentsPerPixel())
    throw std::out_of_range("DWI has no volume " + std::to_string(volume));
  // Volume access computes offsets from the buffer's start over the full region, so a partly
  // buffered image would be read out of bounds.
  if (dwi->GetBufferedRegion() != dwi->GetLargestPossibleRegion())
    throw std::invalid_argument("DWI is not fully buffered");
}
} // namespace

Matrix3 identityMatrix()
{
  Matrix3 m;
  m.SetIdentity();
  return m;
}

DwiParameters::DwiParameters() : gradients(makeGradientTable({3, 30, 1, BaselinePlacement::First}))
{
}

Gradient phantomFibreDirection()
{
  Gradient e = makeGradient(1.0, 0.35, 0.3);
  e.Normalize();
  return e;
}

itk::Point<double, 3> physicalCentre(const itk::ImageBase<3>* image)
{
  const auto region = image->GetLargestPossibleRegion();
  itk::ContinuousIndex<double, 3> centre;
  // Index 0 is the centre of the first voxel, hence the -1: 48 voxels have their centre at 23.5,
  // which is 47 mm with 2 mm spacing and origin 0.
  for (unsigned axis = 0; axis < 3; ++axis)
    centre[axis] = region.GetIndex(axis) + 0.5 * (double(region.GetSize(axis)) - 1.0);
  itk::Point<double, 3> point;
  image->TransformContinuousIndexToPhysicalPoint(centre, point);
  return point;
}

itk::MetaDataDictionary dwiHeader(const DwiParameters& parameters)
{
  itk::MetaDataDictionary header;
  itk::EncapsulateMetaData<std::string>(header, "modality", "DWMRI");
  itk::EncapsulateMetaData<std::string>(header, "DWMRI_b-value", formatNumber(parameters.bValue));
  for (unsigned i = 0; i < parameters.gradients.size(); ++i)
    itk::EncapsulateMetaData<std::string>(header, gradientKey(i),
                                          formatGradient(parameters.gradients[i]));
  itk::EncapsulateMetaData<std::string>(header, "NRRD_space", parameters.space);
  // One inner vector per frame axis, as NRRD writes them: the matrix's columns.
  std::vector<std::vector<double>> frame(3, std::vector<double>(3));
  for (unsigned column = 0; column < 3; ++column)
    for (unsigned row = 0; row < 3; ++row)
      frame[column][row] = parameters.measurementFrame(row, column);
  // Stored as nested vectors, the exact type measurementFrameFromHeader asks for; ExposeMetaData
  // doesn't convert between types.
  itk::EncapsulateMetaData(header, "NRRD_measurement frame", frame);
  for (unsigned axis = 0; axis < 3; ++axis)
  {
    const std::string suffix = "[" + std::to_string(axis) + "]";
    itk::EncapsulateMetaData<std::string>(header, "NRRD_centerings" + suffix, "cell");
    itk::EncapsulateMetaData<std::string>(header, "NRRD_kinds" + suffix, "space");
  }
  itk::EncapsulateMetaData<double>(header, "NRRD_thicknesses[2]", parameters.spacing[2]);
  return header;
}

DwiImage::Pointer makeDwi(const DwiParameters& parameters)
{
  // Has to run first, since the head model divides by radii derived from size and spacing.
  checkParameters(parameters);
  DwiImage::Pointer image = allocateDwi(parameters);
  fillSignals(image, parameters);
  image->SetMetaDataDictionary(dwiHeader(parameters));
  return image;
}

double bValueFromHeader(const itk::MetaDataDictionary& header)
{
  const std::string key = "DWMRI_b-value";
  const std::vector<double> numbers = parseNumbers(requiredString(header, key), key);
  if (numbers.size() != 1)
    throw std::runtime_error("DWI header key " + key + " must hold one number");
  return numbers[0];
}

std::size_t countGradientKeys(const itk::MetaDataDictionary& header)
{
  const std::string prefix = "DWMRI_gradient_";
  std::size_t count = 0;
  // Counts by prefix alone, so keys after a gap in the numbering are included.
  for (const std::string& key : header.GetKeys())
    count += key.compare(0, prefix.size(), prefix) == 0;
  return count;
}

GradientTable gradientsFromHeader(const itk::MetaDataDictionary& header)
{
  GradientTable gradients;
  // Stops at the first missing number; the count afterwards exposes what lies behind a gap. With
  // keys 0000, 0001 and 0003, two are read but three counted, so it throws.
  for (unsigned i = 0; header.HasKey(gradientKey(i)); ++i)
  {
    const std::vector<double> g =
        parseNumbers(requiredString(header, gradientKey(i)), gradientKey(i));
    if (g.size() != 3)
      throw std::runtime_error("DWI header key " + gradientKey(i) + " must hold three numbers");
    gradients.push_back(makeGradient(g[0], g[1], g[2]));
  }
  if (gradients.empty())
    throw std::runtime_error("DWI header has no " + gradientKey(0));
  if (countGradientKeys(header) != gradients.size())
    throw std::runtime_error("DWI header gradients are not numbered from 0000 without gaps");
  return gradients;
}

Matrix3 measurementFrameFromHeader(const itk::MetaDataDictionary& header)
{
  std::vector<std::vector<double>> frame;
  if (!itk::ExposeMetaData(header, "NRRD_measurement frame", frame))
    throw std::runtime_error("DWI header has no measurement frame");
  if (frame.size() != 3 || frame[0].size() != 3 || frame[1].size() != 3 || frame[2].size() != 3)
    throw std::runtime_error("DWI measurement frame is not 3 x 3");
  Matrix3 m;
  // Undoes the layout of dwiHeader: the outer index is the column.
  for (unsigned column = 0; column < 3; ++column)
    for (unsigned row = 0; row < 3; ++row)
      m(row, column) = frame[column][row];
  return m;
}

VolumeImage::Pointer extractVolume(const DwiImage* dwi, unsigned volume)
{
  checkVolume(dwi, volume);
  auto out = VolumeImage::New();
  out->CopyInformation(dwi);
  out->SetRegions(dwi->GetLargestPossibleRegion());
  out->Allocate();
  const unsigned components = dwi->GetNumberOfComponentsPerPixel();
  // Starts at the volume's component of the first voxel and then steps by whole voxels: with 33
  // volumes, volume 2 is at offsets 2, 35, 68 and so on.
  const unsigned short* in = dwi->GetBufferPointer() + volume;
  float* values = out->GetBufferPointer();
  const std::size_t voxels = out->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < voxels; ++i)
    values[i] = in[i * components];
  return out;
}

void storeVolume(DwiImage* dwi, unsigned volume, const VolumeImage* values)
{
  checkVolume(dwi, volume);
  // Compares the regions including their start index, but not spacing, origin or direction.
  if (values->GetLargestPossibleRegion() != dwi->GetLargestPossibleRegion() ||
      values->GetBufferedRegion() != values->GetLargestPossibleRegion())
    throw std::invalid_argument("volume and DWI differ in size");
  const unsigned components = dwi->GetNumberOfComponentsPerPixel();
  unsigned short* out = dwi->GetBufferPointer() + volume;
  const float* in = values->GetBufferPointer();
  const std::size_t voxels = values->GetLargestPossibleRegion().GetNumberOfPixels();
  // A float holds every unsigned short exactly, so storing an unchanged extracted volume restores
  // the same values.
  for (std::size_t i = 0; i < voxels; ++i)
    out[i * components] = toStored(in[i]);
}
} // namespace zentrel::testing
