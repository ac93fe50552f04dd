/*
 * Turns a list of gradient directions into counts. GroupDirections merges exactly equal vectors,
 * and CollectStatistics walks the groups, setting the zero one apart as baselines, before
 * CountShells gathers the squared lengths. The methods of DirectionStatistics work from the stored
 * counts on each call.
 */
#include "GradientStatistics.h"

#include <cmath>

namespace gradients
{
bool IsZeroDirection(const Direction& d)
{
  return d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0;
}

double ShellValue(const Direction& d)
{
  return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

std::vector<DirectionGroup> GroupDirections(const std::vector<Direction>& directions,
                                            const std::vector<bool>* kept)
{
  std::vector<DirectionGroup> groups;
  for (std::size_t i = 0; i < directions.size(); ++i)
  {
    const Direction& d = directions[i];
    // When given, kept needs a flag for every direction: its length is not checked.
    const int weight = !kept || (*kept)[i] ? 1 : 0;
    bool found = false;
    for (DirectionGroup& group : groups)
      if (group.direction[0] == d[0] && group.direction[1] == d[1] && group.direction[2] == d[2])
      {
        group.count += weight;
        found = true;
        break;
      }
    if (!found)
      groups.push_back({d, weight});
  }
  return groups;
}

int CountShells(const std::vector<DirectionGroup>& groups, int minimumCount)
{
  std::vector<double> shells;
  for (const DirectionGroup& group : groups)
  {
    if (IsZeroDirection(group.direction))
      continue;
    const double value = ShellValue(group.direction);
    bool known = false;
    // Compared with the value that opened the shell, so order matters: 1.0, 1.0008, 1.0016 give
    // two shells, as 1.0016 is too far from 1.0.
    for (double shell : shells)
      if (std::fabs(shell - value) < 0.001)
        known = true;
    // A group below the minimum opens no shell, but a later one of that length still can.
    if (!known && group.count >= minimumCount)
      shells.push_back(value);
  }
  return static_cast<int>(shells.size());
}

int DirectionStatistics::DirectionsWithVolumes() const
{
  int directions = 0;
  for (int count : counts)
    directions += count > 0 ? 1 : 0;
  return directions;
}

std::vector<std::size_t> DirectionStatistics::RepetitionMismatches() const
{
  std::vector<std::size_t> mismatches;
  for (std::size_t j = 1; j < counts.size(); ++j)
    if (counts[j] != counts.front())
      mismatches.push_back(j);
  return mismatches;
}

int DirectionStatistics::Repetition() const
{
  // front() below needs at least one count.
  if (counts.empty())
    return 0;
  return RepetitionMismatches().empty() ? counts.front() : -1;
}

DirectionStatistics CollectStatistics(const std::vector<DirectionGroup>& groups,
                                      int minimumShellCount)
{
  DirectionStatistics statistics;
  for (const DirectionGroup& group : groups)
  {
    statistics.volumes += group.count;
    if (IsZeroDirection(group.direction))
    {
      // Assigned, not added: GroupDirections yields at most one zero group, since -0 equals 0
      // there.
      statistics.hasBaselineGroup = true;
      statistics.baselines = group.count;
    }
    else
      statistics.counts.push_back(group.count);
  }
  statistics.shells = CountShells(groups, minimumShellCount);
  return statistics;
}
} // namespace gradients
