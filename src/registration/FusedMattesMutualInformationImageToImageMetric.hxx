#pragma once

#include "FusedMattesMutualInformationImageToImageMetric.h"

#include <itkAffineTransform.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMultiThreaderBase.h>
#include <itkVersorRigid3DTransform.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace zentrel
{
namespace fusedmattes
{
// The histogram is padded by two bins on either side, as the toolkit's.
constexpr int kPadding = 2;

// The cubic B-spline Parzen window and its derivative, as the toolkit's
// kernels evaluate them.
inline double CubicBSpline(double u)
{
  const double a = std::abs(u);
  if (a < 1.0)
  {
    const double s = a * a;
    return (4.0 - 6.0 * s + 3.0 * s * a) / 6.0;
  }
  if (a < 2.0)
  {
    const double s = a * a;
    return (8.0 - 12.0 * a + 6.0 * s - s * a) / 6.0;
  }
  return 0.0;
}

inline double CubicBSplineDerivative(double u)
{
  if (u >= 0.0 && u < 1.0)
    return -2.0 * u + 1.5 * u * u;
  if (u > -1.0 && u < 0.0)
    return -2.0 * u - 1.5 * u * u;
  if (u >= 1.0 && u < 2.0)
    return -2.0 + 2.0 * u - 0.5 * u * u;
  if (u > -2.0 && u <= -1.0)
    return 2.0 + 2.0 * u + 0.5 * u * u;
  return 0.0;
}

// The window's four weights and slopes where it lies inside the histogram:
// its arguments are then exact and in (-2, -1], (-1, 0], (0, 1] and (1, 2],
// so each bin takes one piece of the kernels above, without branches. At
// the pieces' ends the neighbouring piece gives the same number, but for
// the second slope at 0, -0 for +0, which subtracts as +0 does from sums
// that start at +0 and so are never -0.
inline void CubicBSplineWindow(double firstArgument, double weights[4], double slopes[4])
{
  // Two bins at a time: the inner ones take the kernel's inner piece, the
  // outer ones its outer piece.
  const double u0 = firstArgument;
  const double u1 = u0 + 1.0;
  const double u2 = u1 + 1.0;
  const double u3 = u2 + 1.0;
  const Pair inner = {std::abs(u1), u2};
  const Pair outer = {std::abs(u0), u3};
  const Pair innerSquare = inner * inner;
  const Pair outerSquare = outer * outer;
  const Pair innerWeights = (4.0 - 6.0 * innerSquare + 3.0 * innerSquare * inner) / 6.0;
  const Pair outerWeights = (8.0 - 12.0 * outer + 6.0 * outerSquare - outerSquare * outer) / 6.0;
  weights[0] = outerWeights[0];
  weights[1] = innerWeights[0];
  weights[2] = innerWeights[1];
  weights[3] = outerWeights[1];
  // The slopes' pieces as (-2 u) + (c u) u and (k + 2 u) + (c u) u: a
  // difference is the sum of the negated term, and the negation is exact.
  const Pair innerArguments = {u1, u2};
  const Pair outerArguments = {u0, u3};
  const Pair innerFactor = {-1.5, 1.5};
  const Pair outerFactor = {0.5, -0.5};
  const Pair outerConstant = {2.0, -2.0};
  const Pair innerSlopes = -2.0 * innerArguments + innerFactor * innerArguments * innerArguments;
  const Pair outerSlopes =
      (outerConstant + 2.0 * outerArguments) + outerFactor * outerArguments * outerArguments;
  slopes[0] = outerSlopes[0];
  slopes[1] = innerSlopes[0];
  slopes[2] = innerSlopes[1];
  slopes[3] = outerSlopes[1];
}

// The box of the cells' interpolation: a neighbour lies half a spacing away
// along a physical axis, which moves its index by at most `reach` along
// each index axis; a millionth of a voxel more covers the rounding. The
// neighbours' indices stay at 0 or above, so that truncation is the floor.
template <typename TPixel> void SetUpCells(MovingGrid<TPixel>& grid)
{
  grid.startOffset = 0;
  for (unsigned int k = 0; k < 3; ++k)
    grid.startOffset += grid.start[k] * grid.stride[k];
  for (unsigned int r = 0; r < 3; ++r)
  {
    double reach = 0.0;
    for (unsigned int d = 0; d < 3; ++d)
      reach = std::max(reach, std::abs(grid.toIndex[r][d]) * grid.halfSpacing[d]);
    const double margin = reach + 1e-6;
    grid.cellsLow[r] =
        static_cast<double>(std::max<itk::IndexValueType>(grid.start[r], 0)) + margin;
    grid.cellsHigh[r] = static_cast<double>(grid.end[r]) - margin;
    if (grid.stride[0] != 1)
      grid.cellsHigh[r] = grid.cellsLow[r]; // no cells: the x neighbour is not the next voxel
  }
}

// to[mu] -= by[mu] * factor for mu < P, two at a time: the same numbers as
// one at a time.
template <unsigned int P> inline void SubtractScaled(double* to, const double* by, double factor)
{
  static_assert(P % 2 == 0, "the parameters come in pairs");
  const Pair f = {factor, factor};
  for (unsigned int mu = 0; mu < P; mu += 2)
  {
    Pair t;
    Pair b;
    std::memcpy(&t, to + mu, sizeof t);
    std::memcpy(&b, by + mu, sizeof b);
    t -= b * f;
    std::memcpy(to + mu, &t, sizeof t);
  }
}

// x -> M x + o, summed as the toolkit's matrix times point.
struct PointMapping
{
  double matrix[3][3];
  double offset[3];

  template <typename TMatrix, typename TOffset> PointMapping(const TMatrix& m, const TOffset& o)
  {
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int c = 0; c < 3; ++c)
        matrix[r][c] = m(r, c);
      offset[r] = o[r];
    }
  }

  void Map(const double p[3], double mapped[3]) const
  {
    for (unsigned int r = 0; r < 3; ++r)
      mapped[r] =
          (((0.0 + matrix[r][0] * p[0]) + matrix[r][1] * p[1]) + matrix[r][2] * p[2]) + offset[r];
  }
};

