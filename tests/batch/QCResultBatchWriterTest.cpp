/*
 * Builds protocols and results in memory, has WriteBatchQCResult turn them into a QC-result file
 * in a scratch folder, and checks the text or XML that comes out. BatchRun holds the protocol and
 * result of one run; a test changes it first and then calls write, since the file shows the state
 * at that call. Most checks go through an outline, a short indented listing of the XML entries
 * that can be compared as a string. Others search the raw text, compare the whole file with a
 * stored one, or load it again with XmlStreamReader. Expected values rest on the defaults that
 * BatchRun leaves in place, so a changed default can alter many cases at once.
 */
#include "QCResultBatchWriter.h"

#include "ModelTestSupport.h"
#include "Protocol.h"
#include "QCResult.h"
#include "QCResultFormat.h"
#include "XmlStreamReader.h"

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
// A run of the given number of gradients, every check on with its default
// quit flags, nothing excluded, and one interlace and one gradient-wise
// record per gradient.
struct BatchRun
{
  // The gradient list and both record lists are filled in step, so a fresh run has record i for
  // gradient i. Tests that model dropped volumes break this on purpose. Slice-wise records are not
  // added, which is why an untouched SliceWiseCheck entry shows no nested count.
  explicit BatchRun(int gradients)
  {
    result.Clear();
    // This name comes back in the expected texts as the value of "file name", so the two must
    // change together.
    result.GetImageInformationCheckResult().info = "dwi.nrrd";
    result.GetIntensityMotionCheckResult().resize(gradients);
    for (int i = 0; i < gradients; ++i)
    {
      InterlaceWiseCheckResult interlace;
      // The record carries its gradient number itself, because the writer has to find it by this
      // number once the lists have gaps.
      interlace.GradientNum = i;
      interlace.Correlation = 0.95;
      result.GetInterlaceWiseCheckResult().push_back(interlace);
      GradientWiseCheckResult motion;
      motion.GradientNum = i;
      result.GetGradientWiseCheckResult().push_back(motion);
    }
  }

  // Hands out a reference, so a case can assign to it: processing(1) = QC_EXCLUDE_GRADIENTCHECK
  // changes the stored result.
  int& processing(int gradient) { return result.getProcessing(gradient); }

  // Drops the records of a gradient that a check did not examine.
  void dropRecordsOf(int gradient)
  {
    // Records are matched by GradientNum and not by position, so the call stays right after
    // earlier calls have shortened the lists. A gradient without records leaves both lists as they
    // are. Its processing value is not touched; the caller sets that separately.
    auto& interlace = result.GetInterlaceWiseCheckResult();
    interlace.erase(std::remove_if(interlace.begin(), interlace.end(),
                                   [&](const auto& r) { return r.GradientNum == gradient; }),
                    interlace.end());
    auto& motion = result.GetGradientWiseCheckResult();
    motion.erase(std::remove_if(motion.begin(), motion.end(),
                                [&](const auto& r) { return r.GradientNum == gradient; }),
                 motion.end());
  }

  // Uses the protocol and result as they stand now. The outcome tells whether the file was written
  // and, separately, whether the run ended at an information check.
  BatchQCResultOutcome write(const std::string& file)
  {
    return WriteBatchQCResult(file, protocol, result);
  }

  Protocol protocol;
  QCResult result;
};

// One line per entry: its name and its own elements ("value=Pass"), nested
// entries indented by two blanks. Below maxDepth an entry only shows the
// number of entries it holds, as "{8}".
void outlineEntries(const QDomElement& parent, int depth, int maxDepth, std::string& out)
{
  // Visits the direct child entries in file order and adds each line before going into its
  // children, so the outline reads from top to bottom like the file.
  for (QDomElement e = parent.firstChildElement("entry"); !e.isNull();
       e = e.nextSiblingElement("entry"))
  {
    // Two blanks per level below the starting element: an entry directly under it gets none, its
    // children get two.
    std::string line(2 * depth, ' ');
    line += e.attribute("parameter").toStdString();
    int nested = 0;
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
    {
      // Nested entries are only counted here, while other elements go on the line in file order.
      // Thus an entry with a processing element INCLUDE and eight entries inside becomes
      // "InterlaceWiseCheck processing=INCLUDE {8}" when the depth ends there.
      if (c.tagName() == "entry")
        ++nested;
      else
        line += " " + c.tagName().toStdString() + "=" + c.text().toStdString();
    }
    // The count stands in for children that are not listed. With maxDepth 1 it already appears at
    // depth 0; with maxDepth 2 depth 0 lists its children and depth 1 shows the counts. An entry
    // without nested entries gets no braces at all, not "{0}".
    if (depth + 1 >= maxDepth && nested > 0)
      line += " {" + std::to_string(nested) + "}";
    out += line + "\n";
    if (depth + 1 < maxDepth)
      outlineEntries(e, depth + 1, maxDepth, out);
  }
}

