/*
 * Writes QC result files, reads them back with XmlStreamReader and compares the filled QCResult,
 * the tree items and the messages on standard error. The round-trip fixture describes four
 * volumes, and writeResultFile turns them into XML using the writer and the shared format
 * functions, so writing and reading are tested against each other. The later tests use XML typed
 * by hand for odd, incomplete or rejected files. Reading goes through readResult, which attaches
 * the record before it starts the reader.
 */
#include "ModelTestSupport.h"
#include "Protocol.h"
#include "QCResult.h"
#include "QCResultFormat.h"
#include "QCResultXmlWriter.h"
#include "XmlStreamReader.h"

#include <QTreeWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace F = QCResultFormat;
using ::testing::HasSubstr;

namespace
{
// Contents of one gradient entry. The processing code decides which parts reach the file: a volume
// excluded by the slice check gets no interlace or motion numbers, and one excluded by the
// interlace check gets no motion numbers.
struct Volume
{
  int processing;
  Direction direction;
  // Pairs of slice number and correlation, written as alternating entries.
  std::vector<std::pair<int, double>> badSlices;
  InterlaceWiseCheckResult interlace;
  GradientWiseCheckResult motion;
  int qcIndex;
  int visualChecking;
  bool panelOrder; // QC_Index before Visual Check
};

// Writes three angles and then three translations, which fixes their child positions 0 to 5 in the
// tree. The composed name, such as "InterlaceAngleX", serves both as the entry name and as the key
// by which F::colour picks the limit.
void writeMotionEntries(QCResultXmlWriter& w, Protocol& p, const QString& prefix,
                        const double angles[3], const double translations[3])
{
  const char* axes[] = {"X", "Y", "Z"};
  for (int k = 0; k < 3; ++k)
  {
    const QString name = prefix + "Angle" + axes[k];
    w.startEntry(name);
    w.coloured(F::colour(name, angles[k], p), F::metric(angles[k]));
    w.endEntry();
  }
  for (int k = 0; k < 3; ++k)
  {
    const QString name = prefix + "Translation" + axes[k];
    w.startEntry(name);
    w.coloured(F::colour(name, translations[k], p), F::metric(translations[k]));
    w.endEntry();
  }
}

// A QC-result file in the writers' layout, built from the shared pieces.
void writeResultFile(const std::string& file, Protocol& p, const std::vector<Volume>& volumes)
{
  QCResultXmlWriter w;
  // A failed ASSERT returns from this helper alone, which is also why it returns void. SetUp would
  // carry on, and the tests would then fail on reading.
  ASSERT_TRUE(w.open(QString::fromStdString(file)));
  w.startEntry("ImageInformation");
  w.entryWithValue("file name", "dwi.nrrd");
  // One flag fails here and one in the next entry. Clear sets these flags to true, so a false in
  // the record can have come only from the file.
  for (const char* flag : {"origin", "size", "space", "spacedirection", "spacing"})
    w.entryWithValue(flag, QString(flag) == "size" ? F::failBatch : F::pass);
  w.endEntry();
  w.startEntry("DiffusionInformation");
  w.entryWithValue("b value", F::pass);
  w.entryWithValue("gradient", F::pass);
  w.entryWithValue("measurementFrame", F::failBatch);
  w.endEntry();

  w.startEntry("DWI Check");
  // These three share their names with the check entries inside each gradient, so nesting alone
  // tells them apart. They come first, which puts gradient i at child 3 + i of "DWI Check".
  w.entryWithValue("SliceWiseCheck", F::pass);
  w.entryWithValue("InterlaceWiseCheck", F::fail);
  w.entryWithValue("GradientWiseCheck", F::fail);
  for (std::size_t i = 0; i < volumes.size(); ++i)
  {
    const Volume& v = volumes[i];
    w.startEntry(F::gradientEntryName(static_cast<int>(i)));
    w.processing(F::processingWord(v.processing));
    // The same direction is used for the three entries, so they fill children 0 to 2 of the
    // gradient and the slice and interlace checks follow as children 3 and 4.
    for (const char* dir : {"OriginalDir", "ReplacedDir", "CorrectedDir"})
      w.entryWithValue(dir, F::direction(v.direction));

    w.startEntry("SliceWiseCheck");
    w.processing(v.processing == QC_EXCLUDE_SLICECHECK ? F::checkExclude : F::checkInclude);
    // Number and correlation are separate sibling entries, so a correlation belongs to the slice
    // number directly before it.
    for (const auto& [slice, correlation] : v.badSlices)
    {
      w.entryWithValue("Slice#", QString::number(slice));
      w.entryWithValue("Correlation", F::metric(correlation));
    }
    w.endEntry();

    w.startEntry("InterlaceWiseCheck");
    // A volume dropped by the slice check was not examined here: the entry is written without
    // numbers, but it is still there, so positions stay the same.
    if (v.processing == QC_EXCLUDE_SLICECHECK)
      w.processing(F::notApplicable);
    else
    {
      w.processing(v.processing == QC_EXCLUDE_INTERLACECHECK ? F::checkExclude : F::checkInclude);
      const InterlaceWiseCheckResult& r = v.interlace;
      const double angles[3] = {r.AngleX, r.AngleY, r.AngleZ};
      const double translations[3] = {r.TranslationX, r.TranslationY, r.TranslationZ};
      writeMotionEntries(w, p, "Interlace", angles, translations);
      w.entryWithValue("InterlaceMetric(MI)", F::metric(r.Metric));
      // The first volume is written as the baseline, which has its own correlation limit; both
      // names have to be understood when reading.
      const QString name = i == 0 ? "InterlaceCorrelation_Baseline" : "InterlaceCorrelation";
      w.startEntry(name);
      w.coloured(F::colour(name, r.Correlation, p), F::metric(r.Correlation));
      w.endEntry();
    }
    w.endEntry();

    w.startEntry("GradientWiseCheck");
    // Either earlier exclusion ends the examination of a volume, so both codes lead to an entry
    // without numbers.
    if (v.processing == QC_EXCLUDE_SLICECHECK || v.processing == QC_EXCLUDE_INTERLACECHECK)
      w.processing(F::notApplicable);
    else
    {
      w.processing(F::checkInclude);
      const GradientWiseCheckResult& r = v.motion;
      const double angles[3] = {r.AngleX, r.AngleY, r.AngleZ};
      const double translations[3] = {r.TranslationX, r.TranslationY, r.TranslationZ};
      writeMotionEntries(w, p, "Gradient", angles, translations);
      w.entryWithValue("GradientMetric(MI)", F::metric(r.MutualInformation));
    }
    w.endEntry();

    const auto qcIndex = [&] { w.entryWithValue("QC_Index", QString::number(v.qcIndex)); };
    const auto visualCheck = [&]
    {
      w.startEntry("Visual Check");
      w.entryWithValue(F::visualCheckEntryName(static_cast<int>(i)),
                       F::visualCheckingWord(v.visualChecking));
      w.endEntry();
    };
    // The two layouts differ in the order of the last two entries. The fixture contains both, so
    // the reader cannot depend on which one closes the gradient.
    if (v.panelOrder)
    {
      qcIndex();
      visualCheck();
    }
    else
    {
      visualCheck();
      qcIndex();
    }
    w.endEntry();
  }
  w.endEntry();
  ASSERT_TRUE(w.close());
}

struct ReadResult
{
  bool ok = false;
  std::string err;
};

// Uses a new reader for each call, so nothing carries over between files. The tree may be null.
// The success flag is stored from inside the lambda because capturedStderr hands back the text.
ReadResult readResult(const std::string& file, QTreeWidget* tree, QCResult& result)
{
  ReadResult r;
  XmlStreamReader reader(tree);
  reader.setQCRESULT(&result);
  r.err = capturedStderr([&] { r.ok = reader.readFile_QCResult(QString::fromStdString(file), 2); });
  return r;
}

// The fixed values cover particular cases: -3 is below the limit by its sign, 0.5 equals it, and
// 1.23456789e-05 has more digits than the file keeps. The parameters vary what differs between the
// volumes.
InterlaceWiseCheckResult interlaceRecord(double angle, double translation, double correlation)
{
  InterlaceWiseCheckResult r;
  r.AngleX = angle;
  r.AngleY = -3;
  r.AngleZ = 0.5; // on the limit: red
  r.TranslationX = translation;
  r.TranslationY = 0.25;
  r.TranslationZ = 1.23456789e-05;
  r.Metric = 0.42;
  r.Correlation = correlation;
  return r;
}

// Members not set here keep their defaults. A translation of 4.0 exceeds the default limit of 2,
// while 0.3 stays below it.
GradientWiseCheckResult motionRecord(double translation)
{
  GradientWiseCheckResult r;
  r.AngleX = 0.1;
  r.TranslationY = translation;
  r.MutualInformation = 1.5;
  return r;
}

// Gives the tests in this group a written file, an empty tree and a cleared record; each test does
// the reading itself, so it can preset the record or leave out the tree.
class QCResultRoundTrip : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // In order: an included volume, one with two bad slices, one excluded by hand, and one
    // excluded by the interlace check. The first two use the batch order of entries and the last
    // two the panel order.
    volumes = {
        {QC_INCLUDE,
         {0, 0, 0},
         {},
         interlaceRecord(0.1, 0.2, 0.99),
         motionRecord(0.3),
         0,
         -1,
         false},
        {QC_EXCLUDE_SLICECHECK, {1, 0, 0}, {{12, 0.734}, {40, 0.5}}, {}, {}, -1, -1, false},
        {QC_EXCLUDE_MANUALLY,
         {0, 1, 0},
         {},
         interlaceRecord(0.2, 0.1, 0.95),
         motionRecord(4.0),
         1,
         VC_EXCLUDE,
         true},
        {QC_EXCLUDE_INTERLACECHECK,
         {0, 0.70710678, 0.70710678},
         {},
         interlaceRecord(0.7, 2.5, 0.6),
         {},
         -1,
         VC_INCLUDE,
         true},
    };
    // The colours are fixed at this moment from the default thresholds of protocol; changing it
    // later would not alter the file.
    writeResultFile(dir.path("result.xml"), protocol, volumes);
    tree.setColumnCount(4);
    // The reader's results are compared by index, so the lists have to start empty.
    result.Clear();
  }

  ScratchDir dir;
  Protocol protocol;
  std::vector<Volume> volumes;
  QTreeWidget tree;
  QCResult result;
};

