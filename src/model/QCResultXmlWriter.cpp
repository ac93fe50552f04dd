#include "QCResultXmlWriter.h"

#include "SavedFile.h"

#include <QFile>

#include <iostream>

QCResultXmlWriter::QCResultXmlWriter()
{
  xml.setAutoFormatting(true);
  xml.setAutoFormattingIndent(4);
}

bool QCResultXmlWriter::open(const QString& fileName)
{
  file.setFileName(fileName);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
  {
    reportFailure();
    return false;
  }
  xml.setDevice(&file);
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
  xml.writeEndDocument();
  if (xml.hasError() || !CommitSavedFile(file))
  {
    reportFailure();
    return false;
  }
  return true;
}

void QCResultXmlWriter::reportFailure() const
{
  std::cerr << "Error: Cannot write file " << QFile::encodeName(file.fileName()).constData() << ": "
            << file.errorString().toLocal8Bit().constData() << std::endl;
}
