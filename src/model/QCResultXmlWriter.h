#pragma once

#include <QBuffer>
#include <QString>
#include <QXmlStreamWriter>

#include <string>

// Writes the elements of a QC-result XML file: a declared UTF-8 document
// indented by four blanks, with nested "entry" elements. The document is
// built in memory and written aside (StagedFile) when close() succeeds.
class QCResultXmlWriter
{
public:
  QCResultXmlWriter();

  // Starts the document with its "QCResultSettings" root for the file.
  bool open(const QString& fileName);

  void startEntry(const QString& parameter);
  void endEntry();
  void processing(const QString& word);
  void value(const QString& text);
  // A "green" or "red" element holding the number's text.
  void coloured(const QString& colour, const QString& text);
  // An entry holding one value (no value when the text is empty).
  void entryWithValue(const QString& parameter, const QString& text);

  // Ends the document and puts the file in place; on failure prints
  // "Error: Cannot write file <name>: <reason>" and returns false.
  bool close();

private:
  bool Failed(const std::string& why) const;

  std::string fileName;
  QBuffer document;
  QXmlStreamWriter xml;
};
