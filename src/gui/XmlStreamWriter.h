#pragma once

#include <QString>
#include <Qt>

class Protocol;
class QTreeWidget;
class QTreeWidgetItem;
class QXmlStreamWriter;

// Writes the rows of one of the QC panel's trees as an XML file: the result
// tree as a QC-result file, the protocol tree as a protocol file. Rows of
// motion and correlation measurements are marked "green" or "red" against
// the protocol's thresholds. Lives on the caller's stack for one save.
class XmlStreamWriter
{
public:
  // The element a row's column-1 text was read from in a QC-result file:
  // "green" or "red" for a measurement row, "processing" for a check's
  // verdict. Such a row is written in the form it was read.
  static constexpr int MarkRole = Qt::UserRole + 1;

  // The tree is borrowed and must outlive the writer.
  explicit XmlStreamWriter(QTreeWidget* tree);
  ~XmlStreamWriter();

  // The protocol whose thresholds mark the measurement rows; borrowed.
  void setProtocol(Protocol* p);

  // Root "QCResultSettings". True when the file was written whole; on
  // failure prints "Error: Cannot write file ..." on standard error and
  // leaves an earlier file of that name as it was.
  bool writeXml(const QString& fileName);
  // Root "ProtocolSettings"; otherwise as writeXml.
  bool writeXml_Protocol(const QString& fileName);

  // One row and, depth first, every row below it.
  void writeIndexEntry(QXmlStreamWriter* xmlWriter, QTreeWidgetItem* item);
  // One top-level row of the protocol tree and the rows below it.
  void writeIndexEntry_Protocol(QXmlStreamWriter* xmlWriter, QTreeWidgetItem* item);

  // The message of the last failed write; empty after a successful one.
  const QString& errorString() const { return lastError; }

private:
  enum class RootRows
  {
    Result,
    Protocol
  };
  bool writeDocument(const QString& fileName, const QString& rootName, RootRows rows);
  void writeRow(QXmlStreamWriter* xmlWriter, QTreeWidgetItem* item, bool printBaselineThreshold);
  // Writes the "green" or "red" element when the row is a measurement row.
  bool writeMeasurement(QXmlStreamWriter* xmlWriter, const QTreeWidgetItem* item,
                        bool printBaselineThreshold);
  void reportFailure(const QString& fileName, const QString& reason);

  QTreeWidget* treeWidget;
  Protocol* protocol = nullptr;
  QString lastError;
};
