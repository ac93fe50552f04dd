#pragma once

#include <itkImage.h>
#include <itkMath.h>
#include <itkMattesMutualInformationImageToImageMetric.h>

#include <array>
#include <atomic>
#include <functional>
#include <vector>

namespace zentrel
{
namespace fusedmattes
{
// Two doubles that the compiler adds, multiplies and divides side by side,
// each as it would alone.
using Pair = double __attribute__((vector_size(16)));

// The moving image as the toolkit's linear interpolator and central
// differences see it: buffer, index bounds and the physical-point-to-index
// mapping, with their arithmetic in their order.
template <typename TPixel> struct MovingGrid
{
  const TPixel* buffer = nullptr;
  itk::IndexValueType start[3] = {0, 0, 0};
  itk::IndexValueType end[3] = {0, 0, 0};
  itk::OffsetValueType stride[3] = {0, 0, 0};
  double lowest[3] = {0, 0, 0};
  double highest[3] = {0, 0, 0};
  double origin[3] = {0, 0, 0};
  double toIndex[3][3] = {};
  double halfSpacing[3] = {0, 0, 0};
  // Where a centre's index lies for it and its six neighbours to fall in
  // whole cells of the buffer: no clamping, no bounds, floors by truncation.
  double cellsLow[3] = {0, 0, 0};
  double cellsHigh[3] = {0, 0, 0};
  // The buffer offset of index 0, less the offset of index `start`.
  itk::OffsetValueType startOffset = 0;

  // The continuous index of a point, keeping the matrix's products and the
  // sums of their first one and two, so that a neighbour that differs in
  // one coordinate reuses what it shares.
  struct Probe
  {
    double products[3][3];
    double first[3];
    double firstTwo[3];
    double index[3];
  };

  void Locate(const double point[3], Probe& probe) const
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      const double relative = point[c] - origin[c];
      for (unsigned int r = 0; r < 3; ++r)
        probe.products[r][c] = toIndex[r][c] * relative;
    }
    for (unsigned int r = 0; r < 3; ++r)
    {
      probe.first[r] = 0.0 + probe.products[r][0];
      probe.firstTwo[r] = probe.first[r] + probe.products[r][1];
      probe.index[r] = probe.firstTwo[r] + probe.products[r][2];
    }
  }

  // The index of the point whose coordinate `axis` is `coordinate`, summed
  // as ((0 + p0) + p1) + p2 with that axis's product replaced.
  [[gnu::always_inline]] void Neighbour(const Probe& probe, unsigned int axis, double coordinate,
                                        double index[3]) const
  {
    const double relative = coordinate - origin[axis];
    for (unsigned int r = 0; r < 3; ++r)
    {
      const double product = toIndex[r][axis] * relative;
      if (axis == 2)
        index[r] = probe.firstTwo[r] + product;
      else if (axis == 1)
        index[r] = (probe.first[r] + product) + probe.products[r][2];
      else
        index[r] = ((0.0 + product) + probe.products[r][1]) + probe.products[r][2];
    }
  }

  // The indices of the two neighbours along `Axis` whose coordinates are
  // `coordinates` (below, above), each as Neighbour forms it.
  template <unsigned int Axis>
  [[gnu::always_inline]] void NeighbourPair(const Probe& probe, Pair coordinates,
                                            Pair index[3]) const
  {
    const Pair relative = coordinates - origin[Axis];
    for (unsigned int r = 0; r < 3; ++r)
    {
      const Pair product = toIndex[r][Axis] * relative;
      if constexpr (Axis == 2)
        index[r] = probe.firstTwo[r] + product;
      else if constexpr (Axis == 1)
        index[r] = (probe.first[r] + product) + probe.products[r][2];
      else
        index[r] = ((0.0 + product) + probe.products[r][1]) + probe.products[r][2];
    }
  }

  bool Inside(const double index[3]) const
  {
    // Written so that a NaN is outside.
    return index[0] >= lowest[0] && index[0] < highest[0] && index[1] >= lowest[1] &&
           index[1] < highest[1] && index[2] >= lowest[2] && index[2] < highest[2];
  }

  bool InCells(const double index[3]) const
  {
    return index[0] >= cellsLow[0] && index[0] < cellsHigh[0] && index[1] >= cellsLow[1] &&
           index[1] < cellsHigh[1] && index[2] >= cellsLow[2] && index[2] < cellsHigh[2];
  }

  // Trilinear interpolation at an index inside the buffer. Where the toolkit
  // leaves out an axis (no fraction, or no voxel beyond the last one) the
  // fraction 0 or the repeated voxel gives the very same number.
  double Interpolate(const double index[3]) const
  {
    double fraction[3];
    itk::OffsetValueType step[3];
    itk::OffsetValueType at = 0;
    for (unsigned int k = 0; k < 3; ++k)
    {
      itk::IndexValueType base = itk::Math::Floor<itk::IndexValueType>(index[k]);
      if (base < start[k])
        base = start[k];
      const double distance = index[k] - static_cast<double>(base);
      fraction[k] = distance > 0.0 ? distance : 0.0;
      step[k] = base + 1 > end[k] ? 0 : stride[k];
      at += (base - start[k]) * stride[k];
    }
    return Trilinear(buffer + at, step, fraction);
  }