// Where a sample's cells lie in the moving buffer, roughly: the transform
// and the point-to-index mapping as one map, so that the rows of the cells
// of a sample a few ahead are on their way into the cache while this one
// is summed. Its numbers only choose what to fetch and reach no result.
template <typename TPixel> class CellFetcher
{
public:
  CellFetcher(const PointMapping& mapping, const MovingGrid<TPixel>& grid) : m_Grid(grid)
  {
    for (unsigned int r = 0; r < 3; ++r)
    {
      m_Fetches = m_Fetches && grid.end[r] - grid.start[r] >= 2;
      m_Shift[r] = 0.0;
      for (unsigned int c = 0; c < 3; ++c)
      {
        m_Map[r][c] = 0.0;
        for (unsigned int k = 0; k < 3; ++k)
          m_Map[r][c] += grid.toIndex[r][k] * mapping.matrix[k][c];
        m_Shift[r] += grid.toIndex[r][c] * (mapping.offset[c] - grid.origin[c]);
      }
    }
  }

  // The nine rows about the nearest voxel, which hold the cells of the
  // point and its neighbours; near the edge, or in a buffer less than
  // three voxels across, nothing.
  void Fetch(const double point[3]) const
  {
    if (!m_Fetches)
      return;
    double index[3];
    for (unsigned int r = 0; r < 3; ++r)
      index[r] =
          m_Map[r][0] * point[0] + m_Map[r][1] * point[1] + m_Map[r][2] * point[2] + m_Shift[r];
    if (!m_Grid.InCells(index))
      return;
    itk::OffsetValueType at[3];
    for (unsigned int r = 0; r < 3; ++r)
      at[r] = std::clamp(static_cast<itk::OffsetValueType>(index[r] + 0.5), m_Grid.start[r] + 1,
                         m_Grid.end[r] - 1) -
              m_Grid.start[r];
    const TPixel* centre =
        m_Grid.buffer + (at[0] - 1) + at[1] * m_Grid.stride[1] + at[2] * m_Grid.stride[2];
    for (const itk::OffsetValueType z :
         {-m_Grid.stride[2], itk::OffsetValueType{0}, m_Grid.stride[2]})
      for (const itk::OffsetValueType y :
           {-m_Grid.stride[1], itk::OffsetValueType{0}, m_Grid.stride[1]})
        __builtin_prefetch(centre + z + y);
  }

private:
  const MovingGrid<TPixel>& m_Grid;
  bool m_Fetches = true;
  double m_Map[3][3];
  double m_Shift[3];
};

