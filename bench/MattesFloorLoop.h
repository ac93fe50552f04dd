#pragma once

#include <itkAffineTransform.h>
#include <itkVersorRigid3DTransform.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

// The least arithmetic that gives the Mattes metric's value and derivative
// for a versor rigid or an affine transform and linear interpolation of the
// moving image, on the metric's own samples: a floor for the metric's speed.
// One pass on one thread into one table; its sums run in another order than
// the toolkit's, so its numbers agree to about 1e-13, not to the bit.
//  - the samples are copied once into compact records (point, fixed bin);
//  - the transform and the point-to-index mapping are one affine map, and a
//    neighbour's index is the centre's plus a step fixed per evaluation;
//  - where the centre and its six neighbours are at least one interpolation
//    cell inside the buffer, no bounds are looked at; near the edge the
//    toolkit's rules (outside, clamped cells, zero gradient);
//  - the Parzen window's four weights and slopes are the cubic B-spline's
//    pieces as polynomials of the fractional bin, without branches;
//  - the Jacobian products come from coefficients formed once per evaluation;
//  - the joint histogram and its derivatives share one table;
//  - the rows of the cells a few samples ahead are fetched into the cache.
template <typename TImage> class MattesFloorLoop
{
public:
  using Rigid = itk::VersorRigid3DTransform<double>;
  using Affine = itk::AffineTransform<double, 3>;

  template <typename TSamples>
  MattesFloorLoop(const TImage* moving, unsigned bins, const TSamples& samples)
      : buffer(moving->GetBufferPointer()), bins(bins)
  {
    records.reserve(samples.size());
    for (const auto& sample : samples)
      records.push_back({{sample.point[0], sample.point[1], sample.point[2]}, sample.valueIndex});
    setUpGrid(moving);
    const std::size_t voxels = moving->GetBufferedRegion().GetNumberOfPixels();
    low = *std::min_element(buffer, buffer + voxels);
    high = *std::max_element(buffer, buffer + voxels);
    binSize = (high - low) / (bins - 4.0);
    normalizedLow = low / binSize - 2.0;
  }

  double ValueAndDerivative(const Rigid& t, std::vector<double>& derivative)
  {
    // The Jacobian's rotation columns are linear in the point's offset from
    // the centre: j[r][k] = sum over c of k[r][k][c] * offset[c].
    const auto q = t.GetVersor();
    const double x = q.GetX(), y = q.GetY(), z = q.GetZ(), w = q.GetW();
    const double f = 2.0 / w;
    const double k[3][3][3] = {{{0, f * (y * w + x * z), f * (z * w - x * y)},
                                {f * -2 * y * w, f * (x * w + y * z), f * (w * w - y * y)},
                                {f * -2 * z * w, f * (z * z - w * w), f * (x * w - y * z)}},
                               {{f * (y * w - x * z), f * -2 * x * w, f * (x * x - w * w)},
                                {f * (x * w - y * z), 0, f * (z * w + x * y)},
                                {f * (w * w - z * z), f * -2 * z * w, f * (y * w + x * z)}},
                               {{f * (z * w + x * y), f * (w * w - x * x), f * -2 * x * w},
                                {f * (y * y - w * w), f * (z * w - x * y), f * -2 * y * w},
                                {f * (x * w + y * z), f * (y * w - x * z), 0}}};
    const auto c = t.GetCenter();
    const double centre[3] = {c[0], c[1], c[2]};
    return run<6>(t.GetMatrix(), t.GetOffset(), derivative,
                  [&](const double* p, const double* g, double* ip)
                  {
                    const double o[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
                    for (unsigned kk = 0; kk < 3; ++kk)
                    {
                      double sum = 0.0;
                      for (unsigned r = 0; r < 3; ++r)
                        sum +=
                            g[r] * (k[r][kk][0] * o[0] + k[r][kk][1] * o[1] + k[r][kk][2] * o[2]);
                      ip[kk] = sum;
                    }
                    ip[3] = g[0];
                    ip[4] = g[1];
                    ip[5] = g[2];
                  });
  }

  double ValueAndDerivative(const Affine& t, std::vector<double>& derivative)
  {
    const auto c = t.GetCenter();
    const double centre[3] = {c[0], c[1], c[2]};
    return run<12>(t.GetMatrix(), t.GetOffset(), derivative,
                   [&](const double* p, const double* g, double* ip)
                   {
                     const double o[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
                     for (unsigned r = 0; r < 3; ++r)
                     {
                       ip[3 * r] = o[0] * g[r];
                       ip[3 * r + 1] = o[1] * g[r];
                       ip[3 * r + 2] = o[2] * g[r];
                       ip[9 + r] = g[r];
                     }
                   });
  }

private:
  struct Record
  {
    double point[3];
    unsigned row;
  };

  void setUpGrid(const TImage* moving)
  {
    const auto region = moving->GetBufferedRegion();
    const auto toIndex = moving->GetInverseDirection();
    for (unsigned k = 0; k < 3; ++k)
    {
      first[k] = region.GetIndex()[k];
      last[k] = first[k] + static_cast<long>(region.GetSize()[k]) - 1;
      stride[k] = static_cast<long>(moving->GetOffsetTable()[k]);
      origin[k] = moving->GetOrigin()[k];
      inverseSpacing[k] = 1.0 / moving->GetSpacing()[k];
    }
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned c = 0; c < 3; ++c)
        a[r][c] = toIndex[r][c] / moving->GetSpacing()[r];
    for (unsigned r = 0; r < 3; ++r)
    {
      double reach = 0.0;
      for (unsigned d = 0; d < 3; ++d)
      {
        halfStep[d][r] = 0.5 * moving->GetSpacing()[d] * a[r][d];
        reach = std::max(reach, std::abs(halfStep[d][r]));
      }
      // Indices truncate to their floor from 0 up.
      fastLow[r] = std::max(0L, first[r]) + reach + 1e-6;
      fastHigh[r] = last[r] - reach - 1e-6;
    }
  }

  bool inside(const double* ci) const
  {
    return ci[0] >= first[0] - 0.5 && ci[0] < last[0] + 0.5 && ci[1] >= first[1] - 0.5 &&
           ci[1] < last[1] + 0.5 && ci[2] >= first[2] - 0.5 && ci[2] < last[2] + 0.5;
  }

  bool fast(const double* ci) const
  {
    return ci[0] >= fastLow[0] && ci[0] < fastHigh[0] && ci[1] >= fastLow[1] &&
           ci[1] < fastHigh[1] && ci[2] >= fastLow[2] && ci[2] < fastHigh[2];
  }

  // The nine rows about the nearest voxel on their way into the cache.
  void fetch(const double* ci) const
  {
    if (!fast(ci))
      return;
    long at[3];
    for (unsigned k = 0; k < 3; ++k)
      at[k] = std::clamp(static_cast<long>(ci[k] + 0.5), first[k] + 1, last[k] - 1) - first[k];
    const auto* centre = buffer + (at[0] - 1) + at[1] * stride[1] + at[2] * stride[2];
    for (const long z : {-stride[2], 0L, stride[2]})
      for (const long y : {-stride[1], 0L, stride[1]})
        __builtin_prefetch(centre + z + y);
  }

  static double lerp(double a, double b, double f) { return a + (b - a) * f; }

  // Within the cells: no clamping.
  double interpolate(const double* ci) const
  {
    const long b0 = static_cast<long>(ci[0]);
    const long b1 = static_cast<long>(ci[1]);
    const long b2 = static_cast<long>(ci[2]);
    const double f0 = ci[0] - b0, f1 = ci[1] - b1, f2 = ci[2] - b2;
    const auto* v =
        buffer + (b0 - first[0]) + (b1 - first[1]) * stride[1] + (b2 - first[2]) * stride[2];
    const long s1 = stride[1], s2 = stride[2];
    const double y0 = lerp(lerp(v[0], v[1], f0), lerp(v[s1], v[s1 + 1], f0), f1);
    const double y1 = lerp(lerp(v[s2], v[s2 + 1], f0), lerp(v[s1 + s2], v[s1 + s2 + 1], f0), f1);
    return lerp(y0, y1, f2);
  }

  // Near the edge: cells clamped to the buffer as the toolkit clamps them.
  double interpolateClamped(const double* ci) const
  {
    long at = 0;
    long step[3];
    double f[3];
    for (unsigned k = 0; k < 3; ++k)
    {
      long b = static_cast<long>(std::floor(ci[k]));
      if (b < first[k])
        b = first[k];
      f[k] = std::max(0.0, ci[k] - b);
      step[k] = b < last[k] ? stride[k] : 0;
      at += (b - first[k]) * stride[k];
    }
    const auto* v = buffer + at;
    const double y0 =
        lerp(lerp(v[0], v[step[0]], f[0]), lerp(v[step[1]], v[step[0] + step[1]], f[0]), f[1]);
    const double y1 = lerp(lerp(v[step[2]], v[step[0] + step[2]], f[0]),
                           lerp(v[step[1] + step[2]], v[step[0] + step[1] + step[2]], f[0]), f[1]);
    return lerp(y0, y1, f[2]);
  }

  // The value and gradient at a sample's index; false where the toolkit skips it.
  bool sampleAt(const double* ci, double& value, double* g) const
  {
    if (fast(ci))
    {
      value = interpolate(ci);
      for (unsigned d = 0; d < 3; ++d)
      {
        const double below[3] = {ci[0] - halfStep[d][0], ci[1] - halfStep[d][1],
                                 ci[2] - halfStep[d][2]};
        const double above[3] = {ci[0] + halfStep[d][0], ci[1] + halfStep[d][1],
                                 ci[2] + halfStep[d][2]};
        g[d] = (interpolate(above) - interpolate(below)) * inverseSpacing[d];
      }
      return true;
    }
    if (!inside(ci))
      return false;
    value = interpolateClamped(ci);
    for (unsigned d = 0; d < 3; ++d)
    {
      const double below[3] = {ci[0] - halfStep[d][0], ci[1] - halfStep[d][1],
                               ci[2] - halfStep[d][2]};
      const double above[3] = {ci[0] + halfStep[d][0], ci[1] + halfStep[d][1],
                               ci[2] + halfStep[d][2]};
      g[d] = inside(below) && inside(above)
                 ? (interpolateClamped(above) - interpolateClamped(below)) * inverseSpacing[d]
                 : 0.0;
    }
    return true;
  }

  template <unsigned P, typename TMatrix, typename TOffset, typename TJacobian>
  double run(const TMatrix& m, const TOffset& o, std::vector<double>& derivative,
             const TJacobian& jacobian)
  {
    constexpr unsigned E = P + 1; // an entry: the histogram, then its P derivatives
    // Sample point to moving index in one map.
    double map[3][3];
    double shift[3];
    for (unsigned r = 0; r < 3; ++r)
    {
      shift[r] = 0.0;
      for (unsigned c = 0; c < 3; ++c)
      {
        map[r][c] = a[r][0] * m(0, c) + a[r][1] * m(1, c) + a[r][2] * m(2, c);
        shift[r] += a[r][c] * (o[c] - origin[c]);
      }
    }
    table.assign(std::size_t{bins} * bins * E, 0.0);
    fixedCount.assign(bins, 0.0);
    const long lastWindow = static_cast<long>(bins) - 3;
    double counted = 0.0;
    const auto indexOf = [&](const double* p, double* ci)
    {
      for (unsigned r = 0; r < 3; ++r)
        ci[r] = map[r][0] * p[0] + map[r][1] * p[1] + map[r][2] * p[2] + shift[r];
    };
    constexpr std::size_t fetchAhead = 3;
    for (std::size_t s = 0; s < records.size(); ++s)
    {
      if (s + fetchAhead < records.size())
      {
        double ahead[3];
        indexOf(records[s + fetchAhead].point, ahead);
        fetch(ahead);
      }
      const Record& sample = records[s];
      const double* p = sample.point;
      double ci[3];
      indexOf(p, ci);
      double value;
      double g[3];
      if (!sampleAt(ci, value, g) || value < low || value > high)
        continue;
      const double term = value / binSize - normalizedLow;
      const long window = std::clamp(static_cast<long>(term), 2L, lastWindow);
      const double f = term - static_cast<double>(window);
      const double f2 = f * f, f3 = f2 * f, e = 1.0 - f;
      constexpr double sixth = 1.0 / 6.0;
      const double weights[4] = {e * e * e * sixth, (3.0 * f3 - 6.0 * f2 + 4.0) * sixth,
                                 (-3.0 * f3 + 3.0 * f2 + 3.0 * f + 1.0) * sixth, f3 * sixth};
      const double slopes[4] = {0.5 * e * e, 2.0 * f - 1.5 * f2, 1.5 * e * e - 2.0 * e, -0.5 * f2};
      double ip[P];
      jacobian(p, g, ip);
      double* entry = table.data() + (std::size_t{sample.row} * bins + window - 1) * E;
      for (unsigned b = 0; b < 4; ++b, entry += E)
      {
        entry[0] += weights[b];
        for (unsigned mu = 0; mu < P; ++mu)
          entry[1 + mu] -= ip[mu] * slopes[b];
      }
      fixedCount[sample.row] += 1.0;
      counted += 1.0;
    }
    return finish<P>(counted, derivative);
  }

  template <unsigned P> double finish(double counted, std::vector<double>& derivative) const
  {
    constexpr unsigned E = P + 1;
    double total = 0.0;
    for (std::size_t i = 0; i < table.size(); i += E)
      total += table[i];
    double fixedTotal = 0.0;
    for (double count : fixedCount)
      fixedTotal += count;
    std::vector<double> moving(bins, 0.0);
    for (unsigned i = 0; i < bins; ++i)
      for (unsigned j = 0; j < bins; ++j)
        moving[j] += table[(std::size_t{i} * bins + j) * E];
    const double eps = std::numeric_limits<double>::epsilon();
    const double scale = 1.0 / (binSize * counted);
    derivative.assign(P, 0.0);
    double sum = 0.0;
    for (unsigned i = 0; i < bins; ++i)
    {
      const double fixed = fixedCount[i] / fixedTotal;
      const double logFixed = fixed > eps ? std::log(fixed) : 0.0;
      for (unsigned j = 0; j < bins; ++j)
      {
        const double* entry = table.data() + (std::size_t{i} * bins + j) * E;
        const double joint = entry[0] / total;
        const double marginal = moving[j] / total;
        if (joint <= eps || marginal <= eps)
          continue;
        const double ratio = std::log(joint / marginal);
        if (fixed > eps)
          sum += joint * (ratio - logFixed);
        for (unsigned mu = 0; mu < P; ++mu)
          derivative[mu] -= entry[1 + mu] * ratio;
      }
    }
    for (double& d : derivative)
      d *= scale;
    return -sum;
  }

  std::vector<Record> records;
  const typename TImage::PixelType* buffer;
  unsigned bins;
  long first[3], last[3], stride[3];
  double origin[3], inverseSpacing[3];
  double a[3][3];        // physical offset from the origin to index
  double halfStep[3][3]; // [axis][index row]: half a spacing along a physical axis
  double fastLow[3], fastHigh[3];
  double low, high, binSize, normalizedLow;
  std::vector<double> table, fixedCount;
};
