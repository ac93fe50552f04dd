#pragma once

#include <functional>
#include <vector>

namespace zentrel
{
/** The gradient-wise check's reference volume: the first baseline that is
 * not blank, or, when the DWI has no baseline, the first volume that is not
 * blank.
 */
struct GradientReference
{
  enum class Outcome
  {
    Found,      // index is the reference
    None,       // every baseline (without baselines: every volume) is blank
    NotYetKnown // the volumes seen so far do not settle it
  };

  Outcome outcome = Outcome::NotYetKnown;
  unsigned int index = 0; // the reference when found, else `first`
  unsigned int first = 0; // the first baseline; 0 without baselines
  bool amongBaselines = false;

  // The reference among the volumes whose baseline flags are given, in
  // volume order. With wholeDwi false these are only the first volumes of a
  // DWI, the others still to come, and the outcome is NotYetKnown until they
  // settle it: a first baseline and a baseline from it on that is not blank.
  // blank(i) is asked only for volumes the choice depends on.
  static GradientReference Choose(const std::vector<bool>& baseline,
                                  const std::function<bool(unsigned int)>& blank, bool wholeDwi);
};
} // namespace zentrel
