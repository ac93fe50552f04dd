/*
 * Builds gradient tables without any randomness, so equal options give equal tables.
 * spreadDirections starts from a spiral, lets the points repel each other and folds them onto the
 * upper half; makeGradientTable then repeats each direction and places the zero baselines.
 */
#include "DwiGradients.h"

#include <algorithm>
#include <cmath>

namespace zentrel::testing
{
namespace
{
// Golden-angle spiral over z in (0, 1]: a good start, but it leaves pairs
// near the equator almost antipodal, i.e. almost the same diffusion direction.
GradientTable spiralHalfSphere(unsigned n)
{
  const double goldenAngle = M_PI * (3.0 - std::sqrt(5.0));
  GradientTable directions(n);
  for (unsigned i = 0; i < n; ++i)
  {
    // The middle of n equal bands in z, which cover equal areas of the sphere: n = 4 gives 0.875,
    // 0.625, 0.375 and 0.125.
    const double z = 1.0 - (i + 0.5) / n;
    const double r = std::sqrt(1.0 - z * z);
    const double phi = i * goldenAngle;
    directions[i] = makeGradient(r * std::cos(phi), r * std::sin(phi), z);
  }
  return directions;
}

// Repulsion between point i and both j and -j.
Gradient antipodalRepulsion(const GradientTable& points, unsigned i)
{
  Gradient force(0.0);
  for (unsigned j = 0; j < points.size(); ++j)
  {
    if (j == i)
      continue;
    for (const Gradient& other : {points[j], -points[j]})
    {
      const Gradient d = points[i] - other;
      // The floor avoids a division by zero when two points coincide.
      const double distance = std::max(d.GetNorm(), 1e-9);
      force += d / (distance * distance * distance);
    }
  }
  // Only the part along the sphere moves the point.
  return force - points[i] * (force * points[i]);
}

void relaxOnSphere(GradientTable& points)
{
  const unsigned iterations = 150;
  // Square root of the half-sphere's area per point, about 0.46 for 30 points.
  const double typicalSpacing = std::sqrt(2.0 * M_PI / points.size());
  for (unsigned iteration = 0; iteration < iterations; ++iteration)
  {
    // Every force is computed before a point moves, so the result doesn't depend on the order
    // within an iteration.
    GradientTable forces(points.size());
    double largest = 1e-12;
    for (unsigned i = 0; i < points.size(); ++i)
    {
      forces[i] = antipodalRepulsion(points, i);
      largest = std::max(largest, forces[i].GetNorm());
    }
    // The point with the largest force moves 0.2 spacings at first, and the step shrinks linearly
    // so that the points settle.
    const double step = 0.2 * typicalSpacing * (1.0 - double(iteration) / iterations) / largest;
    for (unsigned i = 0; i < points.size(); ++i)
    {
      points[i] += forces[i] * step;
      points[i].Normalize();
    }
  }
}

void foldOntoUpperHalf(GradientTable& points)
{
  // Relaxing can push points below the equator; -g stands for the same diffusion direction.
  for (Gradient& g : points)
    if (g[2] < 0.0)
      g = -g;
}
} // namespace

Gradient makeGradient(double x, double y, double z)
{
  Gradient g;
  g[0] = x;
  g[1] = y;
  g[2] = z;
  return g;
}

GradientTable spreadDirections(unsigned n)
{
  GradientTable directions = spiralHalfSphere(n);
  if (n > 1)
    relaxOnSphere(directions);
  foldOntoUpperHalf(directions);
  return directions;
}

GradientTable makeGradientTable(const GradientTableOptions& options)
{
  GradientTable weighted;
  for (const Gradient& g : spreadDirections(options.directions))
    weighted.insert(weighted.end(), options.repetitions, g);

  const Gradient baseline(0.0);
  if (options.placement == BaselinePlacement::First || options.baselines == 0)
  {
    GradientTable table(options.baselines, baseline);
    table.insert(table.end(), weighted.begin(), weighted.end());
    return table;
  }
  // Baseline b, then its share of the weighted volumes, for each b in turn.
  GradientTable table;
  const std::size_t count = weighted.size();
  // Neighbouring shares meet at the same bound, so no volume is lost or doubled. Ten weighted
  // volumes and three baselines give shares of 3, 3 and 4, with baselines at 0, 4 and 8.
  for (std::size_t b = 0; b < options.baselines; ++b)
  {
    table.push_back(baseline);
    table.insert(table.end(), weighted.begin() + b * count / options.baselines,
                 weighted.begin() + (b + 1) * count / options.baselines);
  }
  return table;
}

bool isBaseline(const Gradient& gradient)
{
  return gradient.GetNorm() < kBaselineGradientNorm;
}

std::optional<unsigned> firstBaselineIndex(const GradientTable& gradients)
{
  const auto found = std::find_if(gradients.begin(), gradients.end(), isBaseline);
  if (found == gradients.end())
    return std::nullopt;
  return unsigned(found - gradients.begin());
}
} // namespace zentrel::testing
