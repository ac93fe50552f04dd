#include "DialogSeam.h"
#include "IntensityMotionCheckPanel.h"

#include <QFile>

#include <cstdio>
#include <iostream>

// The QC run: the run button, the worker's hand-off and the controls kept
// off while the worker owns the panel's records.

void IntensityMotionCheckPanel::ConnectRunHandOff()
{
  connect(&myIntensityThread, &CThreadIntensityMotionCheck::RunRefused, this,
          &IntensityMotionCheckPanel::RunRefused);
  connect(&myIntensityThread, &CThreadIntensityMotionCheck::OutputsNotWritten, this,
          &IntensityMotionCheckPanel::OutputsNotWritten);
  // finished is queued behind every result signal of the run, Set_VCStatus
  // last among them: the records are the panel's again from here.
  connect(&myIntensityThread, &QThread::finished, this, &IntensityMotionCheckPanel::EndRunHandOff);
}

void IntensityMotionCheckPanel::on_pushButton_RunPipeline_clicked()
{
  if (bRunInProgress || IsRunning())
  {
    std::cout << "A QC run is in progress." << std::endl;
    return;
  }
  bLoadDefaultQC = false;

  if (m_DwiOriginalImage &&
      m_DwiOriginalImage->GetVectorLength() != GradientDirectionContainer->Size())
  {
    std::cout << "Bad DWI: mismatch between gradient image # and gradient vector #" << std::endl;
    DialogSeam::current().critical(
        this, tr("BAD DWI !"),
        tr("Bad DWI: mismatch between gradient image # and gradient vector # !"));
    return;
  }
  if (!bProtocol)
  {
    std::cout << "Protocol NOT set. Load prorocol file first!" << std::endl;
    return;
  }
  if (DwiFileName.empty() || !m_DwiOriginalImage)
  {
    std::cout << "DWI file name not set!" << std::endl;
    DialogSeam::current().critical(this, tr("Warning"), tr("DWI file name not set!"));
    return;
  }

  treeWidget_Results->clear();
  qcResult.Clear();

  myIntensityThread.SetDwiFileName(DwiFileName);
  myIntensityThread.SetXmlFileName(lineEdit_Protocol->text().toLocal8Bit().toStdString());
  myIntensityThread.SetQCResult(&qcResult);
  myIntensityThread.SetProtocol(&protocol);
  BeginRunHandOff();
  myIntensityThread.start(QThread::InheritPriority);

  result = 0;
  std::printf("result from Runpipeline bottom = %d", result);
  std::fflush(stdout);
  bResultTreeEditable = false;
}

void IntensityMotionCheckPanel::BeginRunHandOff()
{
  bRunInProgress = true;
  bRecordsBorrowed = true;
  bSaveVisualCheckingAfterRun = false;
  QWidget* const controls[] = {pushButton_DefaultProtocol,   pushButton_Save,
                               pushButton_SaveProtocolAs,    toolButton_ProtocolFileOpen,
                               pushButton_DefaultQCResult,   toolButton_ResultFileOpen,
                               pushButton_SaveVisualChecking};
  controlsOffDuringRun.clear();
  for (QWidget* control : controls)
  {
    if (!control->isEnabled())
      continue;
    controlsOffDuringRun.push_back(control);
    control->setEnabled(false);
  }
}

void IntensityMotionCheckPanel::EndRunHandOff()
{
  if (!bRunInProgress)
    return;
  bRunInProgress = false;
  bRecordsBorrowed = false;
  for (QWidget* control : controlsOffDuringRun)
    if (control != pushButton_SaveVisualChecking)
      control->setEnabled(true);
  controlsOffDuringRun.clear();
  if (bSaveVisualCheckingAfterRun)
    pushButton_SaveVisualChecking->setEnabled(true);
  bSaveVisualCheckingAfterRun = false;
}

void IntensityMotionCheckPanel::RunRefused(const QString& text)
{
  progressBar2->hide();
  emit status(text);
  DialogSeam::current().warning(this, tr("QC run"), text);
}

void IntensityMotionCheckPanel::OutputsNotWritten(const QString& text)
{
  emit status(text);
  DialogSeam::current().warning(this, tr("QC run"), text);
}

bool IntensityMotionCheckPanel::RefuseResultChangeDuringRun()
{
  if (!bRunInProgress && !IsRunning())
    return false;
  const QString text = tr("The QC result cannot change while a QC run is in progress.");
  std::cout << text.toStdString() << std::endl;
  emit status(text);
  return true;
}