// The versor rigid transform: the gradient's products with the columns of
// the toolkit's Jacobian, each column summed over the three rows in order.
// The translation columns are unit vectors, so their products are the
// gradient itself.
struct VersorRigidJacobian
{
  static constexpr unsigned int kParameters = 6;
  PointMapping mapping;
  double center[3];
  double vw;
  // The versor's pairwise products and sums the Jacobian's entries use.
  double yw_plus_xz, zw_minus_xy, yw_minus_xz, twice_xw, xx_minus_ww, zw_plus_xy, ww_minus_xx;
  double minus_twice_yw, xw_plus_yz, ww_minus_yy, xw_minus_yz, yy_minus_ww, twice_yw;
  double minus_twice_zw, zz_minus_ww, ww_minus_zz, twice_zw;

  explicit VersorRigidJacobian(const itk::VersorRigid3DTransform<double>& t)
      : mapping(t.GetMatrix(), t.GetOffset())
  {
    for (unsigned int d = 0; d < 3; ++d)
      center[d] = t.GetCenter()[d];
    const double vx = t.GetVersor().GetX();
    const double vy = t.GetVersor().GetY();
    const double vz = t.GetVersor().GetZ();
    vw = t.GetVersor().GetW();
    const double vxx = vx * vx, vyy = vy * vy, vzz = vz * vz, vww = vw * vw;
    const double vxy = vx * vy, vxz = vx * vz, vxw = vx * vw;
    const double vyz = vy * vz, vyw = vy * vw, vzw = vz * vw;
    yw_plus_xz = vyw + vxz;
    zw_minus_xy = vzw - vxy;
    yw_minus_xz = vyw - vxz;
    twice_xw = 2 * vxw;
    xx_minus_ww = vxx - vww;
    zw_plus_xy = vzw + vxy;
    ww_minus_xx = vww - vxx;
    minus_twice_yw = -2 * vyw;
    xw_plus_yz = vxw + vyz;
    ww_minus_yy = vww - vyy;
    xw_minus_yz = vxw - vyz;
    yy_minus_ww = vyy - vww;
    twice_yw = 2 * vyw;
    minus_twice_zw = -2 * vzw;
    zz_minus_ww = vzz - vww;
    ww_minus_zz = vww - vzz;
    twice_zw = 2 * vzw;
  }

  void InnerProducts(const double p[3], const double g[3], double ip[kParameters]) const
  {
    const double px = p[0] - center[0];
    const double py = p[1] - center[1];
    const double pz = p[2] - center[2];
    // j[r][k]: output coordinate r, versor parameter k; divided in one loop.
    double j[3][3] = {{2.0 * (yw_plus_xz * py + zw_minus_xy * pz),
                       2.0 * (minus_twice_yw * px + xw_plus_yz * py + ww_minus_yy * pz),
                       2.0 * (minus_twice_zw * px + zz_minus_ww * py + xw_minus_yz * pz)},
                      {2.0 * (yw_minus_xz * px - twice_xw * py + xx_minus_ww * pz),
                       2.0 * (xw_minus_yz * px + zw_plus_xy * pz),
                       2.0 * (ww_minus_zz * px - twice_zw * py + yw_plus_xz * pz)},
                      {2.0 * (zw_plus_xy * px + ww_minus_xx * py - twice_xw * pz),
                       2.0 * (yy_minus_ww * px + zw_minus_xy * py - twice_yw * pz),
                       2.0 * (xw_plus_yz * px + yw_minus_xz * py)}};
    double* entries = &j[0][0];
    for (unsigned int e = 0; e < 9; ++e)
      entries[e] /= vw;
    for (unsigned int k = 0; k < 3; ++k)
      ip[k] = ((0.0 + j[0][k] * g[0]) + j[1][k] * g[1]) + j[2][k] * g[2];
    ip[3] = g[0];
    ip[4] = g[1];
    ip[5] = g[2];
  }
};

// The affine transform: parameter 3r + c moves output coordinate r by the
// point's offset c from the centre, parameter 9 + r translates it; every
// column has one non-zero entry.
struct AffineJacobian
{
  static constexpr unsigned int kParameters = 12;
  PointMapping mapping;
  double center[3];

  explicit AffineJacobian(const itk::AffineTransform<double, 3>& t)
      : mapping(t.GetMatrix(), t.GetOffset())
  {
    for (unsigned int d = 0; d < 3; ++d)
      center[d] = t.GetCenter()[d];
  }

  void InnerProducts(const double p[3], const double g[3], double ip[kParameters]) const
  {
    const double v[3] = {p[0] - center[0], p[1] - center[1], p[2] - center[2]};
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int c = 0; c < 3; ++c)
        ip[3 * r + c] = v[c] * g[r];
      ip[9 + r] = g[r];
    }
  }
};
} // namespace fusedmattes