// A failure here marks the test as failed but does not stop it: the caller gets whatever document
// there is, and its outline is then likely to fail as well. When the file cannot be opened, the
// parser is not run and the error text stays empty.
QDomDocument parsed(const std::string& file)
{
  QDomDocument doc;
  QFile in(QString::fromStdString(file));
  QString error;
  if (!in.open(QIODevice::ReadOnly) || !doc.setContent(&in, &error))
    ADD_FAILURE() << file << " is not well-formed: " << error.toStdString();
  return doc;
}

// The outline of the entries under a path of names ("DWI Check/gradient_0001").
std::string outline(const QDomDocument& doc, const std::string& path = "", int maxDepth = 99)
{
  // Starts at the root and goes down one entry per name. An empty path gives no names, so the
  // root's own entries are outlined. Only "/" separates names, so the blank in "DWI Check" is
  // kept.
  QDomElement element = doc.documentElement();
  std::istringstream names(path);
  for (std::string name; std::getline(names, name, '/');)
  {
    QDomElement e = element.firstChildElement("entry");
    // Takes the first entry of that name on this level; a later one with the same name would not
    // be seen.
    while (!e.isNull() && e.attribute("parameter").toStdString() != name)
      e = e.nextSiblingElement("entry");
    // A missing entry gives a text and no test failure, so the comparison in the calling test
    // fails and prints the path it looked for.
    if (e.isNull())
      return "no entry " + path;
    element = e;
  }
  std::string out;
  outlineEntries(element, 0, maxDepth, out);
  return out;
}

// Parses the file anew on each call, so it shows what is on disk at that moment.
std::string outline(const std::string& file, const std::string& path = "", int maxDepth = 99)
{
  return outline(parsed(file), path, maxDepth);
}

// The three per-check entries of one gradient, their metrics counted.
std::string checkEntries(const std::string& file, int gradient)
{
  const QString name = QCResultFormat::gradientEntryName(gradient);
  // Depth 1 keeps each check on one line with its metrics as a count. The filter below then leaves
  // out the gradient's other entries, such as its directions and "Visual Check", whose names do
  // not contain "WiseCheck".
  std::istringstream lines(outline(file, "DWI Check/" + name.toStdString(), 1));
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.find("WiseCheck") != std::string::npos)
      out += line + "\n";
  return out;
}

// clang-format off
const std::string imagePassed =
    "ImageInformation\n"
    "  file name value=dwi.nrrd\n"
    "  origin value=Pass\n"
    "  size value=Pass\n"
    "  space value=Pass\n"
    "  spacedirection value=Pass\n"
    "  spacing value=Pass\n";
const std::string diffusionPassed =
    "DiffusionInformation\n"
    "  b value value=Pass\n"
    "  gradient value=Pass\n"
    "  measurementFrame value=Pass\n";
const std::string imageTerminated =
    "ImageInformation value=Fail Pipeline Terminated\n"
    "  file name value=dwi.nrrd\n";
// clang-format on

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
  // The text to replace must occur: find would otherwise give npos and replace would throw
  // std::out_of_range. Only the first occurrence changes, so the search text has to be specific,
  // as "size value=Pass" is.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A failed information check ends the file early only if the quit flag that belongs to the failed