  // The same at an index whose cell and the next lie in the buffer, which
  // the toolkit's rules leave unclamped: the same numbers, fewer steps.
  [[gnu::always_inline]] double InterpolateInCells(const double index[3]) const
  {
    double fraction[3];
    itk::OffsetValueType at = -startOffset;
    for (unsigned int k = 0; k < 3; ++k)
    {
      const auto base = static_cast<itk::IndexValueType>(index[k]);
      fraction[k] = index[k] - static_cast<double>(base);
      at += base * stride[k];
    }
    const itk::OffsetValueType step[3] = {1, stride[1], stride[2]};
    return Trilinear(buffer + at, step, fraction);
  }

  // InterpolateInCells at two indices side by side.
  [[gnu::always_inline]] Pair InterpolatePairInCells(const Pair index[3]) const
  {
    Pair fraction[3];
    itk::OffsetValueType at[2] = {-startOffset, -startOffset};
    for (unsigned int k = 0; k < 3; ++k)
    {
      const itk::IndexValueType base[2] = {static_cast<itk::IndexValueType>(index[k][0]),
                                           static_cast<itk::IndexValueType>(index[k][1])};
      const Pair floor = {static_cast<double>(base[0]), static_cast<double>(base[1])};
      fraction[k] = index[k] - floor;
      at[0] += base[0] * stride[k];
      at[1] += base[1] * stride[k];
    }
    const TPixel* a = buffer + at[0];
    const TPixel* b = buffer + at[1];
    const auto voxels = [a, b](itk::OffsetValueType offset) {
      return Pair{static_cast<double>(a[offset]), static_cast<double>(b[offset])};
    };
    return Weighed<Pair>(voxels, {1, stride[1], stride[2]}, fraction);
  }

  // The eight voxels from v on, `step` apart along each axis, weighed
  // along x, then y, then z.
  [[gnu::always_inline]] static double
  Trilinear(const TPixel* v, const itk::OffsetValueType step[3], const double fraction[3])
  {
    const auto voxel = [v](itk::OffsetValueType offset) { return static_cast<double>(v[offset]); };
    return Weighed<double>(voxel, {step[0], step[1], step[2]}, fraction);
  }

  // The eight voxels that `voxel` gives at the offsets of the cell's corners
  // (`step` apart along each axis), weighed along x, then y, then z; one
  // value, or two side by side, in the same operations.
  template <typename TValue, typename TVoxel>
  [[gnu::always_inline]] static TValue Weighed(const TVoxel& voxel,
                                               const std::array<itk::OffsetValueType, 3>& step,
                                               const TValue fraction[3])
  {
    const TValue v000 = voxel(0);
    const TValue v100 = voxel(step[0]);
    const TValue v010 = voxel(step[1]);
    const TValue v110 = voxel(step[0] + step[1]);
    const TValue v001 = voxel(step[2]);
    const TValue v101 = voxel(step[0] + step[2]);
    const TValue v011 = voxel(step[1] + step[2]);
    const TValue v111 = voxel(step[0] + step[1] + step[2]);
    const TValue x00 = v000 + (v100 - v000) * fraction[0];
    const TValue x10 = v010 + (v110 - v010) * fraction[0];
    const TValue x01 = v001 + (v101 - v001) * fraction[0];
    const TValue x11 = v011 + (v111 - v011) * fraction[0];
    const TValue xx0 = x00 + (x10 - x00) * fraction[1];
    const TValue xx1 = x01 + (x11 - x01) * fraction[1];
    return xx0 + (xx1 - xx0) * fraction[2];
  }
};
} // namespace fusedmattes

/** \class FusedMattesMutualInformationImageToImageMetric
 * The toolkit's Mattes mutual information with a fused value-and-derivative
 * pass for the transforms the registrations use: for a versor rigid or an
 * affine transform and linear interpolation, one loop per work unit maps each
 * sample, interpolates the moving image and its central differences, forms
 * the transform's Jacobian from the sample's point without allocating, and
 * fills the Parzen-window joint histogram and its derivatives. The samples,
 * work units, histogram and every sum are the toolkit's, in the toolkit's
 * order, so value and derivative equal the toolkit's to the last bit, and
 * GetJointPDF() and GetJointPDFDerivatives() hold what the toolkit's would.
 * Where a sample and its six neighbours lie in whole cells of the moving
 * buffer, the interpolation skips the toolkit's bounds rules, which would
 * change nothing there, and takes each axis's two neighbours side by side;
 * the window's kernels inside the histogram take their pieces without
 * branches; each work unit keeps its histogram and derivatives in one
 * table, and fetches the cells of the samples ahead.
 *
 * Whatever else the metric is given (another transform, a moving-image mask,
 * implicit PDF derivatives, the precomputed image gradient, another
 * interpolator) runs the toolkit's own code, as does GetValue.
 */