template <typename TFixedImage, typename TMovingImage>
auto FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::KindOf(
    const TransformType* transform) -> TransformKind
{
  // Scaled versor transforms derive from the rigid one: tell them by name.
  const std::string name = transform ? transform->GetNameOfClass() : "";
  if (name == "VersorRigid3DTransform" &&
      dynamic_cast<const itk::VersorRigid3DTransform<double>*>(transform))
    return TransformKind::VersorRigid;
  if (name == "AffineTransform" && dynamic_cast<const itk::AffineTransform<double, 3>*>(transform))
    return TransformKind::Affine;
  return TransformKind::Other;
}

template <typename TFixedImage, typename TMovingImage>
bool FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::CanFuse() const
{
  using LinearInterpolator = itk::LinearInterpolateImageFunction<MovingImageType, double>;
  const auto* interpolator = this->m_Interpolator.GetPointer();
  return KindOf(this->m_Transform.GetPointer()) != TransformKind::Other && interpolator &&
         std::string(interpolator->GetNameOfClass()) == "LinearInterpolateImageFunction" &&
         dynamic_cast<const LinearInterpolator*>(interpolator) && !this->m_ComputeGradient &&
         !this->m_InterpolatorIsBSpline && !this->m_TransformIsBSpline &&
         this->m_MovingImageMask.IsNull() && this->GetUseExplicitPDFDerivatives() &&
         this->m_MovingImage->GetBufferedRegion().GetNumberOfPixels() > 0;
}

template <typename TFixedImage, typename TMovingImage>
bool FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::SetUpMovingGrid()
{
  const MovingImageType* image = this->m_MovingImage;
  const auto region = image->GetBufferedRegion();
  auto& grid = m_Grid;
  grid.buffer = image->GetBufferPointer();
  for (unsigned int k = 0; k < 3; ++k)
  {
    grid.start[k] = region.GetIndex()[k];
    grid.end[k] = grid.start[k] + static_cast<itk::IndexValueType>(region.GetSize()[k]) - 1;
    grid.stride[k] = image->GetOffsetTable()[k];
    grid.lowest[k] = static_cast<double>(grid.start[k] - 0.5);
    grid.highest[k] = static_cast<double>(grid.end[k] + 0.5);
    grid.origin[k] = image->GetOrigin()[k];
    grid.halfSpacing[k] = 0.5 * image->GetSpacing()[k];
  }
  // The image keeps its point-to-index matrix to itself; it is the inverse
  // of the direction times the spacings, formed as the image forms it.
  typename MovingImageType::DirectionType scale;
  scale.Fill(0.0);
  for (unsigned int k = 0; k < 3; ++k)
    scale[k][k] = image->GetSpacing()[k];
  const typename MovingImageType::DirectionType toPhysical = image->GetDirection() * scale;
  typename MovingImageType::DirectionType toIndex;
  toIndex = toPhysical.GetInverse();
  for (unsigned int r = 0; r < 3; ++r)
    for (unsigned int c = 0; c < 3; ++c)
      grid.toIndex[r][c] = toIndex[r][c];
  SetUpCells(grid);

  // Proof on points around the image: should the image ever form its matrix
  // otherwise, the toolkit's own code runs.
  const auto size = region.GetSize();
  for (const double fx : {-0.4, 0.37, 1.0})
    for (const double fy : {-0.2, 0.61, 1.1})
      for (const double fz : {0.0, 0.45, 0.93})
      {
        itk::ContinuousIndex<double, 3> at;
        at[0] = grid.start[0] + fx * static_cast<double>(size[0]);
        at[1] = grid.start[1] + fy * static_cast<double>(size[1]);
        at[2] = grid.start[2] + fz * static_cast<double>(size[2]);
        typename MovingImageType::PointType point;
        image->TransformContinuousIndexToPhysicalPoint(at, point);
        const itk::ContinuousIndex<double, 3> expected =
            image->template TransformPhysicalPointToContinuousIndex<double>(point);
        typename fusedmattes::MovingGrid<MovingPixelType>::Probe probe;
        const double p[3] = {point[0], point[1], point[2]};
        grid.Locate(p, probe);
        for (unsigned int k = 0; k < 3; ++k)
          if (probe.index[k] != expected[k])
            return false;
      }
  return true;
}

