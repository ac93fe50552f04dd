/*
 * Writes the QC-result XML file of a batch run. The protocol and the result are first reduced to
 * the point where the file ends; then the writer is opened and BatchFile writes the image,
 * diffusion and DWI-check entries up to that point. Within the DWI check, each volume gets its own
 * entry, and what its slice, interlace and gradient parts say depends on which check excluded it
 * and on whether an earlier check stopped the run. Entries nest, so every startEntry needs its
 * endEntry on each path, and closing the writer decides whether the file counts as written.
 */
#include "QCResultBatchWriter.h"

#include "ControlEscapes.h"
#include "Protocol.h"
#include "QCResult.h"
#include "QCResultFormat.h"
#include "QCResultXmlWriter.h"

#include <algorithm>
#include <array>

namespace F = QCResultFormat;

namespace
{
// Where the file ends: a refused run and a run stopped by an information
// check end it after that check's entry.
enum class FileEnd
{
  Complete,
  // Gives the same body as ImageCheck, but is not reported as terminated at an information check.
  RefusedRun,
  ImageCheck,
  DiffusionCheck
};

// The first match wins, in the order of the checks: if both information checks stopped the run,
// the file ends at the image entry.
FileEnd fileEnd(Protocol& protocol, QCResult& result)
{
  // 255 has every bit set, so it is told apart before the bits are read.
  if (result.Get_result() == RESULT_NOT_RUN)
    return FileEnd::RefusedRun;
  if (F::imageCheckStopped(protocol, result))
    return FileEnd::ImageCheck;
  if (F::diffusionCheckStopped(protocol, result))
    return FileEnd::DiffusionCheck;
  return FileEnd::Complete;
}

QString passWord(bool passed)
{
  return passed ? F::pass : F::failBatch;
}

// Finds the first record whose GradientNum is the given volume, or null if there is none; later
// duplicates are ignored. The pointer leads into the caller's vector, so it holds only while that
// vector is unchanged.
template <typename Record> const Record* recordOf(const std::vector<Record>& records, int gradient)
{
  const auto found =
      std::find_if(records.begin(), records.end(),
                   [gradient](const Record& r) { return r.GradientNum == gradient; });
  return found == records.end() ? nullptr : &*found;
}

// Writes the body of one file. It keeps references only, so the writer, protocol and result must
// outlive it.
class BatchFile
{
public:
  BatchFile(QCResultXmlWriter& xml, Protocol& protocol, QCResult& result)
      : xml(xml), protocol(protocol), result(result)
  {
    // Both flags are worked out once here, as they hold for the whole run and are asked again for
    // every volume.
    sliceStopped = F::sliceCheckStopped(protocol, result);
    interlaceStopped = F::interlaceCheckStopped(protocol, result);
  }

  void writeBody(FileEnd end)
  {
    // A refused run has no check results to show, so it shares the short body of a stopped image
    // check.
    if (end == FileEnd::RefusedRun || end == FileEnd::ImageCheck)
    {
      writeTerminatedImageInformation();
      return;
    }
    writeImageInformation();
    if (end == FileEnd::DiffusionCheck)
    {
      writeTerminatedDiffusionInformation();
      return;
    }
    writeDiffusionInformation();
    writeDWICheck();
  }

private:
  // A control character in the DWI's name is no XML text: it is written as
  // the notes write it. Other names are written as they are.
  void writeFileName()
  {
    const std::string name = result.GetImageInformationCheckResult().info.toStdString();
    xml.entryWithValue("file name", QString::fromStdString(zentrel::EscapedControls(
                                        name, zentrel::Backslashes::Kept)));
  }

  void writeTerminatedImageInformation()
  {
    xml.startEntry("ImageInformation");
    xml.value(F::failPipelineTerminated);
    writeFileName();
    xml.endEntry();
  }

  void writeImageInformation()
  {
    xml.startEntry("ImageInformation");
    // With the check off, the entry holds a word saying so and the file name; with it on, there is
    // no such word, and the file name is followed by one pass or fail entry per property.
    if (!protocol.GetImageProtocol().bCheck)
    {
      xml.value(F::infoNotCheckedBatch);
      writeFileName();
    }
    else
    {
      const ImageInformationCheckResult& image = result.GetImageInformationCheckResult();
      writeFileName();
      xml.entryWithValue("origin", passWord(image.origin));
      xml.entryWithValue("size", passWord(image.size));
      xml.entryWithValue("space", passWord(image.space));
      xml.entryWithValue("spacedirection", passWord(image.spacedirection));
      xml.entryWithValue("spacing", passWord(image.spacing));
    }
    xml.endEntry();
  }

