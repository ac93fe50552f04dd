/*
 * Builds the QC-result XML in a memory buffer and touches the disk only in close(), so text that
 * cannot be serialised leaves the target alone. Calls run from open() through properly nested
 * entries to close().
 */
#include "QCResultXmlWriter.h"

#include "StagedFile.h"

#include <QFile>

#include <iostream>

QCResultXmlWriter::QCResultXmlWriter()
{
  xml.setAutoFormatting(true);
  xml.setAutoFormattingIndent(4);
}

bool QCResultXmlWriter::open(const QString& name)
{
  fileName = QFile::encodeName(name).toStdString();
  // The buffer has to be open before the XML writer sends its first output to it.
  document.open(QIODevice::WriteOnly);
  xml.setDevice(&document);
  xml.writeStartDocument();
  xml.writeStartElement("QCResultSettings");
  return true;
}

void QCResultXmlWriter::startEntry(const QString& parameter)
{
  xml.writeStartElement("entry");
  xml.writeAttribute("parameter", parameter);
}

void QCResultXmlWriter::endEntry()
{
  // Closes the innermost open element, so each startEntry() needs its own endEntry().
  xml.writeEndElement();
}

void QCResultXmlWriter::processing(const QString& word)
{
  xml.writeTextElement("processing", word);
}

void QCResultXmlWriter::value(const QString& text)
{
  xml.writeTextElement("value", text);
}

void QCResultXmlWriter::coloured(const QString& colour, const QString& text)
{
  xml.writeTextElement(colour, text);
}

void QCResultXmlWriter::entryWithValue(const QString& parameter, const QString& text)
{
  startEntry(parameter);
  if (!text.isEmpty())
    value(text);
  endEntry();
}

bool QCResultXmlWriter::close()
{
  // Also closes elements still open, the root among them.
  xml.writeEndDocument();
  if (xml.hasError())
    return Failed("its text cannot be written as XML");
  StagedFile file(fileName);
  const QByteArray& bytes = document.data();
  // Short-circuiting keeps the order: nothing is committed unless reserving and appending both
  // succeeded.
  if (!file.IsReserved() || !file.Append(std::string(bytes.constData(), bytes.size())) ||
      !file.Commit())
    return Failed(file.Why());
  return true;
}

bool QCResultXmlWriter::Failed(const std::string& why) const
{
  std::cerr << "Error: Cannot write file " << fileName << ": " << why << std::endl;
  return false;
}