// item is set. In the other cases the failure is a plain "Fail" and the file goes on to "DWI
// Check".
TEST(BatchQCResultFile, InformationChecksEndTheFileOnlyWhenTheyStoppedTheRun)
{
  struct Case
  {
    const char* name;
    std::function<void(BatchRun&)> setUp;
    std::string information; // the entries before "DWI Check"
    bool complete;           // "DWI Check" follows
    bool terminated;
  };
  // clang-format off
  const Case cases[] = {
      {"image check off",
       [](BatchRun& r) { r.protocol.GetImageProtocol().bCheck = false; },
       "ImageInformation value=Info Not Check\n  file name value=dwi.nrrd\n" + diffusionPassed,
       true, false},
      {"spacing failure with its quit flag",
       [](BatchRun& r) {
         // No flag is set here, so the case relies on the spacing quit flag being on by default.
         r.result.GetImageInformationCheckResult().spacing = false;
         r.result.Set_result(RESULT_IMAGE_INFORMATION_FAILED);
       },
       imageTerminated, false, true},
      {"size failure with its quit flag",
       [](BatchRun& r) {
         // The two flags are the reverse of their defaults, so it can only be the size flag that
         // ends this file.
         r.protocol.GetImageProtocol().bQuitOnCheckSizeFailure = true;
         r.protocol.GetImageProtocol().bQuitOnCheckSpacingFailure = false;
         r.result.GetImageInformationCheckResult().size = false;
         r.result.Set_result(RESULT_IMAGE_INFORMATION_FAILED);
       },
       imageTerminated, false, true},
      {"size failure, only the spacing quit flag",
       [](BatchRun& r) {
         // The result code is the same as in the case before, but the size quit flag is off by
         // default. The code alone therefore does not decide whether the file ends; the writer has
         // to look at which item failed.
         r.result.GetImageInformationCheckResult().size = false;
         r.result.Set_result(RESULT_IMAGE_INFORMATION_FAILED);
       },
       replaced(imagePassed, "size value=Pass", "size value=Fail") + diffusionPassed, true, false},
      {"origin failure with both quit flags",
       [](BatchRun& r) {
         // With the size flag set here and the spacing flag on by default, an origin failure still
         // does not end the file: neither flag covers the origin.
         r.protocol.GetImageProtocol().bQuitOnCheckSizeFailure = true;
         r.result.GetImageInformationCheckResult().origin = false;
         r.result.Set_result(RESULT_IMAGE_INFORMATION_FAILED);
       },
       replaced(imagePassed, "origin value=Pass", "origin value=Fail") + diffusionPassed,
       true, false},
      {"diffusion failure with its quit flag",
       [](BatchRun& r) {
         r.result.GetDiffusionInformationCheckResult().gradient = false;
         r.result.Set_result(RESULT_DIFFUSION_INFORMATION_FAILED);
       },
       imagePassed + "DiffusionInformation value=Fail Pipeline Terminated\n", false, true},
      {"diffusion failure without its quit flag",
       [](BatchRun& r) {
         // Differs from the case before only in this flag, so it shows that the flag decides
         // between the short and the full form.
         r.protocol.GetDiffusionProtocol().bQuitOnCheckFailure = false;
         r.result.GetDiffusionInformationCheckResult().gradient = false;
         r.result.Set_result(RESULT_DIFFUSION_INFORMATION_FAILED);
       },
       imagePassed + replaced(diffusionPassed, "gradient value=Pass", "gradient value=Fail"),
       true, false},
      {"diffusion check off",
       [](BatchRun& r) { r.protocol.GetDiffusionProtocol().bCheck = false; },
       imagePassed + "DiffusionInformation value=Info Not Check\n", true, false},
      {"run refused with 255",
       [](BatchRun& r) { r.result.Set_result(RESULT_NOT_RUN); },
       imageTerminated, false, false},
      {"run refused with 255, image check off",
       [](BatchRun& r) {
         // A refused run takes precedence over the switched-off check: the entry reads "Fail
         // Pipeline Terminated" and not "Info Not Check". The outcome still says that no
         // information check ended the run, which is how a refusal differs from a quit flag.
         r.protocol.GetImageProtocol().bCheck = false;
         r.result.Set_result(RESULT_NOT_RUN);
       },
       imageTerminated, false, false},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    BatchRun run(1);
    c.setUp(run);
    const BatchQCResultOutcome outcome = run.write(dir.path("r.xml"));
    EXPECT_TRUE(outcome.written);
    EXPECT_EQ(outcome.terminatedAtInformationCheck, c.terminated);
    // Depth 2 lists the single information items but keeps the gradients inside "DWI Check" down
    // to counts.
    const std::string top = outline(dir.path("r.xml"), "", 2);
    // When there is no "DWI Check" this is npos, and the substr below then takes the whole
    // outline. An incomplete file is thus compared to its last line, a complete one up to where
    // "DWI Check" starts.
    const auto dwiCheck = top.find("DWI Check\n");
    EXPECT_EQ(dwiCheck != std::string::npos, c.complete) << top;
    EXPECT_EQ(top.substr(0, dwiCheck), c.information);
  }
}