  void writeTerminatedDiffusionInformation()
  {
    xml.startEntry("DiffusionInformation");
    xml.value(F::failPipelineTerminated);
    xml.endEntry();
  }

  void writeDiffusionInformation()
  {
    xml.startEntry("DiffusionInformation");
    if (!protocol.GetDiffusionProtocol().bCheck)
      xml.value(F::infoNotCheckedBatch);
    else
    {
      const DiffusionInformationCheckResult& diffusion =
          result.GetDiffusionInformationCheckResult();
      xml.entryWithValue("b value", passWord(diffusion.b));
      xml.entryWithValue("gradient", passWord(diffusion.gradient));
      xml.entryWithValue("measurementFrame", passWord(diffusion.measurementFrame));
    }
    xml.endEntry();
  }

  void writeDWICheck()
  {
    xml.startEntry("DWI Check");
    const F::OverallWords words = F::overallWords(protocol, result, F::Writer::Batch);
    xml.entryWithValue("SliceWiseCheck", words.slice);
    xml.entryWithValue("InterlaceWiseCheck", words.interlace);
    xml.entryWithValue("GradientWiseCheck", words.gradient);
    // The entry appears only when a fallback was recorded, so a reader of the file cannot count on
    // it.
    if (!result.GetBaselineAverageFallback().isEmpty())
      xml.entryWithValue("BaselineAverage", F::baselineAverageFallbackWord(result));
    const auto& gradients = result.GetIntensityMotionCheckResult();
    // The position in this vector is the volume's number: the slice, interlace and gradient
    // records are matched to it by their GradientNum.
    for (std::size_t i = 0; i < gradients.size(); ++i)
      writeGradient(static_cast<int>(i), gradients[i]);
    xml.endEntry();
  }

  // The processing code names the check that excluded the volume, and the three check entries
  // derive their words from it. For a volume excluded by the interlace check, with all checks on
  // and none stopping the run, they say include, exclude and not applicable.
  void writeGradient(int index, const GradientIntensityMotionCheckResult& gradient)
  {
    xml.startEntry(F::gradientEntryName(index));
    xml.processing(F::processingWord(gradient.processing));
    xml.entryWithValue("OriginalDir", F::direction(gradient.OriginalDir));
    xml.entryWithValue("ReplacedDir", F::direction(gradient.ReplacedDir));
    xml.entryWithValue("CorrectedDir", F::direction(gradient.CorrectedDir));
    writeSliceWiseCheck(index, gradient.processing);
    writeInterlaceWiseCheck(index, gradient.processing);
    writeGradientWiseCheck(index, gradient.processing);

    xml.startEntry("Visual Check");
    xml.entryWithValue(F::visualCheckEntryName(index),
                       F::visualCheckingWord(gradient.VisualChecking));
    xml.endEntry();
    xml.entryWithValue("QC_Index", QString::number(gradient.QCIndex));
    xml.endEntry();
  }

  // Only an exclusion by this very check counts here: a volume that a later check excluded still
  // reads as included. With the check off the entry stays empty.
  void writeSliceWiseCheck(int index, int processing)
  {
    xml.startEntry("SliceWiseCheck");
    if (protocol.GetSliceCheckProtocol().bCheck)
    {
      if (processing == QC_EXCLUDE_SLICECHECK)
      {
        xml.processing(F::checkExclude);
        writeBadSlices(index);
      }
      else
        xml.processing(F::checkInclude);
    }
    xml.endEntry();
  }

  // Slice number and correlation are written as neighbouring entries without a common parent, so
  // only their order ties them together. A volume with two bad slices gets four entries: number,
  // correlation, number, correlation.
  void writeBadSlices(int index)
  {
    for (const SliceWiseCheckResult& slice : result.GetSliceWiseCheckResult())
    {
      if (slice.GradientNum != index)
        continue;
      xml.entryWithValue("Slice#", QString::number(slice.SliceNum));
      xml.entryWithValue("Correlation", F::metric(slice.Correlation));
    }
  }