template <typename TFixedImage, typename TMovingImage>
class ITK_TEMPLATE_EXPORT FusedMattesMutualInformationImageToImageMetric
    : public itk::MattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(FusedMattesMutualInformationImageToImageMetric);

  using Self = FusedMattesMutualInformationImageToImageMetric;
  using Superclass = itk::MattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(FusedMattesMutualInformationImageToImageMetric,
               itk::MattesMutualInformationImageToImageMetric);

  using MeasureType = typename Superclass::MeasureType;
  using DerivativeType = typename Superclass::DerivativeType;
  using ParametersType = typename Superclass::ParametersType;
  using TransformType = typename Superclass::TransformType;
  using MovingImageType = TMovingImage;
  using MovingPixelType = typename TMovingImage::PixelType;

  static_assert(TFixedImage::ImageDimension == 3 && TMovingImage::ImageDimension == 3,
                "the fused pass is written for volumes");

  void Initialize() override;

  void GetValueAndDerivative(const ParametersType& parameters, MeasureType& value,
                             DerivativeType& derivative) const override;

  // True when the latest Initialize() set up the fused pass.
  itkGetConstMacro(UsesFusedLoop, bool);

  // Of the latest fused evaluation's counted samples, those whose point and
  // six neighbours lay in whole cells of the moving buffer; the others took
  // the toolkit's rules for the buffer's edge.
  itkGetConstMacro(NumberOfSamplesInCells, itk::SizeValueType);

  // While *flag is true the fused pass runs its work units one after another
  // on the calling thread, not on the toolkit's threads; the flag may change
  // from another thread at any time, and the numbers are the same either way.
  // Null (the default): always the toolkit's threads.
  void SetWorkUnitsOnCallerWhile(const std::atomic<bool>* flag) { m_WorkUnitsOnCaller = flag; }

protected:
  FusedMattesMutualInformationImageToImageMetric() = default;
  ~FusedMattesMutualInformationImageToImageMetric() override = default;

  void PrintSelf(std::ostream& os, itk::Indent indent) const override;

private:
  enum class TransformKind
  {
    VersorRigid,
    Affine,
    Other
  };

  // One work unit's histogram and its derivatives in one table (fixed bin,
  // moving bin, then the parameters' derivatives and the histogram's
  // value), its fixed-image marginal, and the fixed bins its samples reach.
  struct WorkUnitSums
  {
    std::vector<double> table;
    std::vector<double> fixedMarginal;
    itk::SizeValueType counted = 0;
    itk::SizeValueType inCells = 0;
    bool summing = false; // accumulated and not yet reduced
    unsigned int firstRow = 0;
    unsigned int lastRow = 0;
    bool hasRows = false;
    // The toolkit's share of the histogram rows in its reduction.
    int reduceFirstRow = 0;
    int reduceLastRow = -1;
    double reducedSum = 0.0;
  };

  static TransformKind KindOf(const TransformType* transform);
  bool CanFuse() const;
  bool SetUpMovingGrid();
  void SetUpWorkUnits();

  template <typename TJacobian> void Accumulate(const TJacobian& jacobian) const;
  void RunWorkUnits(const std::function<void(itk::SizeValueType)>& unit) const;
  template <typename TJacobian>
  void AccumulateSamples(itk::ThreadIdType unit, const TJacobian& jacobian) const;
  enum class Sampled
  {
    Outside, // outside the buffer or the moving image's range: not counted
    InCells,
    NearEdge
  };
  Sampled ValueAndGradient(const double mapped[3], double& value, double gradient[3]) const;
  template <unsigned int P>
  void AddToHistogram(double* rowEntries, double value, const double products[P]) const;
  void ReduceRows(itk::ThreadIdType unit, double derivativeFactor) const;
  void FinishValueAndDerivative(MeasureType& value, DerivativeType& derivative) const;

  bool m_UsesFusedLoop = false;
  mutable itk::SizeValueType m_NumberOfSamplesInCells = 0;
  const std::atomic<bool>* m_WorkUnitsOnCaller = nullptr;
  TransformKind m_Kind = TransformKind::Other;
  const TransformType* m_FusedTransform = nullptr;
  fusedmattes::MovingGrid<MovingPixelType> m_Grid;
  double m_MovingMin = 0.0;
  double m_MovingMax = 0.0;
  double m_MovingBinSize = 0.0;
  double m_MovingNormalizedMin = 0.0;
  unsigned int m_Bins = 0;
  unsigned int m_Parameters = 0;
  mutable std::vector<WorkUnitSums> m_Units;
  // The reduced histogram and derivatives go where the toolkit keeps its
  // own (GetJointPDF(), GetJointPDFDerivatives()).
  mutable double* m_JointPDF = nullptr;
  mutable double* m_Derivatives = nullptr;
  mutable std::vector<double> m_FixedMarginal;
  mutable std::vector<double> m_MovingMarginal;
};

extern template class FusedMattesMutualInformationImageToImageMetric<itk::Image<unsigned short, 3>,
                                                                     itk::Image<unsigned short, 3>>;
extern template class FusedMattesMutualInformationImageToImageMetric<itk::Image<float, 3>,
                                                                     itk::Image<float, 3>>;
} // namespace zentrel
