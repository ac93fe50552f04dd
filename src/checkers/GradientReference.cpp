/*
 * Chooses the reference volume in one forward scan over the baseline flags, stopping at the first
 * candidate that is not blank.
 */
#include "GradientReference.h"

#include <algorithm>

namespace zentrel
{
GradientReference GradientReference::Choose(const std::vector<bool>& baseline,
                                            const std::function<bool(unsigned int)>& blank,
                                            bool wholeDwi)
{
  GradientReference choice;
  const auto firstBaseline = std::find(baseline.begin(), baseline.end(), true);
  choice.amongBaselines = firstBaseline != baseline.end();
  // Without a baseline so far a later volume may still be one.
  if (!choice.amongBaselines && !wholeDwi)
    return choice;
  choice.first =
      choice.amongBaselines ? static_cast<unsigned int>(firstBaseline - baseline.begin()) : 0;
  choice.index = choice.first;
  const auto volumes = static_cast<unsigned int>(baseline.size());
  for (unsigned int i = choice.first; i < volumes; ++i)
  {
    if ((choice.amongBaselines && !baseline[i]) || blank(i))
      continue;
    choice.outcome = Outcome::Found;
    choice.index = i;
    return choice;
  }
  // Every candidate was blank. With flags false, true, true and both baselines blank, index stays
  // at 1, the first baseline; only for a whole DWI is that final.
  choice.outcome = wholeDwi ? Outcome::None : Outcome::NotYetKnown;
  return choice;
}
} // namespace zentrel