TEST_F(QCResultRoundTrip, RecordsComeBackPerGradientInFileOrder)
{
  const ReadResult read = readResult(dir.path("result.xml"), &tree, result);
  ASSERT_TRUE(read.ok) << read.err;

  const auto& gradients = result.GetIntensityMotionCheckResult();
  ASSERT_EQ(gradients.size(), 4u);
  // Volumes with an entry marked as not applicable still get a record in both lists, which keeps
  // the index equal to the gradient number.
  ASSERT_EQ(result.GetInterlaceWiseCheckResult().size(), 4u);
  ASSERT_EQ(result.GetGradientWiseCheckResult().size(), 4u);

  EXPECT_EQ(gradients[0].processing, QC_INCLUDE);
  EXPECT_EQ(gradients[1].processing, QC_EXCLUDE_SLICECHECK);
  EXPECT_EQ(gradients[2].processing, QC_EXCLUDE_MANUALLY) << "\"EXCLUDE\" is a manual exclusion";
  EXPECT_EQ(gradients[3].processing, QC_EXCLUDE_INTERLACECHECK);

  EXPECT_EQ(gradients[0].QCIndex, 0);
  EXPECT_EQ(gradients[1].QCIndex, -1);
  EXPECT_EQ(gradients[2].QCIndex, 1);
  EXPECT_EQ(gradients[0].VisualChecking, -1) << "batch order ends with QC_Index";
  EXPECT_EQ(gradients[2].VisualChecking, VC_EXCLUDE);
  EXPECT_EQ(gradients[3].VisualChecking, VC_INCLUDE);
  // The file holds 0.70710678 rounded to six decimals, so the rounded number is expected and the
  // tolerance can be tiny.
  EXPECT_NEAR(gradients[3].CorrectedDir[2], 0.707107, 1e-12);
  EXPECT_EQ(gradients[1].OriginalDir, (Direction{1, 0, 0}));

  const InterlaceWiseCheckResult& first = result.GetInterlaceWiseCheckResult()[0];
  EXPECT_DOUBLE_EQ(first.AngleY, -3);
  // Written from 1.23456789e-05; six significant digits are what survives the file.
  EXPECT_DOUBLE_EQ(first.TranslationZ, 1.23457e-05);
  EXPECT_DOUBLE_EQ(first.Metric, 0.42);
  EXPECT_DOUBLE_EQ(first.Correlation, 0.99);
  // Volumes after the first carry "InterlaceCorrelation": read, not dropped.
  EXPECT_DOUBLE_EQ(result.GetInterlaceWiseCheckResult()[3].Correlation, 0.6);
  EXPECT_DOUBLE_EQ(result.GetGradientWiseCheckResult()[2].TranslationY, 4.0);
  EXPECT_DOUBLE_EQ(result.GetGradientWiseCheckResult()[2].MutualInformation, 1.5);
  EXPECT_DOUBLE_EQ(result.GetGradientWiseCheckResult()[1].TranslationY, 0.0) << "NA entry";

  const auto& slices = result.GetSliceWiseCheckResult();
  // This list has one record per bad slice, not per volume, so GradientNum is needed to find the
  // volume. Both records come from volume 1.
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].GradientNum, 1);
  EXPECT_EQ(slices[0].SliceNum, 12);
  EXPECT_DOUBLE_EQ(slices[0].Correlation, 0.734);
  EXPECT_EQ(slices[1].SliceNum, 40);
}

