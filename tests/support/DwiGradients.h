#pragma once

#include <itkVector.h>

#include <optional>
#include <vector>

// Gradient tables for synthetic DWIs. A gradient is a direction in the
// measurement frame; (0,0,0) marks a baseline (b = 0) volume.
namespace zentrel::testing
{
using Gradient = itk::Vector<double, 3>;
using GradientTable = std::vector<Gradient>;

Gradient makeGradient(double x, double y, double z);

// n unit directions spread evenly over the half-sphere z >= 0, treating g and
// -g as the same direction (as diffusion does). Deterministic.
GradientTable spreadDirections(unsigned n);

enum class BaselinePlacement
{
  First,      // all baselines before the diffusion-weighted volumes
  Interleaved // baselines spread through the table, the first at index 0
};

struct GradientTableOptions
{
  unsigned baselines = 1;
  unsigned directions = 30;
  unsigned repetitions = 1; // each direction acquired this many times in a row
  BaselinePlacement placement = BaselinePlacement::First;
};

GradientTable makeGradientTable(const GradientTableOptions& options);

// A gradient this short gives an effective b below 0.1 at b = 1000, which
// converters write for "b = 0" volumes that were not exactly zero.
constexpr double kBaselineGradientNorm = 0.01;

bool isBaseline(const Gradient& gradient);
std::optional<unsigned> firstBaselineIndex(const GradientTable& gradients);
} // namespace zentrel::testing
