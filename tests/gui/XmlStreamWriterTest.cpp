// The tree-to-XML writer: the document it makes of a tree, the green and red
// marking of measurement rows, and its write failures.

#include "XmlStreamWriter.h"
#include "ModelTestSupport.h"
#include "Protocol.h"
#include "ProtocolTestSupport.h"
#include "QCResult.h"
#include "XmlStreamReader.h"

#include <QDomDocument>
#include <QFile>
#include <QTreeWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace zentrel::protocoltest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
// The tag and text of every child element of an element, in order.
std::vector<std::string> childElements(const QDomElement& element)
{
  // A nested entry is named by its parameter, because its text() would run together the text of
  // everything below it. Any other element gives its tag and text: a value of 7 becomes "value 7",
  // and an empty one "value " with the blank kept.
  std::vector<std::string> children;
  for (QDomElement child = element.firstChildElement(); !child.isNull();
       child = child.nextSiblingElement())
  {
    const std::string tag = child.tagName().toStdString();
    if (tag == "entry")
      children.push_back("entry " + child.attribute("parameter").toStdString());
    else
      children.push_back(tag + " " + child.text().toStdString());
  }
  return children;
}

// Parses a written file into a DOM. ADD_FAILURE marks the test as failed but does not end it, so a
// file that cannot be opened still returns a null element, on which the lookups that follow find
// nothing.
QDomElement rootOf(const QString& fileName)
{
  QFile file(fileName);
  QDomDocument document;
  if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file))
    ADD_FAILURE() << "not an XML file: " << fileName.toStdString();
  // Qt's DOM handles are reference counted, so the element and what lies below it outlive the
  // local document.
  return document.documentElement();
}

// Gives each test its own tree, protocol and scratch folder. A test sets the column count, fills
// the tree with row, sends it through write and then looks at the file under path.
class TreeWriter : public ::testing::Test
{
protected:
  QTreeWidgetItem* row(const QStringList& columns, QTreeWidgetItem* parent = nullptr)
  {
    // The parent given to the constructor appends the item and owns it, so no delete is needed and
    // the order of the calls is the order in the document. Without a parent the row becomes a
    // top-level one.
    auto* item = new QTreeWidgetItem(parent ? parent : tree.invisibleRootItem());
    for (int c = 0; c < columns.size(); ++c)
      item->setText(c, columns[c]);
    return item;
  }

  // Builds a new writer for each call, so nothing from an earlier write carries over. A test that
  // needs a writer without a protocol, or its errorString afterwards, has to build its own.
  bool write(const QString& fileName, bool asProtocol = false)
  {
    XmlStreamWriter writer(&tree);
    writer.setProtocol(&protocol);
    return asProtocol ? writer.writeXml_Protocol(fileName) : writer.writeXml(fileName);
  }

  QString path(const char* name) const { return QString::fromStdString(scratch.path(name)); }

  QTreeWidget tree;
  Protocol protocol;
  ScratchDir scratch;
};