// For each place where a run can stop, checks the summary of each check and the entries of one
// gradient. A check that was never reached has a summary without a value and NA for the gradient,
// which sets it apart from one that passed.
TEST(BatchQCResultFile, SummariesAndPerCheckEntriesFollowWhereTheRunStopped)
{
  struct Case
  {
    const char* name;
    std::function<void(BatchRun&)> setUp;
    std::string summaries;
    std::string lastGradient; // the check entries of gradient_0001
  };
  // clang-format off
  const Case cases[] = {
      {"nothing failed, quit flags set", [](BatchRun&) {},
       "SliceWiseCheck value=Pass\nInterlaceWiseCheck value=Pass\nGradientWiseCheck value=Pass\n",
       "SliceWiseCheck processing=INCLUDE\n"
       "InterlaceWiseCheck processing=INCLUDE {8}\n"
       "GradientWiseCheck value=INCLUDE {7}\n"},
      {"slice-wise stop",
       [](BatchRun& r) { r.result.Set_result(RESULT_SLICE_CHECK_FAILED); },
       "SliceWiseCheck value=Fail Pipeline Termination\nInterlaceWiseCheck\nGradientWiseCheck\n",
       "SliceWiseCheck processing=INCLUDE\n"
       "InterlaceWiseCheck processing=NA\n"
       "GradientWiseCheck processing=NA\n"},
      {"slice-wise stop, later checks off",
       [](BatchRun& r) {
         // Switching the later checks off changes their summaries from no value to "Not Set",
         // while the gradient's entries stay NA as in the case before.
         r.protocol.GetInterlaceCheckProtocol().bCheck = false;
         r.protocol.GetGradientCheckProtocol().bCheck = false;
         r.result.Set_result(RESULT_SLICE_CHECK_FAILED);
       },
       "SliceWiseCheck value=Fail Pipeline Termination\n"
       "InterlaceWiseCheck value=Not Set\nGradientWiseCheck value=Not Set\n",
       "SliceWiseCheck processing=INCLUDE\n"
       "InterlaceWiseCheck processing=NA\n"
       "GradientWiseCheck processing=NA\n"},
      {"interlace-wise stop",
       [](BatchRun& r) {
         // Both settings are needed: the processing value gives the gradient its EXCLUDE, and the
         // result code gives the summary its "Fail Pipeline Termination". The interlace record
         // stays, hence the {8}.
         r.processing(1) = QC_EXCLUDE_INTERLACECHECK;
         r.result.Set_result(RESULT_INTERLACE_CHECK_FAILED);
       },
       "SliceWiseCheck value=Pass\nInterlaceWiseCheck value=Fail Pipeline Termination\n"
       "GradientWiseCheck\n",
       "SliceWiseCheck processing=INCLUDE\n"
       "InterlaceWiseCheck processing=EXCLUDE {8}\n"
       "GradientWiseCheck processing=NA\n"},
      {"gradient-wise stop",
       [](BatchRun& r) {
         r.processing(1) = QC_EXCLUDE_GRADIENTCHECK;
         r.result.Set_result(RESULT_GRADIENT_CHECK_FAILED);
       },
       "SliceWiseCheck value=Pass\nInterlaceWiseCheck value=Pass\n"
       "GradientWiseCheck value=Fail Pipeline Termination\n",
       "SliceWiseCheck processing=INCLUDE\n"
       "InterlaceWiseCheck processing=INCLUDE {8}\n"
       "GradientWiseCheck value=EXCLUDE {7}\n"},
      {"slice-wise check excluded every gradient, no quit flag",
       [](BatchRun& r) {
         // Without the quit flag the summary is a plain "Fail", although the check left no
         // gradient over.
         r.protocol.GetSliceCheckProtocol().bQuitOnCheckFailure = false;
         for (int i : {0, 1})
         {
           r.processing(i) = QC_EXCLUDE_SLICECHECK;
           // The later checks did not see these gradients, so their records must go; left in, they
           // would describe examinations that never took place.
           r.dropRecordsOf(i);
           // Gradient 1 gets one bad slice, number 21. This one record accounts for the {2} in its
           // SliceWiseCheck entry.
           r.result.GetSliceWiseCheckResult().push_back({i, 20 + i, 0.5});
         }
         r.result.Set_result(RESULT_SLICE_CHECK_FAILED);
       },
       // The later checks had nothing to examine: they passed nothing.
       "SliceWiseCheck value=Fail\nInterlaceWiseCheck\nGradientWiseCheck\n",
       "SliceWiseCheck processing=EXCLUDE {2}\n"
       "InterlaceWiseCheck processing=NA\n"
       "GradientWiseCheck value=NA\n"},
      {"gradient-wise check excluded every gradient left to it, no quit flag",
       [](BatchRun& r) {
         r.protocol.GetGradientCheckProtocol().bQuitOnCheckFailure = false;
         // Gradient 0 is already out before the gradient-wise check, which still had gradient 1 to
         // examine. That is why this check reads "Fail" here, while in the slice-wise case above
         // the later checks have no value.
         r.processing(0) = QC_EXCLUDE_INTERLACECHECK;
         r.processing(1) = QC_EXCLUDE_GRADIENTCHECK;
         r.result.Set_result(RESULT_GRADIENT_CHECK_FAILED);
       },
       "SliceWiseCheck value=Pass\nInterlaceWiseCheck value=Pass\nGradientWiseCheck value=Fail\n",
       "SliceWiseCheck processing=INCLUDE\n"
       "InterlaceWiseCheck processing=INCLUDE {8}\n"
       "GradientWiseCheck value=EXCLUDE {7}\n"},
      {"averaging wrote the direct mean",
       [](BatchRun& r) {
         // The reason appears after "Direct: " in a BaselineAverage entry. The expected text runs
         // on into "gradient_0000" to show that this entry comes right after the three summaries
         // and before the first gradient.
         r.result.GetBaselineAverageFallback() =
             "the registration of baseline 3 failed: Total Mass of the image was zero";
       },
       "SliceWiseCheck value=Pass\nInterlaceWiseCheck value=Pass\nGradientWiseCheck value=Pass\n"
       "BaselineAverage value=Direct: the registration of baseline 3 failed: Total Mass of the "
       "image was zero\ngradient_0000",
       "SliceWiseCheck processing=INCLUDE\n"
       "InterlaceWiseCheck processing=INCLUDE {8}\n"
       "GradientWiseCheck value=INCLUDE {7}\n"},
      {"artefact checks off",
       [](BatchRun& r) {
         // A check that is off leaves a bare entry for the gradient, with no processing word,
         // unlike the NA of a check that was on but not reached.
         r.protocol.GetSliceCheckProtocol().bCheck = false;
         r.protocol.GetInterlaceCheckProtocol().bCheck = false;
         r.protocol.GetGradientCheckProtocol().bCheck = false;
       },
       "SliceWiseCheck value=Not Set\nInterlaceWiseCheck value=Not Set\n"
       "GradientWiseCheck value=Not Set\n",
       "SliceWiseCheck\nInterlaceWiseCheck\nGradientWiseCheck\n"},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    BatchRun run(2);
    c.setUp(run);
    ASSERT_TRUE(run.write(dir.path("r.xml")).written);
    const std::string dwiCheck = outline(dir.path("r.xml"), "DWI Check", 1);
    // Compares only the beginning, as long as the expected summaries, because the gradient entries
    // that follow are tested separately.
    EXPECT_EQ(dwiCheck.substr(0, c.summaries.size()), c.summaries);
    EXPECT_EQ(checkEntries(dir.path("r.xml"), 1), c.lastGradient);
  }
}

