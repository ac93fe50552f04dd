/*
 * Turns the rows of a tree widget into nested "entry" elements of an XML document. The two public
 * save calls differ in the root element and in the row function used for top-level rows; both go
 * through writeDocument, which opens the file, walks the top-level rows and commits or discards
 * the result. Each row is written by writeRow, which recurses into its children and asks
 * writeMeasurement whether the row is held to a threshold. A protocol has to be set before saving,
 * because rows are written only when there is one.
 */
#include "XmlStreamWriter.h"

#include "Protocol.h"
#include "SavedFile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QXmlStreamWriter>

#include <functional>
#include <iostream>
#include <map>

namespace
{
// A measurement row of the result tree and the threshold it is held to.
struct Measurement
{
  // Takes the protocol as an argument, so the table can be built once and still read the
  // thresholds current at each save.
  std::function<double(Protocol&)> threshold;
  // True when the value must lie above the threshold (a correlation),
  // false when below it (a motion).
  bool above;
};

// Keyed by the exact text of column 0; a row whose name is not found here is written as plain
// values. A new measurement needs an entry here to be marked.
const std::map<QString, Measurement>& measurements()
{
  // The lambdas capture nothing and are shared by the three axes, so X, Y and Z are held to one
  // threshold.
  static const auto interlaceRotation = [](Protocol& p)
  { return p.GetInterlaceCheckProtocol().rotationThreshold; };
  static const auto interlaceTranslation = [](Protocol& p)
  { return p.GetInterlaceCheckProtocol().translationThreshold; };
  static const auto gradientRotation = [](Protocol& p)
  { return p.GetGradientCheckProtocol().rotationThreshold; };
  static const auto gradientTranslation = [](Protocol& p)
  { return p.GetGradientCheckProtocol().translationThreshold; };
  static const std::map<QString, Measurement> table = {
      {"InterlaceAngleX", {interlaceRotation, false}},
      {"InterlaceAngleY", {interlaceRotation, false}},
      {"InterlaceAngleZ", {interlaceRotation, false}},
      {"InterlaceTranslationX", {interlaceTranslation, false}},
      {"InterlaceTranslationY", {interlaceTranslation, false}},
      {"InterlaceTranslationZ", {interlaceTranslation, false}},
      {"InterlaceCorrelation_Baseline",
       {[](Protocol& p) { return p.GetInterlaceCheckProtocol().correlationThresholdBaseline; },
        true}},
      {"InterlaceCorrelation",
       {[](Protocol& p) { return p.GetInterlaceCheckProtocol().correlationThresholdGradient; },
        true}},
      {"GradientAngleX", {gradientRotation, false}},
      {"GradientAngleY", {gradientRotation, false}},
      {"GradientAngleZ", {gradientRotation, false}},
      {"GradientTranslationX", {gradientTranslation, false}},
      {"GradientTranslationY", {gradientTranslation, false}},
      {"GradientTranslationZ", {gradientTranslation, false}},
  };
  return table;
}
} // namespace

XmlStreamWriter::XmlStreamWriter(QTreeWidget* tree) : treeWidget(tree) {}

XmlStreamWriter::~XmlStreamWriter() = default;

void XmlStreamWriter::setProtocol(Protocol* p)
{
  protocol = p;
}

bool XmlStreamWriter::writeXml(const QString& fileName)
{
  return writeDocument(fileName, QStringLiteral("QCResultSettings"), RootRows::Result);
}

bool XmlStreamWriter::writeXml_Protocol(const QString& fileName)
{
  return writeDocument(fileName, QStringLiteral("ProtocolSettings"), RootRows::Protocol);
}

bool XmlStreamWriter::writeDocument(const QString& fileName, const QString& rootName, RootRows rows)
{
  // Cleared first, so a message from an earlier save cannot survive a successful one.
  lastError.clear();
  // Written aside and put in place only when complete: a failed save never
  // leaves a truncated file that reads as a shorter protocol or result.
  QSaveFile file(fileName);
  if (!file.open(QFile::WriteOnly | QFile::Text))
  {
    reportFailure(fileName, file.errorString());
    return false;
  }

  QXmlStreamWriter xmlWriter(&file);
  xmlWriter.setAutoFormatting(true);
  xmlWriter.writeStartDocument();
  xmlWriter.writeStartElement(rootName);
  for (int i = 0; i < treeWidget->topLevelItemCount(); ++i)
  {
    if (rows == RootRows::Protocol)
      writeIndexEntry_Protocol(&xmlWriter, treeWidget->topLevelItem(i));
    else
      writeIndexEntry(&xmlWriter, treeWidget->topLevelItem(i));
  }
  xmlWriter.writeEndDocument();

  if (xmlWriter.hasError())
  {
    // The reason is read before cancelWriting, which replaces the file's error with its own. The
    // commit after a cancel puts nothing in place and drops the temporary file.
    const QString reason = file.errorString();
    file.cancelWriting();
    file.commit();
    reportFailure(fileName, reason);
    return false;
  }
  if (!CommitSavedFile(file))
  {
    reportFailure(fileName, file.errorString());
    return false;
  }
  return true;
}