TEST_F(QCResultRoundTrip, InformationAndOverallFlags)
{
  // Clear does not touch these verdicts, so they are preset to values that the file's Pass, Fail
  // and Fail have to replace.
  result.GetOverallQCResult() = {false, true, true};
  ASSERT_TRUE(readResult(dir.path("result.xml"), &tree, result).ok);
  const ImageInformationCheckResult& image = result.GetImageInformationCheckResult();
  EXPECT_TRUE(image.origin);
  EXPECT_FALSE(image.size);
  EXPECT_TRUE(image.space);
  EXPECT_TRUE(image.spacing) << "spacing sets nothing";
  EXPECT_EQ(image.info, "") << "the entry's own (empty) value";
  EXPECT_TRUE(result.GetDiffusionInformationCheckResult().b);
  EXPECT_FALSE(result.GetDiffusionInformationCheckResult().measurementFrame);
  EXPECT_TRUE(result.GetOverallQCResult().SWCk);
  EXPECT_FALSE(result.GetOverallQCResult().IWCk);
  EXPECT_FALSE(result.GetOverallQCResult().GWCk) << "\"GradientWiseCheck\" is read";
}

TEST_F(QCResultRoundTrip, TreeHoldsTheEntriesWithWordsAndColours)
{
  ASSERT_TRUE(readResult(dir.path("result.xml"), &tree, result).ok);
  ASSERT_EQ(tree.topLevelItemCount(), 3);
  QTreeWidgetItem* image = tree.topLevelItem(0);
  EXPECT_EQ(image->text(0), "ImageInformation");
  EXPECT_EQ(image->child(0)->text(1), "dwi.nrrd");
  EXPECT_EQ(image->child(5)->text(0), "spacing");

  QTreeWidgetItem* dwiCheck = tree.topLevelItem(2);
  ASSERT_EQ(dwiCheck->childCount(), 3 + 4);
  EXPECT_EQ(dwiCheck->child(2)->text(1), "Fail");
  // Child 6 is gradient 3, behind the three overall entries.
  QTreeWidgetItem* gradient3 = dwiCheck->child(6);
  EXPECT_EQ(gradient3->text(0), "gradient_0003");
  EXPECT_EQ(gradient3->text(2), "EXCLUDE_INTERLACECHECK");
  QTreeWidgetItem* interlace = gradient3->child(4);
  EXPECT_EQ(interlace->text(0), "InterlaceWiseCheck");
  // The word of a check inside a gradient appears in column 1, whereas the gradient's own
  // processing word is in column 2.
  EXPECT_EQ(interlace->text(1), "EXCLUDE");

  // Children 0 to 2 are the angles, 3 to 5 the translations, 6 the metric and 7 the correlation;
  // the colour sits on the value column.
  const auto colourOf = [&](int child) { return interlace->child(child)->foreground(1).color(); };
  EXPECT_EQ(interlace->child(0)->text(1), "0.7");
  EXPECT_EQ(colourOf(0), QColor(Qt::red)) << "angle 0.7 against 0.5";
  EXPECT_EQ(colourOf(1), QColor(Qt::green)) << "angle -3 is within";
  EXPECT_EQ(colourOf(2), QColor(Qt::red)) << "exactly on the limit";
  EXPECT_EQ(colourOf(3), QColor(Qt::red)) << "translation 2.5 against 2";
  EXPECT_EQ(colourOf(7), QColor(Qt::red)) << "correlation 0.6 against 0.9";
  // Child 3 is gradient_0000, the one whose correlation carries the baseline name.
  QTreeWidgetItem* baselineInterlace = dwiCheck->child(3)->child(4);
  EXPECT_EQ(baselineInterlace->child(7)->text(0), "InterlaceCorrelation_Baseline");
  EXPECT_EQ(baselineInterlace->child(7)->foreground(1).color(), QColor(Qt::green));
}