template <typename TFixedImage, typename TMovingImage>
void FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::SetUpWorkUnits()
{
  m_Bins = static_cast<unsigned int>(this->GetNumberOfHistogramBins());
  m_Parameters = static_cast<unsigned int>(this->m_NumberOfParameters);
  const itk::ThreadIdType units = this->m_NumberOfWorkUnits;
  m_Units.assign(units, WorkUnitSums());
  const itk::SizeValueType samples = this->m_FixedImageSamples.size();
  const itk::SizeValueType chunk = samples / units;
  const int binRange = static_cast<int>(m_Bins / units);
  for (itk::ThreadIdType t = 0; t < units; ++t)
  {
    WorkUnitSums& unit = m_Units[t];
    unit.table.assign(std::size_t{m_Bins} * m_Bins * (m_Parameters + 1), 0.0);
    unit.fixedMarginal.assign(m_Bins, 0.0);
    const itk::SizeValueType first = t * chunk;
    const itk::SizeValueType last = t + 1 == units ? samples : first + chunk;
    for (itk::SizeValueType s = first; s < last; ++s)
    {
      const unsigned int row = this->m_FixedImageSamples[s].valueIndex;
      unit.firstRow = unit.hasRows ? std::min(unit.firstRow, row) : row;
      unit.lastRow = unit.hasRows ? std::max(unit.lastRow, row) : row;
      unit.hasRows = true;
    }
    unit.reduceFirstRow = static_cast<int>(t) * binRange;
    unit.reduceLastRow =
        t + 1 == units ? static_cast<int>(m_Bins) - 1 : (static_cast<int>(t) + 1) * binRange - 1;
  }
  m_FixedMarginal.assign(m_Bins, 0.0);
  m_MovingMarginal.assign(m_Bins, 0.0);
}

template <typename TFixedImage, typename TMovingImage>
void FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::Initialize()
{
  Superclass::Initialize();
  m_UsesFusedLoop = false;
  m_FusedTransform = nullptr;
  m_Units.clear();
  if (!CanFuse() || !SetUpMovingGrid())
    return;

  // The moving image's range and bins, as the toolkit forms them.
  double lowest = itk::NumericTraits<MovingPixelType>::max();
  double highest = itk::NumericTraits<MovingPixelType>::NonpositiveMin();
  const itk::SizeValueType voxels = this->m_MovingImage->GetBufferedRegion().GetNumberOfPixels();
  for (itk::SizeValueType v = 0; v < voxels; ++v)
  {
    const double value = m_Grid.buffer[v];
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
  }
  m_MovingMin = lowest;
  m_MovingMax = highest;
  m_MovingBinSize = (highest - lowest) / static_cast<double>(this->GetNumberOfHistogramBins() -
                                                             2 * fusedmattes::kPadding);
  m_MovingNormalizedMin = lowest / m_MovingBinSize - static_cast<double>(fusedmattes::kPadding);

  SetUpWorkUnits();
  m_Kind = KindOf(this->m_Transform.GetPointer());
  m_FusedTransform = this->m_Transform.GetPointer();
  m_UsesFusedLoop = true;
}

template <typename TFixedImage, typename TMovingImage>
auto FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::ValueAndGradient(
    const double mapped[3], double& value, double gradient[3]) const -> Sampled
{
  using Grid = fusedmattes::MovingGrid<MovingPixelType>;
  const Grid& grid = m_Grid;
  constexpr double tiny = 10.0 * std::numeric_limits<double>::epsilon();
  typename Grid::Probe centre;
  grid.Locate(mapped, centre);
  if (grid.InCells(centre.index))
  {
    // Centre and neighbours in whole cells: inside, unclamped.
    value = grid.InterpolateInCells(centre.index);
    if (value < m_MovingMin || value > m_MovingMax)
      return Sampled::Outside;
    // Each axis's two neighbours side by side.
    using fusedmattes::Pair;
    const auto neighbours = [&](auto axis, Pair& values)
    {
      constexpr unsigned int d = decltype(axis)::value;
      const Pair coordinates = {mapped[d] - grid.halfSpacing[d], mapped[d] + grid.halfSpacing[d]};
      Pair index[3];
      grid.template NeighbourPair<d>(centre, coordinates, index);
      values = grid.InterpolatePairInCells(index);
      return coordinates;
    };
    Pair values[3];
    const Pair x = neighbours(std::integral_constant<unsigned int, 0>(), values[0]);
    const Pair y = neighbours(std::integral_constant<unsigned int, 1>(), values[1]);
    const Pair z = neighbours(std::integral_constant<unsigned int, 2>(), values[2]);
    const double delta[3] = {x[1] - x[0], y[1] - y[0], z[1] - z[0]};
    // The first two quotients in one division.
    const Pair differences = {values[0][1] - values[0][0], values[1][1] - values[1][0]};
    const Pair spans = {delta[0], delta[1]};
    const Pair quotients = differences / spans;
    gradient[0] = delta[0] > tiny ? quotients[0] : 0.0;
    gradient[1] = delta[1] > tiny ? quotients[1] : 0.0;
    gradient[2] = delta[2] > tiny ? (values[2][1] - values[2][0]) / delta[2] : 0.0;
    return Sampled::InCells;
  }

  if (!grid.Inside(centre.index))
    return Sampled::Outside;
  value = grid.Interpolate(centre.index);
  if (value < m_MovingMin || value > m_MovingMax)
    return Sampled::Outside;
  // Central differences over one spacing, 0 where a neighbour falls
  // outside the buffer.
  for (unsigned int d = 0; d < 3; ++d)
  {
    gradient[d] = 0.0;
    double below[3];
    double above[3];
    const double low = mapped[d] - grid.halfSpacing[d];
    grid.Neighbour(centre, d, low, below);
    if (!grid.Inside(below))
      continue;
    const double high = mapped[d] + grid.halfSpacing[d];
    grid.Neighbour(centre, d, high, above);
    if (!grid.Inside(above))
      continue;
    const double delta = high - low;
    if (delta > tiny)
      gradient[d] = (grid.Interpolate(above) - grid.Interpolate(below)) / delta;
  }
  return Sampled::NearEdge;
}