// After the slice-wise check dropped gradient 1 and the interlace-wise check
// gradient 3, the record lists are shorter than the gradient list and their
// positions no longer name the gradients.
TEST(BatchQCResultFile, EachGradientGetsTheRecordOfItsOwnVolume)
{
  ScratchDir dir;
  BatchRun run(4);
  run.processing(1) = QC_EXCLUDE_SLICECHECK;
  run.processing(3) = QC_EXCLUDE_INTERLACECHECK;
  run.result.GetInterlaceWiseCheckResult().clear();
  run.result.GetGradientWiseCheckResult().clear();
  for (int i : {0, 2, 3})
  {
    InterlaceWiseCheckResult r;
    r.GradientNum = i;
    // Each value names its gradient: gradient 2 has 12 here and 22 in the gradient-wise list. A
    // lookup by position would give gradient 1 the 12 of gradient 2 and show up at once.
    r.Metric = 10 + i;
    run.result.GetInterlaceWiseCheckResult().push_back(r);
  }
  for (int i : {0, 2})
  {
    GradientWiseCheckResult r;
    r.GradientNum = i;
    r.MutualInformation = 20 + i;
    run.result.GetGradientWiseCheckResult().push_back(r);
  }
  ASSERT_TRUE(run.write(dir.path("r.xml")).written);

  // Finds a metric's value in the outline of one check, or "none" when the metric is not there.
  // The 7 is the length of " value=", so for "InterlaceMetric(MI) value=12" the cut starts at the
  // 1 and ends before the line break. The fixed "gradient_000" limits it to gradients 0 to 9.
  const auto metricOf = [&](int gradient, const std::string& check, const std::string& metric)
  {
    const std::string entries = outline(
        dir.path("r.xml"), "DWI Check/gradient_000" + std::to_string(gradient) + "/" + check, 1);
    const auto at = entries.find(metric + " value=");
    return at == std::string::npos
               ? std::string("none")
               : entries.substr(at + metric.size() + 7,
                                entries.find('\n', at) - at - metric.size() - 7);
  };
  // clang-format off
  const struct { int gradient; const char* interlace; const char* motion; } expected[] = {
      {0, "10", "20"},
      {1, "none", "none"},
      {2, "12", "22"},
      {3, "13", "none"},
  };
  // clang-format on
  for (const auto& e : expected)
  {
    EXPECT_EQ(metricOf(e.gradient, "InterlaceWiseCheck", "InterlaceMetric(MI)"), e.interlace)
        << e.gradient;
    EXPECT_EQ(metricOf(e.gradient, "GradientWiseCheck", "GradientMetric(MI)"), e.motion)
        << e.gradient;
  }
  // Gradient 1 has no record in either list, so no entry shows a count. Gradient 3 was examined by
  // the interlace-wise check that dropped it, so it keeps its eight metrics there and is NA only
  // afterwards.
  EXPECT_EQ(checkEntries(dir.path("r.xml"), 1), "SliceWiseCheck processing=EXCLUDE\n"
                                                "InterlaceWiseCheck processing=NA\n"
                                                "GradientWiseCheck value=NA\n");
  EXPECT_EQ(checkEntries(dir.path("r.xml"), 3), "SliceWiseCheck processing=INCLUDE\n"
                                                "InterlaceWiseCheck processing=EXCLUDE {8}\n"
                                                "GradientWiseCheck value=NA\n");
}