TEST_F(QCResultRoundTrip, ReadsWithoutATree)
{
  // With no tree attached the record is filled just the same, so results can be loaded without a
  // widget.
  ASSERT_TRUE(readResult(dir.path("result.xml"), nullptr, result).ok);
  EXPECT_EQ(result.GetIntensityMotionCheckResult().size(), 4u);
}

// Adds the root element the reader accepts; the body supplies the entries directly below it.
std::string resultDocument(const std::string& body)
{
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QCResultSettings>\n" + body +
         "</QCResultSettings>\n";
}

// The two entries expected ahead of "DWI Check". "Info Not Check" is the image entry's own value
// and ends up in info, while the file name sits in a nested entry.
const char* const imageAndDiffusion =
    "<entry parameter=\"ImageInformation\"><value>Info Not Check</value>"
    "<entry parameter=\"file name\"><value>dwi.nrrd</value></entry></entry>\n"
    "<entry parameter=\"DiffusionInformation\"><value>Info Not Check</value></entry>\n";

TEST(QCResultReader, OddGradientEntriesAreReadWithinBounds)
{
  ScratchDir dir;
  writeTextFile(
      dir.path("r.xml"),
      resultDocument(std::string(imageAndDiffusion) +
                     "<entry parameter=\"DWI Check\">"
                     "<entry parameter=\"SliceWiseCheck\"/>"
                     "<entry parameter=\"gradient_0000\"><processing>SOMETHING</processing>"
                     "<entry parameter=\"OriginalDir\"><value>1  2 3</value></entry>"
                     "<entry parameter=\"ReplacedDir\"><value>4</value></entry>"
                     "<entry parameter=\"SliceWiseCheck\"><processing>EXCLUDE</processing>"
                     "<entry parameter=\"Slice#\"><value>7</value></entry></entry>"
                     "</entry></entry>\n"));
  QTreeWidget tree;
  QCResult result;
  result.Clear();
  const ReadResult read = readResult(dir.path("r.xml"), &tree, result);
  // A missing overall value is reported on standard error but does not make the read fail, so the
  // gradient after it is still loaded.
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.err, "Error:Improper xml QCResult\n") << "the overall entry without value";
  EXPECT_EQ(result.GetImageInformationCheckResult().info, "Info Not Check");

  const auto& gradient = result.GetIntensityMotionCheckResult().at(0);
  EXPECT_EQ(gradient.processing, 0) << "unknown word";
  // The text "1  2 3" is split at single blanks: the double blank yields an empty part that reads
  // as 0, and the fourth part, 3, is left out. A short text such as "4" is filled up with zeros.
  EXPECT_EQ(gradient.OriginalDir, (Direction{1, 0, 2}));
  EXPECT_EQ(gradient.ReplacedDir, (Direction{4, 0, 0}));
  // A slice number as the last entry has no correlation after it.
  ASSERT_EQ(result.GetSliceWiseCheckResult().size(), 1u);
  EXPECT_EQ(result.GetSliceWiseCheckResult()[0].SliceNum, 7);
  // The record is created from the slice number alone and keeps a correlation of 0, because
  // reading stops at the end of the check entry.
  EXPECT_EQ(result.GetSliceWiseCheckResult()[0].Correlation, 0.0);
}