template <typename TFixedImage, typename TMovingImage>
template <unsigned int P>
void FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::AddToHistogram(
    double* rowEntries, double value, const double products[P]) const
{
  // The moving value's Parzen window over four bins of the row of the
  // sample's fixed bin; an entry holds the P derivatives, then the value.
  constexpr unsigned int E = P + 1;
  double p[P]; // a copy the table cannot alias
  std::copy_n(products, P, p);
  const double term = value / m_MovingBinSize - m_MovingNormalizedMin;
  const auto lastIndex = static_cast<itk::OffsetValueType>(m_Bins) - 3;
  double weights[4];
  double slopes[4];
  itk::OffsetValueType firstBin;
  if (term >= 2.0 && term < static_cast<double>(lastIndex + 1))
  {
    firstBin = static_cast<itk::OffsetValueType>(term) - 1;
    fusedmattes::CubicBSplineWindow(static_cast<double>(firstBin) - term, weights, slopes);
  }
  else
  {
    // At the histogram's ends the window stays inside: the kernels' tails.
    firstBin = !(term >= 2.0) ? 1 : lastIndex - 1;
    double argument = static_cast<double>(firstBin) - term;
    for (unsigned int b = 0; b < 4; ++b, argument += 1.0)
    {
      weights[b] = fusedmattes::CubicBSpline(argument);
      slopes[b] = fusedmattes::CubicBSplineDerivative(argument);
    }
  }
  double* entry = rowEntries + firstBin * E;
  for (unsigned int b = 0; b < 4; ++b, entry += E)
  {
    fusedmattes::SubtractScaled<P>(entry, p, slopes[b]);
    entry[P] += weights[b];
  }
}

template <typename TFixedImage, typename TMovingImage>
template <typename TJacobian>
void FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::AccumulateSamples(
    itk::ThreadIdType t, const TJacobian& jacobian) const
{
  constexpr unsigned int P = TJacobian::kParameters;
  constexpr unsigned int E = P + 1;
  WorkUnitSums& unit = m_Units[t];
  const unsigned int bins = m_Bins;
  unit.counted = 0;
  unit.inCells = 0;
  // The reduction leaves the table at zero; should it not have run, zero it here.
  if (unit.summing && unit.hasRows)
  {
    const std::size_t first = std::size_t{unit.firstRow} * bins * E;
    const std::size_t entries = std::size_t{unit.lastRow - unit.firstRow + 1} * bins * E;
    std::fill_n(unit.table.begin() + first, entries, 0.0);
  }
  unit.summing = true;
  std::fill(unit.fixedMarginal.begin(), unit.fixedMarginal.end(), 0.0);

  const auto& samples = this->m_FixedImageSamples;
  const itk::SizeValueType units = m_Units.size();
  const itk::SizeValueType chunk = samples.size() / units;
  const itk::SizeValueType begin = t * chunk;
  const itk::SizeValueType end = t + 1 == units ? samples.size() : begin + chunk;
  const fusedmattes::CellFetcher<MovingPixelType> fetcher(jacobian.mapping, m_Grid);
  constexpr itk::SizeValueType fetchAhead = 3;
  for (itk::SizeValueType s = begin; s < end; ++s)
  {
    if (s + fetchAhead < end)
    {
      const auto& ahead = samples[s + fetchAhead].point;
      const double point[3] = {ahead[0], ahead[1], ahead[2]};
      fetcher.Fetch(point);
    }
    const auto& sample = samples[s];
    const double point[3] = {sample.point[0], sample.point[1], sample.point[2]};
    double mapped[3];
    jacobian.mapping.Map(point, mapped);
    double value;
    double gradient[3];
    const Sampled sampled = ValueAndGradient(mapped, value, gradient);
    if (sampled == Sampled::Outside)
      continue;
    unit.inCells += sampled == Sampled::InCells;
    const unsigned int row = sample.valueIndex;
    unit.fixedMarginal[row] += 1;
    double products[P];
    jacobian.InnerProducts(point, gradient, products);
    AddToHistogram<P>(unit.table.data() + std::size_t{row} * bins * E, value, products);
    ++unit.counted;
  }
}