TEST(BatchQCResultFile, GradientWordsAndNames)
{
  ScratchDir dir;
  // Gradient 12345 must exist to show that a number with five digits is written in full, while 12
  // is padded to four digits as "gradient_0012".
  BatchRun run(12346);
  Protocol& p = run.protocol;
  // With the checks off their entries are empty, which keeps the expected block short and this
  // very long file smaller.
  p.GetSliceCheckProtocol().bCheck = p.GetInterlaceCheckProtocol().bCheck =
      p.GetGradientCheckProtocol().bCheck = false;
  run.processing(12) = QC_EXCLUDE_MANUALLY;
  // The value 9 is written as INCLUDE, as the full block expected below shows.
  run.processing(12345) = 9;
  run.result.GetIntensityMotionCheckResult()[12].VisualChecking = VC_EXCLUDE;
  run.result.GetIntensityMotionCheckResult()[12345].VisualChecking = VC_INCLUDE;
  run.result.GetIntensityMotionCheckResult()[12345].QCIndex = 17;
  ASSERT_TRUE(run.write(dir.path("r.xml")).written);

  // Too large to parse quickly under the sanitizers: the text is searched.
  const std::string text = readTextFile(dir.path("r.xml"));
  // Cuts one gradient's entry out of the text, without its closing tag. The search includes the
  // eight blanks of indentation, so the closing tags of nested entries, which are indented
  // further, do not end the block early. An unknown gradient gives an empty string.
  const auto block = [&](int gradient)
  {
    const std::string name = QCResultFormat::gradientEntryName(gradient).toStdString();
    const auto at = text.find("        <entry parameter=\"" + name + "\">");
    return at == std::string::npos ? std::string()
                                   : text.substr(at, text.find("\n        </entry>\n", at) - at);
  };
  EXPECT_THAT(block(0), HasSubstr("<value>NoChange</value>"));
  EXPECT_THAT(block(12), StartsWith("        <entry parameter=\"gradient_0012\">\n"
                                    "            <processing>EXCLUDE</processing>\n"));
  EXPECT_THAT(block(12), HasSubstr("<entry parameter=\"VC_Status_0012\">\n"
                                   "                    <value>Exclude</value>"));
  EXPECT_EQ(block(12345), "        <entry parameter=\"gradient_12345\">\n"
                          "            <processing>INCLUDE</processing>\n"
                          "            <entry parameter=\"OriginalDir\">\n"
                          "                <value>0.000000 0.000000 0.000000</value>\n"
                          "            </entry>\n"
                          "            <entry parameter=\"ReplacedDir\">\n"
                          "                <value>0.000000 0.000000 0.000000</value>\n"
                          "            </entry>\n"
                          "            <entry parameter=\"CorrectedDir\">\n"
                          "                <value>0.000000 0.000000 0.000000</value>\n"
                          "            </entry>\n"
                          "            <entry parameter=\"SliceWiseCheck\"/>\n"
                          "            <entry parameter=\"InterlaceWiseCheck\"/>\n"
                          "            <entry parameter=\"GradientWiseCheck\"/>\n"
                          "            <entry parameter=\"Visual Check\">\n"
                          "                <entry parameter=\"VC_Status_12345\">\n"
                          "                    <value>Include</value>\n"
                          "                </entry>\n"
                          "            </entry>\n"
                          "            <entry parameter=\"QC_Index\">\n"
                          "                <value>17</value>\n"
                          "            </entry>");
  EXPECT_THAT(
      text,
      EndsWith("            </entry>\n        </entry>\n    </entry>\n</QCResultSettings>\n"));
}