TEST(QCResultReader, FileEndingAfterTheImageEntry)
{
  ScratchDir dir;
  writeTextFile(dir.path("r.xml"),
                resultDocument("<entry parameter=\"ImageInformation\"><value>x</value></entry>\n"));
  QTreeWidget tree;
  QCResult result;
  result.Clear();
  const ReadResult read = readResult(dir.path("r.xml"), &tree, result);
  // Well-formed XML with the right root counts as read even if sections are absent. What is
  // missing shows in the messages and in a second top-level item with an empty name.
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.err, "Improper xml QCResult file\n"
                      "Error: Inproper xml QCResult file\n"
                      "Improper xml QCResult file\n"
                      "Error: Inproper xml QCResult file\n");
  ASSERT_EQ(tree.topLevelItemCount(), 2);
  EXPECT_EQ(tree.topLevelItem(1)->text(0), "");
}

TEST(QCResultReader, RejectedFilesLeaveTreeAndRecordAlone)
{
  // A null text means that no file is written, and the message is a prefix, since what follows it
  // varies with the file and the parser.
  struct Case
  {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"protocol file", "<?xml version=\"1.0\"?><ProtocolSettings/>",
       "Error: Not a QCResult file\n"},
      {"broken", "<?xml version=\"1.0\"?>\n<QCResultSettings>\n<entry>",
       "Error: Parse error at line"},
      {"missing", nullptr, "Error: Cannot read file "},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.text)
      writeTextFile(dir.path("r.xml"), c.text);
    QTreeWidget tree;
    QCResult result;
    result.Clear();
    const ReadResult read = readResult(dir.path("r.xml"), &tree, result);
    EXPECT_FALSE(read.ok);
    EXPECT_THAT(read.err, ::testing::StartsWith(c.message));
    // The broken file opens with the right root and an entry before it ends, yet no item may
    // appear: a failed read must not leave a half-filled tree.
    EXPECT_EQ(tree.topLevelItemCount(), 0);
    EXPECT_TRUE(result.GetIntensityMotionCheckResult().empty());
  }
}

TEST(QCResultReader, ParseErrorNamesLineAndColumn)
{
  ScratchDir dir;
  writeTextFile(dir.path("r.xml"), "<?xml version=\"1.0\"?>\n<QCResultSettings>\n  <entry></x>\n");
  QCResult result;
  const ReadResult read = readResult(dir.path("r.xml"), nullptr, result);
  // The mismatched end tag is on the third line. The column and the parser's wording are left
  // open, but the expression has to match the whole message, including its closing line break.
  EXPECT_THAT(read.err, ::testing::MatchesRegex("Error: Parse error at line3,Column[0-9]+:.+\n"));
}
} // namespace