template <typename TFixedImage, typename TMovingImage>
void FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::ReduceRows(
    itk::ThreadIdType t, double derivativeFactor) const
{
  const unsigned int bins = m_Bins;
  const unsigned int P = m_Parameters;
  const unsigned int E = P + 1;
  WorkUnitSums& share = m_Units[t];
  share.reducedSum = 0.0;
  for (int r = share.reduceFirstRow; r <= share.reduceLastRow; ++r)
  {
    const auto row = static_cast<unsigned int>(r);
    double* pdf = m_JointPDF + std::size_t{row} * bins;
    double* derivatives = m_Derivatives + std::size_t{row} * bins * P;
    std::fill_n(pdf, bins, 0.0);
    std::fill_n(derivatives, std::size_t{bins} * P, 0.0);
    // Every unit's row in unit order; a unit whose samples never reach the
    // row holds zeros there, which add nothing.
    double marginal = 0.0;
    for (WorkUnitSums& unit : m_Units)
    {
      marginal += unit.fixedMarginal[row];
      if (!unit.hasRows || row < unit.firstRow || row > unit.lastRow)
        continue;
      // Read once, and left at zero for the next evaluation.
      double* entry = unit.table.data() + std::size_t{row} * bins * E;
      for (unsigned int j = 0; j < bins; ++j, entry += E)
      {
        double* to = derivatives + std::size_t{j} * P;
        for (unsigned int mu = 0; mu < P; ++mu)
          to[mu] += entry[mu];
        pdf[j] += entry[P];
      }
      std::fill_n(unit.table.data() + std::size_t{row} * bins * E, std::size_t{bins} * E, 0.0);
    }
    m_FixedMarginal[row] = marginal;
    for (unsigned int j = 0; j < bins; ++j)
      share.reducedSum += pdf[j];
    for (std::size_t j = 0; j < std::size_t{bins} * P; ++j)
      derivatives[j] *= derivativeFactor;
  }
}

template <typename TFixedImage, typename TMovingImage>
void FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::RunWorkUnits(
    const std::function<void(itk::SizeValueType)>& unit) const
{
  const itk::SizeValueType units = m_Units.size();
  if (m_WorkUnitsOnCaller && m_WorkUnitsOnCaller->load())
  {
    for (itk::SizeValueType t = 0; t < units; ++t)
      unit(t);
    return;
  }
  this->m_Threader->ParallelizeArray(0, units, unit, nullptr);
}

template <typename TFixedImage, typename TMovingImage>
template <typename TJacobian>
void FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::Accumulate(
    const TJacobian& jacobian) const
{
  RunWorkUnits([this, &jacobian](itk::SizeValueType t)
               { AccumulateSamples(static_cast<itk::ThreadIdType>(t), jacobian); });
  itk::SizeValueType counted = 0;
  m_NumberOfSamplesInCells = 0;
  for (const WorkUnitSums& unit : m_Units)
  {
    counted += unit.counted;
    m_NumberOfSamplesInCells += unit.inCells;
  }
  this->m_NumberOfPixelsCounted = counted;
  const double derivativeFactor =
      1.0 / (m_MovingBinSize * static_cast<double>(this->m_NumberOfPixelsCounted));
  RunWorkUnits([this, derivativeFactor](itk::SizeValueType t)
               { ReduceRows(static_cast<itk::ThreadIdType>(t), derivativeFactor); });
  for (WorkUnitSums& unit : m_Units)
    unit.summing = false;
}