// Four gradients: a baseline, one dropped by the slice-wise check for two bad
// slices, a corrected one and one dropped by the interlace-wise check.
BatchRun smallRun()
{
  BatchRun run(4);
  // clang-format off
  auto& g = run.result.GetIntensityMotionCheckResult();
  // The last number of each row is the QC index. It counts only the kept volumes: 0 and 1 for
  // gradients 0 and 2, and -1 for the two dropped ones.
  g[0] = {QC_INCLUDE, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, VC_NO_CHANGE, 0};
  g[1] = {QC_EXCLUDE_SLICECHECK, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}, VC_NO_CHANGE, -1};
  g[2] = {QC_EDDY_MOTION_CORRECTED, {1, 0, 0}, {1, 0, 0}, {0.9999, 0.0141, -0.0012}, VC_INCLUDE, 1};
  g[3] = {QC_EXCLUDE_INTERLACECHECK, {0, 0.70710678, 0.70710678}, {0, 0.70710678, 0.70710678},
          {0, 0.70710678, 0.70710678}, VC_EXCLUDE, -1};
  // Both records belong to gradient 1, at slices 12 and 40, so the writer has to put several
  // slices under one gradient.
  run.result.GetSliceWiseCheckResult() = {{1, 12, 0.734}, {1, 40, 0.5}};
  // Replaces the constructor's four records with three. Gradient 1 is left out, so position 1
  // holds gradient 2 and position 2 holds gradient 3.
  run.result.GetInterlaceWiseCheckResult() = {
      {0, 0.1, -3, 0.5, 0.2, 0.25, 1.23456789e-05, 0.42, 0.99, QC_INCLUDE},
      {2, 0.2, 0, 0, 2.0, 0, 0, 0.5, 0.95, QC_INCLUDE},
      {3, 0.7, 0, 0, 2.5, 0, 0, 0.3, 0.6, QC_EXCLUDE_INTERLACECHECK},
  };
  // Only gradients 0 and 2 reached this check, as the earlier ones had dropped 1 and 3.
  run.result.GetGradientWiseCheckResult() = {
      {0, QC_INCLUDE, 0, 0, 0, 0, 0, 0, 1.5},
      {2, QC_INCLUDE, 0.1, -0.6, 0.5, 0.3, 4.0, 1.9999, 1.25},
  };
  // clang-format on
  return run;
}

// Two gradients, the second dropped by the slice-wise check, which then
// stopped the run.
BatchRun sliceStoppedRun()
{
  BatchRun run(2);
  auto& g = run.result.GetIntensityMotionCheckResult();
  g[0] = {QC_INCLUDE, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, VC_NO_CHANGE, -1};
  g[1] = {QC_EXCLUDE_SLICECHECK, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, VC_NO_CHANGE, -1};
  run.result.GetSliceWiseCheckResult() = {{1, 5, 0.25}};
  // The constructor gave both gradients records of the later checks; a run stopped at the
  // slice-wise check has none.
  run.result.GetInterlaceWiseCheckResult().clear();
  run.result.GetGradientWiseCheckResult().clear();
  run.result.Set_result(RESULT_SLICE_CHECK_FAILED);
  return run;
}

TEST(BatchQCResultFile, WholeFilesMatchTheExpectedTexts)
{
  const struct
  {
    std::function<BatchRun()> run;
    const char* expected;
  } cases[] = {
      {smallRun, "batch_result_small.xml"},
      {sliceStoppedRun, "batch_result_slice_stop.xml"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.expected);
    ScratchDir dir;
    BatchRun run = c.run();
    const BatchQCResultOutcome outcome = run.write(dir.path("r.xml"));
    EXPECT_TRUE(outcome.written);
    EXPECT_FALSE(outcome.terminatedAtInformationCheck);
    // Compares the complete text, so indentation, number formats and the order of entries count as
    // well. A wanted change in the format means changing the stored file too.
    EXPECT_EQ(readTextFile(dir.path("r.xml")),
              readTextFile(std::string(ZENTREL_BATCH_TEST_DATA) + "/" + c.expected));
  }
}