  void writeInterlaceWiseCheck(int index, int processing)
  {
    xml.startEntry("InterlaceWiseCheck");
    // Tested before the protocol's switch: once the slice check stopped the run, the entry reads
    // not applicable even if this check is off.
    if (sliceStopped)
      xml.processing(F::notApplicable);
    else if (protocol.GetInterlaceCheckProtocol().bCheck)
    {
      xml.processing(processing == QC_EXCLUDE_INTERLACECHECK ? F::checkExclude
                     : processing == QC_EXCLUDE_SLICECHECK   ? F::notApplicable
                                                             : F::checkInclude);
      // Written whatever the word above says, as long as the volume has a record; without one the
      // entry holds the word alone.
      if (const InterlaceWiseCheckResult* r = recordOf(result.GetInterlaceWiseCheckResult(), index))
        writeInterlaceMetrics(index, *r);
    }
    xml.endEntry();
  }

  void writeInterlaceMetrics(int index, const InterlaceWiseCheckResult& r)
  {
    writeMotion("Interlace", {r.AngleX, r.AngleY, r.AngleZ},
                {r.TranslationX, r.TranslationY, r.TranslationZ});
    xml.entryWithValue("InterlaceMetric(MI)", F::metric(r.Metric));
    // Volume 0 is compared with the baseline limit whatever its direction.
    colouredEntry(index == 0 ? "InterlaceCorrelation_Baseline" : "InterlaceCorrelation",
                  r.Correlation);
  }

  void writeGradientWiseCheck(int index, int processing)
  {
    xml.startEntry("GradientWiseCheck");
    // Either earlier stop is enough, since this check comes last of the three.
    if (sliceStopped || interlaceStopped)
      xml.processing(F::notApplicable);
    else if (protocol.GetGradientCheckProtocol().bCheck)
    {
      // A volume already excluded by the slice or interlace check gets not applicable rather than
      // include.
      const bool excludedEarlier =
          processing == QC_EXCLUDE_SLICECHECK || processing == QC_EXCLUDE_INTERLACECHECK;
      xml.value(processing == QC_EXCLUDE_GRADIENTCHECK ? F::checkExclude
                : excludedEarlier                      ? F::notApplicable
                                                       : F::checkInclude);
      if (const GradientWiseCheckResult* r = recordOf(result.GetGradientWiseCheckResult(), index))
        writeGradientMetrics(*r);
    }
    xml.endEntry();
  }

  void writeGradientMetrics(const GradientWiseCheckResult& r)
  {
    writeMotion("Gradient", {r.AngleX, r.AngleY, r.AngleZ},
                {r.TranslationX, r.TranslationY, r.TranslationZ});
    xml.entryWithValue("GradientMetric(MI)", F::metric(r.MutualInformation));
  }

  // Writes six entries, the three angles before the three translations. Names are put together
  // from the parts: prefix Interlace, Angle and axis X give InterlaceAngleX.
  void writeMotion(const QString& prefix, const std::array<double, 3>& angles,
                   const std::array<double, 3>& translations)
  {
    static const char* const axes[] = {"X", "Y", "Z"};
    for (int k = 0; k < 3; ++k)
      colouredEntry(prefix + "Angle" + axes[k], angles[k]);
    for (int k = 0; k < 3; ++k)
      colouredEntry(prefix + "Translation" + axes[k], translations[k]);
  }

  // The name serves twice, as the entry's label and as the key by which F::colour judges the
  // number against the protocol, so renaming an entry also affects its colour.
  void colouredEntry(const QString& name, double number)
  {
    xml.startEntry(name);
    xml.coloured(F::colour(name, number, protocol), F::metric(number));
    xml.endEntry();
  }

  QCResultXmlWriter& xml;
  Protocol& protocol;
  QCResult& result;
  bool sliceStopped = false;
  bool interlaceStopped = false;
};
} // namespace

// Returns two independent facts: whether the file was written and whether an information check
// ended the run. The second is set even when the file cannot be opened.
BatchQCResultOutcome WriteBatchQCResult(const std::string& fileName, Protocol& protocol,
                                        QCResult& result)
{
  const FileEnd end = fileEnd(protocol, result);
  BatchQCResultOutcome outcome;
  // Decided from the record alone: a file that cannot be written does not
  // change how the run ends.
  outcome.terminatedAtInformationCheck =
      end == FileEnd::ImageCheck || end == FileEnd::DiffusionCheck;

  QCResultXmlWriter xml;
  if (!xml.open(QString::fromStdString(fileName)))
  {
    outcome.written = false;
    return outcome;
  }
  BatchFile(xml, protocol, result).writeBody(end);
  // The body's writes report nothing back here, so success rests on the result of closing.
  outcome.written = xml.close();
  return outcome;
}
