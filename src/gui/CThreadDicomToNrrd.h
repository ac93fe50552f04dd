#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

// The DICOM panel's conversion thread: runs the converter program on one
// DICOM directory and checks that it wrote the named output file.
class CThreadDicomToNrrd : public QThread
{
  Q_OBJECT

public:
  explicit CThreadDicomToNrrd(QObject* parent = nullptr);
  // Waits for a conversion in progress: the thread is never destroyed while running.
  ~CThreadDicomToNrrd() override;

  // The converter's arguments for one conversion: the DICOM directory, the
  // output file's name and its directory, each one argument.
  static QStringList ConverterArguments(const QString& dicomDir, const QString& nrrdFileName);
  // The program a command names: a bare name is looked for in programFolder
  // (that of the running program) first, then on the search path; a path,
  // or a name found nowhere, is taken as it is.
  static QString ConverterProgram(const QString& command, const QString& programFolder);

  QString DicomToNrrdCmd;
  QString DicomDir;
  QString NrrdFileName;

signals:
  void kkk(int);
  void allDone(const QString& text);
  void QQQ();
  void StartProgressSignal_D2N();
  void StopProgressSignal_D2N();

protected:
  void run() override;
};
