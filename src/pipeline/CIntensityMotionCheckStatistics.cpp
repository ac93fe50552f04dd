/*
 * Counts baselines, directions, shells and repetitions for the loaded DWI and again for what a run
 * leaves, then judges the second set against the first. The first count works on
 * m_GradientDirectionContainer, which must be filled by then; the second reads a table of its own
 * from the image it is given. The validation comes last, because it compares the members both have
 * set. It reports failures as bits and as lines for console and report.
 */
#include "CIntensityMotionCheck.h"

#include "DWIGradientTable.h"

#include <iostream>
#include <locale>
#include <sstream>

// What the loaded DWI's gradient table holds, what a run leaves of it, and the
// final validation of what is left.

void CIntensityMotionCheck::collectDiffusionStatistics()
{
  const gradients::DirectionStatistics statistics = gradients::CollectStatistics(
      zentrel::dwigradients::GroupDirections(*m_GradientDirectionContainer));
  // A table without baselines keeps the count of an earlier load.
  if (statistics.hasBaselineGroup)
    m_baselineNumber = statistics.baselines;
  m_gradientDirNumber = statistics.Directions();
  m_bValueNumber = statistics.shells;

  const std::vector<int>& counts = statistics.counts;
  // With fewer than two counts there is nothing to compare, and m_repetitionNumber keeps its
  // former value. Unequal counts are printed but stop nothing.
  if (counts.size() < 2)
    std::cout << " too less independent gradient dir detected in DWI " << std::endl;
  else
  {
    m_repetitionNumber = statistics.Repetition();
    for (std::size_t j : statistics.RepetitionMismatches())
      std::cout << "DWI data error. Not all the gradient directions have same repetition. "
                << "GradientNumber= " << j << " " << counts[j] << " != " << counts.front()
                << std::endl;
  }
  // Relies on m_baselineNumber set above: 70 entries with 6 baselines leave 64 gradient volumes.
  m_gradientNumber = static_cast<int>(m_GradientDirectionContainer->Size()) - m_baselineNumber;
}

void CIntensityMotionCheck::collectLeftDiffusionStatistics(DwiImagePointer dwi,
                                                           std::string reportfilename)
{
  auto directions = GradientDirectionContainerType::New();
  // A negative start value is how the reader notices that the header gave no b-value.
  double bValue = -1.0;
  // Without a DWI (no volume left) nothing is left to count.
  if (dwi)
    GetGradientDirections(dwi, bValue, directions);
  // The reader's verdict is not used: it fills the container before it refuses six or fewer
  // entries, so a small remainder is still counted. Without a DWI the container is empty.
  const auto groups = zentrel::dwigradients::GroupDirections(*directions);

  const gradients::DirectionStatistics left = gradients::CollectStatistics(groups);
  m_baselineLeftNumber = left.baselines;
  m_repetitionLeftNumber = left.counts;
  m_gradientDirLeftNumber = left.DirectionsWithVolumes();
  m_gradientLeftNumber = left.GradientVolumes();
  m_bValueLeftNumber = left.shells;
  m_bLeftStatisticsDone = true;

  std::vector<std::string> numbers = {
      "\tbaselineLeftNumber: " + std::to_string(m_baselineLeftNumber),
      "\tbValueLeftNumber: " + std::to_string(m_bValueLeftNumber),
      "\tgradientDirLeftNumber: " + std::to_string(m_gradientDirLeftNumber)};
  std::cout << "Left DWI Diffusion: " << std::endl;
  for (const std::string& line : numbers)
    std::cout << line << std::endl;
  // An empty name ends the function here, so the table of directions below is left out of the
  // console output as well.
  if (reportfilename.empty())
    return;

  std::vector<std::string> lines = {"--------------------------------",
                                    "Diffusion Gradient information:", "Left DWI Diffusion: "};
  lines.insert(lines.end(), numbers.begin(), numbers.end());
  std::vector<std::string> groupLines;
  for (std::size_t j = 0; j < groups.size(); ++j)
  {
    std::ostringstream line;
    // The classic locale keeps the decimal point, whatever locale the program runs in.
    line.imbue(std::locale::classic());
    const GradientDirectionType& d = groups[j].direction;
    // One row holds the group's index, its direction and its number of volumes, for instance 0, [
    // 0, 0, 0 ] and 6 for six baselines.
    line << "\t" << j << "\t[ " << d[0] << ", " << d[1] << ", " << d[2] << " ]"
         << "\t" << groups[j].count;
    groupLines.push_back(line.str());
    std::cout << line.str() << std::endl;
  }
  lines.insert(lines.end(), groupLines.begin(), groupLines.end());
  m_Outputs.AppendLinesToReport(reportfilename, lines);
}

unsigned char CIntensityMotionCheck::validateLeftDiffusionStatistics()
{
  // Beside the run's other outputs, so an output folder holds them all.
  const std::string suffix = protocol->GetImageProtocol().reportFileNameSuffix;
  const std::string fileName = m_Outputs.ReportFileName(suffix);

  std::vector<std::string> lines = {"================================", "  QC result summary:",
                                    "================================"};
  // Zero means that every test passed. The tests are independent, so several bits can be set at
  // once.
  unsigned char bits = 0;
  // Six directions pass, five fail.
  if (m_gradientDirLeftNumber < 6)
  {
    lines.push_back("\tGradient direction # is less than 6!");
    bits |= LEFT_TOO_FEW_DIRECTIONS;
  }
  // A run that lost every volume lost its baselines too (or, without any,
  // left a single-shell DWI nothing better).
  const bool nothingLeft = m_baselineLeftNumber == 0 && m_gradientLeftNumber == 0;
  const bool lostBaselines = nothingLeft && (m_baselineNumber > 0 || m_bValueNumber == 1);
  // One remaining shell without a baseline fails, while two remaining shells with gradient volumes
  // pass. The second condition covers a run that left no volumes at all.
  if (m_baselineLeftNumber == 0 && (m_bValueLeftNumber == 1 || lostBaselines))
  {
    lines.push_back("\tSingle b-value DWI without a b0/baseline!");
    bits |= LEFT_SINGLE_SHELL_WITHOUT_BASELINE;
  }
  // The tolerance is used as a fraction of the original directions. With 30 directions and 0.5 the
  // limit is 15: losing 15 passes, losing 16 sets the bit. The comparison is made in double, so
  // the limit is not rounded.
  if (static_cast<double>(m_gradientDirNumber - m_gradientDirLeftNumber) >
      m_gradientDirNumber * protocol->GetBadGradientPercentageTolerance())
  {
    lines.push_back("\tToo many bad gradient directions found! ");
    bits |= LEFT_TOO_MANY_DIRECTIONS_LOST;
  }
  for (const std::string& line : lines)
    std::cout << line << std::endl;
  // Without a report name the summary goes to the console only.
  if (!fileName.empty())
    m_Outputs.AppendLinesToReport(fileName, lines);
  return bits;
}