TEST(BatchQCResultFile, ReaderTakesTheFileBack)
{
  ScratchDir dir;
  BatchRun run = smallRun();
  ASSERT_TRUE(run.write(dir.path("r.xml")).written);

  QCResult back;
  // The reader fills this object through the pointer, so it is cleared before the reader gets to
  // see it.
  back.Clear();
  XmlStreamReader reader;
  reader.setQCRESULT(&back);
  bool read = false;
  // The reading happens inside the capture, so that a message on standard error fails the test
  // even when the reader reports success.
  const std::string errors = capturedStderr(
      [&] { read = reader.readFile_QCResult(QString::fromStdString(dir.path("r.xml")), 0); });
  ASSERT_TRUE(read);
  EXPECT_EQ(errors, "");
  const auto& gradients = back.GetIntensityMotionCheckResult();
  ASSERT_EQ(gradients.size(), 4u);
  EXPECT_EQ(gradients[1].processing, QC_EXCLUDE_SLICECHECK);
  EXPECT_EQ(gradients[2].QCIndex, 1);
  // Only three interlace records were written, yet four come back, one for each gradient in the
  // file. After reading, position and gradient number agree, so index 3 is gradient 3 with its
  // correlation of 0.6.
  ASSERT_EQ(back.GetInterlaceWiseCheckResult().size(), 4u);
  EXPECT_DOUBLE_EQ(back.GetInterlaceWiseCheckResult()[3].Correlation, 0.6);
  ASSERT_EQ(back.GetSliceWiseCheckResult().size(), 2u);
  EXPECT_EQ(back.GetSliceWiseCheckResult()[1].SliceNum, 40);
}

// A control character is no XML text: the DWI's name is written as the
// notes write it, and the file is written. Any other name stays as it is.
TEST(BatchQCResultFile, ControlCharactersInTheDwiNameAreWrittenEscaped)
{
  // Each pair is the name given and the name expected in the file. The backslash case shows that a
  // plain backslash is not doubled. The last name is split into two literals because b is a hex
  // digit and would otherwise be read as part of the escape \xbc.
  const std::pair<const char*, const char*> cases[] = {{"sub\x1bj1.nrrd", "sub\\x1bj1.nrrd"},
                                                       {"sub\x01j1.nrrd", "sub\\x01j1.nrrd"},
                                                       {"sub\tj1\n.nrrd", "sub\\tj1\\n.nrrd"},
                                                       {"back\\slash.nrrd", "back\\slash.nrrd"},
                                                       {"s\xc3\xbc"
                                                        "b.nrrd",
                                                        "s\xc3\xbc"
                                                        "b.nrrd"}};
  for (const auto& [name, written] : cases)
  {
    SCOPED_TRACE(written);
    ScratchDir dir;
    BatchRun run(2);
    run.result.GetImageInformationCheckResult().info = QString::fromStdString(name);
    // A refused run gives the shortest file, with "file name" as the first entry inside the first
    // entry, which is where the lookup below goes.
    run.result.Set_result(RESULT_NOT_RUN);
    std::string errors;
    BatchQCResultOutcome outcome;
    errors = capturedStderr([&] { outcome = run.write(dir.path("r.xml")); });
    EXPECT_TRUE(outcome.written) << errors;
    QDomDocument document;
    QFile file(QString::fromStdString(dir.path("r.xml")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(document.setContent(&file));
    const QDomElement fileName =
        document.documentElement().firstChildElement("entry").firstChildElement("entry");
    ASSERT_EQ(fileName.attribute("parameter"), "file name");
    EXPECT_EQ(fileName.firstChildElement("value").text().toStdString(), written);
  }
}

TEST(BatchQCResultFile, UnwritableFileIsReportedAndLeavesNothing)
{
  ScratchDir dir;
  // The folder "missing" is never made, so the file cannot be created.
  const std::string file = dir.path("missing/r.xml");
  BatchRun run(2);
  // With the diffusion quit flag on by default, this run counts as ended at an information check,
  // so the two fields of the outcome must differ here.
  run.result.Set_result(RESULT_DIFFUSION_INFORMATION_FAILED);
  BatchQCResultOutcome outcome;
  const std::string errors = capturedStderr([&] { outcome = run.write(file); });
  EXPECT_FALSE(outcome.written);
  EXPECT_TRUE(outcome.terminatedAtInformationCheck) << "the run's end does not depend on the file";
  EXPECT_THAT(errors, StartsWith("Error: Cannot write file " + file + ": "));
  // One line break means one message: the failure is reported once and not again by a later step.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file)));
}
} // namespace