TEST_F(TreeWriter, AnEmptyTreeGivesTheDeclarationAndAnEmptyRoot)
{
  tree.setColumnCount(4);
  // Both passes write to the same file name, so the second also shows that an existing file is
  // replaced whole: the comparison covers the full text.
  for (bool asProtocol : {false, true})
  {
    ASSERT_TRUE(write(path("empty.xml"), asProtocol));
    const std::string root = asProtocol ? "ProtocolSettings" : "QCResultSettings";
    EXPECT_EQ(readTextFile(scratch.path("empty.xml")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + "/>\n");
  }
}

TEST_F(TreeWriter, ARowWritesProcessingThenItsValuesThenItsChildren)
{
  tree.setColumnCount(4);
  // Column 0 becomes the parameter, column 2 the processing element and column 3 the first value,
  // ahead of the parts of column 1. Splitting "a, , b" at comma and blank gives "a", an empty
  // value and "b".
  QTreeWidgetItem* gradient = row({"gradient_0001", "a, , b", "INCLUDE", "7"});
  row({"OriginalDir", "1,2"}, gradient);
  // A separator at the end leaves an empty last value, so "Yes, " gives two values, while the
  // wholly empty column of the next row gives none.
  row({"DTI_fa", "Yes, "}, gradient);
  row({"empty", ""}, gradient);
  ASSERT_TRUE(write(path("rows.xml")));

  const QDomElement entry = rootOf(path("rows.xml")).firstChildElement("entry");
  EXPECT_EQ(entry.attribute("parameter"), "gradient_0001");
  EXPECT_THAT(childElements(entry),
              ElementsAre("processing INCLUDE", "value 7", "value a", "value ", "value b",
                          "entry OriginalDir", "entry DTI_fa", "entry empty"));
  const QDomElement original = entry.firstChildElement("entry");
  // A comma without a blank does not separate.
  EXPECT_THAT(childElements(original), ElementsAre("value 1,2"));
  EXPECT_THAT(childElements(original.nextSiblingElement()), ElementsAre("value Yes", "value "));
  EXPECT_TRUE(childElements(original.nextSiblingElement().nextSiblingElement()).empty());
}

struct MeasurementCase
{
  const char* name;
  const char* value;
  // Changes one threshold of a newly constructed protocol; the others keep their defaults.
  std::function<void(Protocol&)> threshold;
  const char* colour;
};

void interlaceRotation(Protocol& p, double t)
{
  p.GetInterlaceCheckProtocol().rotationThreshold = t;
}

// A correlation is green above its threshold, an angle or translation below it, and equality is
// red in both directions. The sign counts: an angle of -1 is green against 0.5, although its
// magnitude is larger.
TEST_F(TreeWriter, MeasurementRowsAreGreenOnlyStrictlyWithinTheirThreshold)
{
  // Each helper turns a number into a setter. The inner lambda captures t by value because it runs
  // in the loop below, long after the helper has returned.
  const auto baseline = [](double t)
  { return [t](Protocol& p) { p.GetInterlaceCheckProtocol().correlationThresholdBaseline = t; }; };
  const auto gradientCorrelation = [](double t)
  { return [t](Protocol& p) { p.GetInterlaceCheckProtocol().correlationThresholdGradient = t; }; };
  const auto interlaceTranslation = [](double t)
  { return [t](Protocol& p) { p.GetInterlaceCheckProtocol().translationThreshold = t; }; };
  const auto gradientRotation = [](double t)
  { return [t](Protocol& p) { p.GetGradientCheckProtocol().rotationThreshold = t; }; };
  const auto gradientTranslation = [](double t)
  { return [t](Protocol& p) { p.GetGradientCheckProtocol().translationThreshold = t; }; };
  const auto rotation = [](double t) { return [t](Protocol& p) { interlaceRotation(p, t); }; };

  const MeasurementCase cases[] = {
      // Read in single precision, 0.95 lies just below the double 0.95.
      {"InterlaceCorrelation_Baseline", "0.95", baseline(0.95), "red"},
      {"InterlaceCorrelation_Baseline", "0.95", baseline(0.94), "green"},
      {"InterlaceCorrelation", "0.95", gradientCorrelation(0.95), "red"},
      {"InterlaceCorrelation", "0.99", gradientCorrelation(0.95), "green"},
      {"InterlaceAngleX", "0.5", rotation(0.5), "red"},
      {"InterlaceAngleZ", "0.4", rotation(0.5), "green"},
      // Text that is no number reads as 0.
      {"InterlaceTranslationY", "abc", interlaceTranslation(1.0), "green"},
      {"InterlaceTranslationX", "abc", interlaceTranslation(0.0), "red"},
      {"InterlaceTranslationZ", "nan", interlaceTranslation(1.0), "red"},
      {"GradientAngleY", "-1", gradientRotation(0.5), "green"},
      {"GradientAngleX", "0.6", gradientRotation(0.5), "red"},
      {"GradientTranslationZ", "2.5", gradientTranslation(2.0), "red"},
      {"GradientTranslationX", "1.5", gradientTranslation(2.0), "green"},
      // The whole text, never split into values.
      {"GradientTranslationY", "1, 2", gradientTranslation(2.0), "green"},
  };
  tree.setColumnCount(4);
  for (const MeasurementCase& c : cases)
  {
    // Tree and protocol both start afresh, so neither a row nor a threshold of the case before can
    // decide this one. The threshold must be set after the reset, which would wipe it out.
    tree.clear();
    protocol = Protocol();
    c.threshold(protocol);
    row({c.name, c.value});
    ASSERT_TRUE(write(path("measurement.xml")));
    const QDomElement entry = rootOf(path("measurement.xml")).firstChildElement("entry");
    // ElementsAre also demands that the coloured element is the sole child, so a plain value
    // beside it would fail.
    EXPECT_THAT(childElements(entry), ElementsAre(std::string(c.colour) + " " + c.value))
        << c.name << " " << c.value;
  }
}

// A QC-result file read back and written again keeps the marks of its own
// run, whatever the protocol at hand says.
TEST_F(TreeWriter, ARowReadWithAMarkIsWrittenWithThatMark)
{
  writeTextFile(scratch.path("read.xml"), R"(<QCResultSettings>
  <entry parameter="ImageInformation"/>
  <entry parameter="DiffusionInformation"/>
  <entry parameter="DWI Check">
    <entry parameter="gradient_0000">
      <processing>INCLUDE</processing>
      <entry parameter="InterlaceWiseCheck">
        <entry parameter="InterlaceAngleX"><red>0.1</red></entry>
        <entry parameter="InterlaceCorrelation_Baseline"><green>0.5</green></entry>
      </entry>
    </entry>
  </entry>
</QCResultSettings>)");
  // Both thresholds contradict the marks in the file: 0.1 lies below 0.5 and would be green, 0.5
  // lies below 0.95 and would be red. A mark worked out anew would therefore show up as the wrong
  // colour.
  interlaceRotation(protocol, 0.5);
  protocol.GetInterlaceCheckProtocol().correlationThresholdBaseline = 0.95;
  tree.setColumnCount(4);
  QCResult result;
  XmlStreamReader reader(&tree);
  reader.setQCRESULT(&result);
  ASSERT_TRUE(reader.readFile_QCResult(path("read.xml"), 2));
  ASSERT_TRUE(write(path("written.xml")));

  // Goes to the third top-level entry, "DWI Check", then down through the gradient to
  // "InterlaceWiseCheck", whose first and last entries are the two measurements.
  const QDomElement interlace = rootOf(path("written.xml"))
                                    .firstChildElement("entry")
                                    .nextSiblingElement("entry")
                                    .nextSiblingElement("entry")
                                    .firstChildElement("entry")
                                    .firstChildElement("entry");
  EXPECT_THAT(childElements(interlace.firstChildElement("entry")), ElementsAre("red 0.1"));
  EXPECT_THAT(childElements(interlace.lastChildElement("entry")), ElementsAre("green 0.5"));
}

TEST_F(TreeWriter, AGreenBaselineCorrelationPrintsItsThresholdOnlyInAResultRow)
{
  protocol.GetInterlaceCheckProtocol().correlationThresholdBaseline = 0.94;
  tree.setColumnCount(4);
  QTreeWidgetItem* gradient = row({"gradient_0000", ""});
  row({"InterlaceCorrelation_Baseline", "0.99"}, gradient);
  row({"InterlaceMetric(MI)", "0.5, 0.6"}, gradient);

  std::string printed = capturedStdout([&] { ASSERT_TRUE(write(path("result.xml"))); });
  // Name and threshold are printed with nothing between them, and the number is the threshold
  // 0.94, not the measured 0.99.
  EXPECT_EQ(printed, "InterlaceCorrelation_Baseline0.94\n");
  const QDomElement entry = rootOf(path("result.xml")).firstChildElement("entry");
  // The metric row carries no mark, so its text is split into plain values.
  EXPECT_THAT(childElements(entry.firstChildElement("entry").nextSiblingElement()),
              ElementsAre("value 0.5", "value 0.6"));

  // A top-level row of the protocol tree prints nothing.
  tree.clear();
  row({"InterlaceCorrelation_Baseline", "0.99"});
  printed = capturedStdout([&] { ASSERT_TRUE(write(path("protocol.xml"), true)); });
  EXPECT_EQ(printed, "");
}

TEST_F(TreeWriter, WithoutAProtocolEveryTopLevelRowIsLeftOutWithAMessage)
{
  tree.setColumnCount(2);
  row({"IMAGE_bCheck", "Yes"});
  row({"IMAGE_size", "1, 2, 3"}, tree.topLevelItem(0));
  row({"DTI_bCompute", "No"});
  // Built by hand, because the fixture's write would set a protocol.
  XmlStreamWriter writer(&tree);
  bool written = false;
  const std::string printed =
      capturedStdout([&] { written = writer.writeXml_Protocol(path("unset.xml")); });
  EXPECT_TRUE(written);
  // One message for each of the two top-level rows; the nested row adds none, as it is left out
  // with its parent. The write still counts as a success and leaves an empty root.
  EXPECT_EQ(printed, "protocol not set!\nprotocol not set!\n");
  EXPECT_TRUE(childElements(rootOf(path("unset.xml"))).empty());
}

TEST_F(TreeWriter, FailedWritesAreReportedAndLeaveWhatWasThere)
{
  tree.setColumnCount(2);
  row({"QC_reportType", "1"});
  for (const UnwritableTarget& target : unwritableTargets(scratch))
  {
    XmlStreamWriter writer(&tree);
    writer.setProtocol(&protocol);
    // Starts as true, so that the false expected below has to come from the writer.
    bool written = true;
    const std::string errors =
        capturedStderr([&] { written = writer.writeXml_Protocol(target.fileName); });
    EXPECT_FALSE(written) << target.what;
    // The console message carries the file name in the file system's encoding, so the expected
    // text is encoded the same way.
    const std::string local = QFile::encodeName(target.fileName).toStdString();
    EXPECT_THAT(errors, StartsWith("Error: Cannot write file " + local + ": ")) << target.what;
    EXPECT_THAT(writer.errorString().toStdString(), StartsWith("Error: Cannot write file "))
        << target.what;
    // A failed write must not truncate or replace what the target held before.
    EXPECT_EQ(target.contents(), target.contentsBefore) << target.what;
  }
}

TEST_F(TreeWriter, ANameOutsideAsciiIsWrittenAndReportedInTheFileSystemsBytes)
{
  tree.setColumnCount(2);
  // The literal is broken after \xbc because a hex escape takes in every hex digit that follows,
  // and the f of "ft" is one.
  row({"QC_QCedDWIFileNameSuffix", QString::fromUtf8("_gepr\xc3\xbc"
                                                     "ft_\xe6\x97\xa5.nrrd")});
  const QString name = path("Protokoll \xc3\xbc\xe6\x97\xa5.xml");
  ASSERT_TRUE(write(name, true));
  const QDomElement entry = rootOf(name).firstChildElement("entry");
  EXPECT_EQ(entry.firstChildElement("value").text(), QString::fromUtf8("_gepr\xc3\xbc"
                                                                       "ft_\xe6\x97\xa5.nrrd"));

  // The folder does not exist, so the write fails and the message has to spell the name in encoded
  // bytes.
  const QString missing = path("kein Ordner \xc3\xbc/p.xml");
  const std::string errors = capturedStderr([&] { EXPECT_FALSE(write(missing, true)); });
  EXPECT_THAT(errors, StartsWith("Error: Cannot write file " +
                                 QFile::encodeName(missing).toStdString() + ": "));
}
} // namespace
