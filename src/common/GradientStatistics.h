#pragma once

#include <vnl/vnl_vector_fixed.h>

#include <cstddef>
#include <vector>

// Counting the gradient directions of a DWI or a protocol: baselines, distinct
// directions, shells and repetitions. Shared by the protocol, the DWI filters
// and the pipeline driver.
namespace gradients
{
using Direction = vnl_vector_fixed<double, 3>;

// True when all three components compare equal to 0 (so -0 is zero, NaN never).
bool IsZeroDirection(const Direction& d);

// The squared length, summed as (x*x + y*y) + z*z.
double ShellValue(const Direction& d);

// One distinct direction, compared exactly, with the number of volumes (or of
// kept volumes) that carry it, in order of first appearance.
struct DirectionGroup
{
  Direction direction;
  int count = 0;
};

// Groups the directions; with keep flags, a dropped volume adds 0 to its
// group (its direction is still listed).
std::vector<DirectionGroup> GroupDirections(const std::vector<Direction>& directions,
                                            const std::vector<bool>* kept = nullptr);

// Shells among the non-baseline groups that count at least minimumCount
// volumes: squared lengths within 0.001 of a listed one count as that shell.
int CountShells(const std::vector<DirectionGroup>& groups, int minimumCount = 0);

struct DirectionStatistics
{
  bool hasBaselineGroup = false; // a (0,0,0) group is listed (it may count 0 kept volumes)
  int baselines = 0;             // the count of the (0,0,0) group
  std::vector<int> counts;       // per non-baseline group, in order of appearance
  int shells = 0;                // CountShells with the minimum count asked for
  int volumes = 0;               // the sum of all counts, baselines included

  int Directions() const { return static_cast<int>(counts.size()); }
  // Non-baseline groups that count at least one volume, and their volumes.
  int DirectionsWithVolumes() const;
  int GradientVolumes() const { return volumes - baselines; }
  // Positions j > 0 whose count differs from the first group's.
  std::vector<std::size_t> RepetitionMismatches() const;
  // The common count of the non-baseline groups, -1 when they differ, 0 without any.
  int Repetition() const;
};

DirectionStatistics CollectStatistics(const std::vector<DirectionGroup>& groups,
                                      int minimumShellCount = 0);
} // namespace gradients