void XmlStreamWriter::reportFailure(const QString& fileName, const QString& reason)
{
  lastError = QStringLiteral("Error: Cannot write file %1: %2").arg(fileName, reason);
  std::cerr << "Error: Cannot write file " << QFile::encodeName(fileName).constData() << ": "
            << reason.toLocal8Bit().constData() << std::endl;
}

void XmlStreamWriter::writeIndexEntry(QXmlStreamWriter* xmlWriter, QTreeWidgetItem* item)
{
  writeRow(xmlWriter, item, true);
}

void XmlStreamWriter::writeIndexEntry_Protocol(QXmlStreamWriter* xmlWriter, QTreeWidgetItem* item)
{
  writeRow(xmlWriter, item, false);
}

// Column 0 names the entry, columns 2 and 3 give optional "processing" and "value" elements, and
// column 1 is written last in a form that depends on its mark and name. The child rows follow
// inside the same element.
void XmlStreamWriter::writeRow(QXmlStreamWriter* xmlWriter, QTreeWidgetItem* item,
                               bool printBaselineThreshold)
{
  if (!protocol)
  {
    std::cout << "protocol not set!" << std::endl;
    return;
  }

  xmlWriter->writeStartElement(QStringLiteral("entry"));
  xmlWriter->writeAttribute(QStringLiteral("parameter"), item->text(0));
  if (!item->text(2).isEmpty())
    xmlWriter->writeTextElement(QStringLiteral("processing"), item->text(2));
  if (!item->text(3).isEmpty())
    xmlWriter->writeTextElement(QStringLiteral("value"), item->text(3));

  // The stored mark is tested before the name, so a verdict row never reaches the threshold table.
  if (item->data(1, MarkRole).toString() == QLatin1String("processing"))
    xmlWriter->writeTextElement(QStringLiteral("processing"), item->text(1));
  else if (!writeMeasurement(xmlWriter, item, printBaselineThreshold) && !item->text(1).isEmpty())
  {
    // A list goes out as one element per piece: "1, 0, 0" gives three values. Empty pieces are
    // kept so that later ones hold their position.
    for (const QString& piece : item->text(1).split(QStringLiteral(", "), Qt::KeepEmptyParts))
      xmlWriter->writeTextElement(QStringLiteral("value"), piece);
  }

  // Children go through writeIndexEntry for both kinds of document, so the flag for printing the
  // baseline threshold is true below the top level.
  for (int i = 0; i < item->childCount(); ++i)
    writeIndexEntry(xmlWriter, item->child(i));
  xmlWriter->writeEndElement();
}

bool XmlStreamWriter::writeMeasurement(QXmlStreamWriter* xmlWriter, const QTreeWidgetItem* item,
                                       bool printBaselineThreshold)
{
  const auto found = measurements().find(item->text(0));
  if (found == measurements().end())
    return false;

  // A row read from a file was marked against the protocol of its run.
  const QString readMark = item->data(1, MarkRole).toString();
  // The mark read earlier is repeated as it was, even if the present protocol has other
  // thresholds.
  if (!readMark.isEmpty())
  {
    xmlWriter->writeTextElement(readMark, item->text(1));
    return true;
  }

  const Measurement& measurement = found->second;
  // The value is read in single precision; text that is no number reads as 0.
  const double value = static_cast<double>(item->text(1).toFloat());
  const double threshold = measurement.threshold(*protocol);
  // Both comparisons are strict, so a value equal to its threshold is red: a rotation of 0.5
  // against 0.5 is not within, nor is a correlation of 0.5 against 0.5.
  const bool within = measurement.above ? value > threshold : threshold > value;
  xmlWriter->writeTextElement(within ? QStringLiteral("green") : QStringLiteral("red"),
                              item->text(1));
  // Console output only; the element is already written and the return value does not depend on
  // it.
  if (within && printBaselineThreshold &&
      found->first == QLatin1String("InterlaceCorrelation_Baseline"))
    std::cout << "InterlaceCorrelation_Baseline" << threshold << std::endl;
  return true;
}
