#pragma once

#include <QSaveFile>
#include <QString>
#include <QXmlStreamWriter>

// Writes the elements of a QC-result XML file: a declared UTF-8 document
// indented by four blanks, with nested "entry" elements. The file is written
// aside and only replaces the target when close() succeeds.
class QCResultXmlWriter
{
public:
  QCResultXmlWriter();

  // Opens the file and starts the document with its "QCResultSettings" root.
  // On failure prints "Error: Cannot write file ..." and returns false.
  bool open(const QString& fileName);

  void startEntry(const QString& parameter);
  void endEntry();
  void processing(const QString& word);
  void value(const QString& text);
  // A "green" or "red" element holding the number's text.
  void coloured(const QString& colour, const QString& text);
  // An entry holding one value (no value when the text is empty).
  void entryWithValue(const QString& parameter, const QString& text);

  // Ends the document and commits the file; on failure prints the same
  // message as open() and returns false.
  bool close();

private:
  void reportFailure() const;

  QSaveFile file;
  QXmlStreamWriter xml;
};
