/*
 * Collects the converter command, the DICOM directory and the output name, and starts the
 * conversion thread with them. The browse slots fill the text fields through the dialog seam, and
 * the convert slot copies the fields into ThreadDicomToNrrd and starts it. The thread's signals
 * come back to show or hide the busy bar and to set the outcome label.
 */
#include "Dicom2NrrdPanel.h"

#include "DialogSeam.h"

#include <QMainWindow>

#include <iostream>

namespace
{
void printLine(const QString& text)
{
  std::cout << text.toLocal8Bit().constData() << std::endl;
}
} // namespace

Dicom2NrrdPanel::Dicom2NrrdPanel(QMainWindow* parent) : QDockWidget(parent)
{
  // Creates the widgets used below, so it comes first. It also connects the clicked slots by name,
  // so a slot and its widget must be renamed together.
  setupUi(this);
  verticalLayout->setContentsMargins(0, 0, 0, 0);
  // A window of its own, as the QC panel's busy bar: its redraws do not
  // compose the main window's views again.
  progressBar->setAttribute(Qt::WA_NativeWindow);
  // Minimum and maximum both 0 make Qt show a busy indicator without a percentage.
  progressBar->setMinimum(0);
  progressBar->setMaximum(0);
  progressBar->hide();
  connect(&ThreadDicomToNrrd, &CThreadDicomToNrrd::StartProgressSignal_D2N, this,
          &Dicom2NrrdPanel::StartProgressSlot_D2N, Qt::QueuedConnection);
  connect(&ThreadDicomToNrrd, &CThreadDicomToNrrd::StopProgressSignal_D2N, this,
          &Dicom2NrrdPanel::StopProgressSlot_D2N, Qt::QueuedConnection);
  // The start and the outcome, a failure with the converter's reason, stay
  // in the panel until the next conversion.
  connect(&ThreadDicomToNrrd, &CThreadDicomToNrrd::allDone, label_Outcome, &QLabel::setText);
}

Dicom2NrrdPanel::~Dicom2NrrdPanel() = default;

void Dicom2NrrdPanel::on_dicomDirectoryBrowseButton_clicked()
{
  const QString directory = DialogSeam::current().getExistingDirectory(
      this, tr("Select the Dicom Directory"), dicomDirectoryEdit->text(),
      QFileDialog::ShowDirsOnly);
  // Cancelling gives an empty text, which must not wipe the current entry; the other browse slots
  // keep to this too.
  if (directory.isEmpty())
    return;
  printLine(directory);
  dicomDirectoryEdit->setText(directory);
}

void Dicom2NrrdPanel::on_nrrdFileBrowseButton_clicked()
{
  const QString fileName =
      DialogSeam::current().getSaveFileName(this, tr("nrrd File Save As"), nrrdFileName->text(),
                                            tr("Image Files (*.nhdr)"), QFileDialog::Options());
  if (fileName.isEmpty())
    return;
  printLine(fileName);
  nrrdFileName->setText(fileName);
}

void Dicom2NrrdPanel::on_toolButton_DicomToNrrdConverterCommand_clicked()
{
  const QString command = DialogSeam::current().getOpenFileName(
      this, tr("Set the DicomToNrrdConverter command"),
      lineEdit_DicomToNrrdConverterCommand->text(), QString(), QFileDialog::Options());
  if (command.isEmpty())
    return;
  printLine(command);
  lineEdit_DicomToNrrdConverterCommand->setText(command);
}

void Dicom2NrrdPanel::on_pushButton_Convert_clicked()
{
  // The fields are checked only for being empty; the first empty one is named on the console and
  // nothing starts.
  if (lineEdit_DicomToNrrdConverterCommand->text().isEmpty())
  {
    printLine(QStringLiteral("DicomToNrrdConverter Command Empty!"));
    return;
  }
  if (dicomDirectoryEdit->text().isEmpty())
  {
    printLine(QStringLiteral("Dicom Directory Empty!"));
    return;
  }
  if (nrrdFileName->text().isEmpty())
  {
    printLine(QStringLiteral("nrrd File Name Empty!"));
    return;
  }
  printLine(QStringLiteral("Dicom to Nrrd converting ..."));
  // Has to come before the assignments, since a running conversion reads these fields in its own
  // thread.
  if (ThreadDicomToNrrd.isRunning())
    return;
  ThreadDicomToNrrd.DicomToNrrdCmd = lineEdit_DicomToNrrdConverterCommand->text();
  ThreadDicomToNrrd.DicomDir = dicomDirectoryEdit->text();
  ThreadDicomToNrrd.NrrdFileName = nrrdFileName->text();
  ThreadDicomToNrrd.start(QThread::LowPriority);
}

void Dicom2NrrdPanel::StartProgressSlot_D2N()
{
  progressBar->show();
}

void Dicom2NrrdPanel::StopProgressSlot_D2N()
{
  // The signal is sent before the outcome is judged, so the bar also goes after a failure.
  progressBar->hide();
}