template <typename TFixedImage, typename TMovingImage>
void FusedMattesMutualInformationImageToImageMetric<
    TFixedImage, TMovingImage>::FinishValueAndDerivative(MeasureType& value,
                                                         DerivativeType& derivative) const
{
  const unsigned int bins = m_Bins;
  const unsigned int P = m_Parameters;
  double pdfSum = 0.0;
  for (const WorkUnitSums& unit : m_Units)
    pdfSum += unit.reducedSum;
  if (pdfSum < std::numeric_limits<double>::epsilon())
  {
    itkExceptionMacro("Joint PDF summed to zero");
  }

  std::fill(m_MovingMarginal.begin(), m_MovingMarginal.end(), 0.0);
  double fixedMass = 0.0;
  for (unsigned int i = 0; i < bins; ++i)
    fixedMass += m_FixedMarginal[i];
  const double normalization = 1.0 / pdfSum;
  for (unsigned int i = 0; i < bins; ++i)
  {
    double* pdf = m_JointPDF + std::size_t{i} * bins;
    for (unsigned int j = 0; j < bins; ++j)
    {
      pdf[j] *= normalization;
      m_MovingMarginal[j] += pdf[j];
    }
  }

  if (this->m_NumberOfPixelsCounted < this->m_NumberOfFixedImageSamples / 16)
  {
    itkExceptionMacro("Too many samples map outside moving image buffer: "
                      << this->m_NumberOfPixelsCounted << " / " << this->m_NumberOfFixedImageSamples
                      << std::endl);
  }
  if (fixedMass == 0.0)
  {
    itkExceptionMacro("Fixed image marginal PDF summed to zero");
  }
  for (unsigned int i = 0; i < bins; ++i)
    m_FixedMarginal[i] /= fixedMass;

  constexpr double closeToZero = std::numeric_limits<double>::epsilon();
  double sum = 0.0;
  for (unsigned int i = 0; i < bins; ++i)
  {
    const double fixedPDF = m_FixedMarginal[i];
    for (unsigned int j = 0; j < bins; ++j)
    {
      const double movingPDF = m_MovingMarginal[j];
      const double jointPDF = m_JointPDF[std::size_t{i} * bins + j];
      if (!(jointPDF > closeToZero && movingPDF > closeToZero))
        continue;
      const double ratio = std::log(jointPDF / movingPDF);
      if (fixedPDF > closeToZero)
        sum += jointPDF * (ratio - std::log(fixedPDF));
      const double* d = m_Derivatives + (std::size_t{i} * bins + j) * P;
      for (unsigned int mu = 0; mu < P; ++mu)
        derivative[mu] -= d[mu] * ratio;
    }
  }
  value = static_cast<MeasureType>(-1.0 * sum);
}

template <typename TFixedImage, typename TMovingImage>
void FusedMattesMutualInformationImageToImageMetric<
    TFixedImage, TMovingImage>::GetValueAndDerivative(const ParametersType& parameters,
                                                      MeasureType& value,
                                                      DerivativeType& derivative) const
{
  if (!m_UsesFusedLoop || m_FusedTransform != this->m_Transform.GetPointer() ||
      !this->GetUseExplicitPDFDerivatives())
  {
    Superclass::GetValueAndDerivative(parameters, value, derivative);
    return;
  }
  value = itk::NumericTraits<MeasureType>::ZeroValue();
  if (derivative.GetSize() != m_Parameters)
    derivative = DerivativeType(m_Parameters);
  derivative.Fill(0.0);
  m_JointPDF = this->GetJointPDF()->GetBufferPointer();
  m_Derivatives = this->GetJointPDFDerivatives()->GetBufferPointer();
  this->m_Transform->SetParameters(parameters);
  if (m_Kind == TransformKind::VersorRigid)
    Accumulate(fusedmattes::VersorRigidJacobian(
        *static_cast<const itk::VersorRigid3DTransform<double>*>(m_FusedTransform)));
  else
    Accumulate(fusedmattes::AffineJacobian(
        *static_cast<const itk::AffineTransform<double, 3>*>(m_FusedTransform)));
  FinishValueAndDerivative(value, derivative);
}

template <typename TFixedImage, typename TMovingImage>
void FusedMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::PrintSelf(
    std::ostream& os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "UsesFusedLoop: " << m_UsesFusedLoop << std::endl;
}
} // namespace zentrel
