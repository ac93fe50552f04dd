/*
 * Turns a run's codes, numbers and failure bits into the words of the result file. The small
 * converters stand alone; the verdicts build on each other. overallWords counts the exclusions,
 * works out how many volumes each later check still had, and combines that with the protocol's
 * flags and the result bits through checkWord and verdict. The colour path looks a metric's name
 * up in a static table and compares its number with the matching protocol threshold. Nothing here
 * changes the protocol or the result, though both come in as non-const references.
 */
#include "QCResultFormat.h"

#include "Protocol.h"

#include <map>

namespace QCResultFormat
{
QString processingWord(int code)
{
  // Indexed by ProcessingCode, so the order must follow the enum's values. A code added after
  // QC_EXCLUDE_MANUALLY needs a word here and a higher upper bound in the range test below.
  static const char* const words[] = {"INCLUDE",
                                      "BASELINE_AVERAGED",
                                      "EDDY_MOTION_CORRECTED",
                                      "EXCLUDE_SLICECHECK",
                                      "EXCLUDE_INTERLACECHECK",
                                      "EXCLUDE_GRADIENTCHECK",
                                      "EXCLUDE"};
  return QLatin1String(code >= 0 && code <= QC_EXCLUDE_MANUALLY ? words[code] : words[0]);
}

QString visualCheckingWord(int status)
{
  if (status == VC_INCLUDE)
    return QStringLiteral("Include");
  if (status == VC_EXCLUDE)
    return QStringLiteral("Exclude");
  return QStringLiteral("NoChange");
}

QString gradientEntryName(int index)
{
  // Four is a minimum width: 7 gives "gradient_0007", while 12345 keeps all five digits.
  return QStringLiteral("gradient_%1").arg(index, 4, 10, QLatin1Char('0'));
}

QString visualCheckEntryName(int index)
{
  return QStringLiteral("VC_Status_%1").arg(index, 4, 10, QLatin1Char('0'));
}

QString direction(const Direction& d)
{
  // Markers without an L ignore the locale, so the decimal separator stays a point: 0.5 is written
  // "0.500000".
  return QStringLiteral("%1 %2 %3").arg(d[0], 0, 'f', 6).arg(d[1], 0, 'f', 6).arg(d[2], 0, 'f', 6);
}

QString metric(double value)
{
  // The six digits are significant ones, not decimals: 0.123456789 becomes "0.123457" and 1234567
  // becomes "1.23457e+06".
  return QString::number(value, 'g', 6);
}

namespace
{
// Selects both the protocol threshold and the direction of the comparison in withinLimit.
enum class Limit
{
  InterlaceRotation,
  InterlaceTranslation,
  InterlaceBaselineCorrelation,
  InterlaceGradientCorrelation,
  GradientRotation,
  GradientTranslation
};

const std::map<QString, Limit>& colouredMetrics()
{
  // Keys must equal the entry names exactly, case included, or the entry loses its colour. The
  // baseline correlation has a key of its own because its threshold differs from that of the other
  // gradients.
  static const std::map<QString, Limit> metrics = {
      {"InterlaceAngleX", Limit::InterlaceRotation},
      {"InterlaceAngleY", Limit::InterlaceRotation},
      {"InterlaceAngleZ", Limit::InterlaceRotation},
      {"InterlaceTranslationX", Limit::InterlaceTranslation},
      {"InterlaceTranslationY", Limit::InterlaceTranslation},
      {"InterlaceTranslationZ", Limit::InterlaceTranslation},
      {"InterlaceCorrelation_Baseline", Limit::InterlaceBaselineCorrelation},
      {"InterlaceCorrelation", Limit::InterlaceGradientCorrelation},
      {"GradientAngleX", Limit::GradientRotation},
      {"GradientAngleY", Limit::GradientRotation},
      {"GradientAngleZ", Limit::GradientRotation},
      {"GradientTranslationX", Limit::GradientTranslation},
      {"GradientTranslationY", Limit::GradientTranslation},
      {"GradientTranslationZ", Limit::GradientTranslation},
  };
  return metrics;
}

// Motions are within their limit below it, correlations above it; signed
// and strict, so a large negative angle counts as within.
bool withinLimit(Limit limit, double number, Protocol& protocol)
{
  // A number equal to its threshold is outside, whichever way the comparison runs. So is a NaN,
  // since every comparison with it is false; colour then answers "red".
  const InterlaceCheckProtocol& interlace = protocol.GetInterlaceCheckProtocol();
  const GradientCheckProtocol& gradient = protocol.GetGradientCheckProtocol();
  switch (limit)
  {
  case Limit::InterlaceRotation:
    return interlace.rotationThreshold > number;
  case Limit::InterlaceTranslation:
    return interlace.translationThreshold > number;
  case Limit::InterlaceBaselineCorrelation:
    return number > interlace.correlationThresholdBaseline;
  case Limit::InterlaceGradientCorrelation:
    return number > interlace.correlationThresholdGradient;
  case Limit::GradientRotation:
    return gradient.rotationThreshold > number;
  case Limit::GradientTranslation:
    return gradient.translationThreshold > number;
  }
  return false;
}
} // namespace

bool isColouredMetric(const QString& entryName)
{
  return colouredMetrics().count(entryName) > 0;
}

QString colour(const QString& entryName, double number, Protocol& protocol)
{
  const auto found = colouredMetrics().find(entryName);
  if (found == colouredMetrics().end())
    return QString();
  return withinLimit(found->second, number, protocol) ? QStringLiteral("green")
                                                      : QStringLiteral("red");
}

QString verdict(int excluded, int examined, double threshold)
{
  if (examined <= 0)
    return pass;
  const double share = static_cast<double>(excluded) / static_cast<double>(examined);
  // Without the casts the integer division would give 0 for any partial exclusion. The comparison
  // is strict: 2 of 10 against a threshold of 0.2 still passes, 3 of 10 fails.
  return share > threshold ? fail : pass;
}

namespace
{

// Off: "Not Set"; failed and stopped the run: "Fail Pipeline Termination";
// otherwise the check's verdict.
QString checkWord(bool on, bool failed, bool quit, int excluded, int examined, double threshold)
{
  if (!on)
    return notSet;
  // The failure bit alone does not decide the word: without the quit flag the share of excluded
  // volumes does, so a check with its bit set can still read "Pass".
  if (failed && quit)
    return failPipelineTermination;
  return verdict(excluded, examined, threshold);
}
} // namespace

ExcludedCounts excludedCounts(QCResult& result)
{
  ExcludedCounts counts;
  for (const GradientIntensityMotionCheckResult& g : result.GetIntensityMotionCheckResult())
  {
    // A gradient holds a single code, so it adds to at most one of the three counts. Those
    // excluded manually, or not at all, add to the total only.
    ++counts.total;
    counts.slice += g.processing == QC_EXCLUDE_SLICECHECK;
    counts.interlace += g.processing == QC_EXCLUDE_INTERLACECHECK;
    counts.gradient += g.processing == QC_EXCLUDE_GRADIENTCHECK;
  }
  return counts;
}

bool imageCheckStopped(Protocol& protocol, QCResult& result)
{
  const ImageProtocol& image = protocol.GetImageProtocol();
  const ImageInformationCheckResult& found = result.GetImageInformationCheckResult();
  // Only size and spacing can stop the run, each through its own flag; a mismatch in origin, space
  // or directions alone does not.
  const bool sizeStop = !found.size && image.bQuitOnCheckSizeFailure;
  const bool spacingStop = !found.spacing && image.bQuitOnCheckSpacingFailure;
  return image.bCheck && (result.Get_result() & RESULT_IMAGE_INFORMATION_FAILED) &&
         (sizeStop || spacingStop);
}

bool diffusionCheckStopped(Protocol& protocol, QCResult& result)
{
  const DiffusionProtocol& diffusion = protocol.GetDiffusionProtocol();
  return diffusion.bCheck && diffusion.bQuitOnCheckFailure &&
         (result.Get_result() & RESULT_DIFFUSION_INFORMATION_FAILED);
}

bool sliceCheckStopped(Protocol& protocol, QCResult& result)
{
  return (result.Get_result() & RESULT_SLICE_CHECK_FAILED) &&
         protocol.GetSliceCheckProtocol().bQuitOnCheckFailure;
}

bool interlaceCheckStopped(Protocol& protocol, QCResult& result)
{
  return (result.Get_result() & RESULT_INTERLACE_CHECK_FAILED) &&
         protocol.GetInterlaceCheckProtocol().bQuitOnCheckFailure;
}

OverallWords overallWords(Protocol& protocol, QCResult& result, Writer writer)
{
  const SliceCheckProtocol& slice = protocol.GetSliceCheckProtocol();
  const InterlaceCheckProtocol& interlace = protocol.GetInterlaceCheckProtocol();
  const GradientCheckProtocol& gradient = protocol.GetGradientCheckProtocol();
  const unsigned char bits = result.Get_result();
  const bool sliceStopped = sliceCheckStopped(protocol, result);
  const bool interlaceStopped = interlaceCheckStopped(protocol, result);
  const double threshold = interlace.correlationThresholdGradient;
  const bool panel = writer == Writer::Panel;

  const ExcludedCounts excluded = excludedCounts(result);
  // Each check is measured against the volumes that earlier checks left over. Of 10 volumes with 2
  // excluded by slice and 3 by interlace, the interlace share is 3 of 8 and the gradient check
  // examines 5.
  const int interlaceExamined = excluded.total - excluded.slice;
  const int gradientExamined = interlaceExamined - excluded.interlace;

  OverallWords words;
  words.slice = checkWord(slice.bCheck, bits & RESULT_SLICE_CHECK_FAILED, slice.bQuitOnCheckFailure,
                          excluded.slice, excluded.total, threshold);

  // After a slice stop the interlace counts mean nothing, so no verdict is computed; a check that
  // is switched off still reads "Not Set".
  if (sliceStopped)
    words.interlace = !interlace.bCheck ? notSet : panel ? notApplicable : QString();
  else
    words.interlace =
        checkWord(interlace.bCheck, bits & RESULT_INTERLACE_CHECK_FAILED,
                  interlace.bQuitOnCheckFailure, excluded.interlace, interlaceExamined, threshold);

  // A check left without a volume to examine, because an earlier one
  // excluded every volume, judged nothing.
  const QString judgedNothing = panel ? notApplicable : QString();
  // Must follow the assignment above, which it overrides: for zero examined volumes verdict would
  // have answered "Pass".
  if (!sliceStopped && interlace.bCheck && interlaceExamined <= 0)
    words.interlace = judgedNothing;

  const bool earlierStop = sliceStopped || interlaceStopped;
  const bool gradientMayBeCut =
      panel ? slice.bQuitOnCheckFailure || interlace.bQuitOnCheckFailure : earlierStop;
  // The panel enters this branch on a quit flag alone. If slice has its flag set and nothing
  // stopped, the panel's word is empty, while the batch run goes on to a verdict.
  if (gradientMayBeCut)
    words.gradient = !gradient.bCheck ? notSet : (panel && earlierStop) ? notApplicable : QString();
  else
    words.gradient = gradient.bCheck && gradientExamined <= 0
                         ? judgedNothing
                         : checkWord(gradient.bCheck, bits & RESULT_GRADIENT_CHECK_FAILED,
                                     gradient.bQuitOnCheckFailure, excluded.gradient,
                                     gradientExamined, threshold);
  return words;
}

QString baselineAverageFallbackWord(QCResult& result)
{
  // The prefix is added even to an empty reason, so callers need to test for a fallback first.
  return QStringLiteral("Direct: ") + result.GetBaselineAverageFallback();
}
} // namespace QCResultFormat
