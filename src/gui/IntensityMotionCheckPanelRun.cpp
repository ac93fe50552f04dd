/*
 * Starts a QC run on the worker thread and reports how it ended. The run button's handler checks
 * the inputs, clears the previous result, hands the worker the addresses of the panel's own
 * qcResult and protocol, and starts it. From then until the thread's finished signal is handled,
 * the run flags are set and a recorded set of buttons is off. The outcome text is then composed
 * from the result bits, the protocol's quit flags and the exclusion counts, so it must not be
 * asked for while the worker still holds the records.
 */
#include "DialogSeam.h"
#include "IntensityMotionCheckPanel.h"
#include "QCResultFormat.h"

#include <QFile>
#include <QStringList>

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
  // The flag outlasts the thread: it falls only once the queued finished signal is handled, so a
  // click between the thread's end and that moment is still turned away.
  if (bRunInProgress || IsRunning())
  {
    std::cout << "A QC run is in progress." << std::endl;
    return;
  }
  bLoadDefaultQC = false;

  // With no image loaded this test is passed over, and the DWI test further down stops the run
  // instead.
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

  // Results are cleared only after the checks above have passed, so a click they turn away leaves
  // the previous result on show.
  treeWidget_Results->clear();
  qcResult.Clear();
  resultSource = ResultSource::None;
  resultFileRows.clear();
  resultFileName.clear();
  // The field names this run's result file once the run has written it.
  lineEdit_Result->clear();

  myIntensityThread.SetDwiFileName(DwiFileName);
  myIntensityThread.SetXmlFileName(lineEdit_Protocol->text().toLocal8Bit().toStdString());
  // The worker receives addresses, not copies: it works on the panel's own records and protocol,
  // which must stay put and unchanged until EndRunHandOff.
  myIntensityThread.SetQCResult(&qcResult);
  myIntensityThread.SetProtocol(&protocol);
  // Must precede start, so that the flags are set and the buttons off before the worker can touch
  // the records.
  BeginRunHandOff();
  myIntensityThread.start(QThread::InheritPriority);

  // start returns at once, so this 0 says nothing about the run; its outcome arrives later through
  // signals.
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
  QWidget* const controls[] = {
      pushButton_RunPipeline,    pushButton_DefaultProtocol,   pushButton_Save,
      pushButton_SaveProtocolAs, toolButton_ProtocolFileOpen,  pushButton_DefaultQCResult,
      toolButton_ResultFileOpen, pushButton_SaveVisualChecking};
  controlsOffDuringRun.clear();
  for (QWidget* control : controls)
  {
    // A button that is already off is not recorded, so the end of the run does not switch on
    // something that was unavailable before it.
    if (!control->isEnabled())
      continue;
    controlsOffDuringRun.push_back(control);
    control->setEnabled(false);
  }
}

void IntensityMotionCheckPanel::EndRunHandOff()
{
  // A finished signal with no hand-off open changes nothing.
  if (!bRunInProgress)
    return;
  bRunInProgress = false;
  bRecordsBorrowed = false;
  // The visual check button is passed over because its earlier state belonged to the previous
  // result; it comes back only if bSaveVisualCheckingAfterRun was set since the run began.
  for (QWidget* control : controlsOffDuringRun)
    if (control != pushButton_SaveVisualChecking)
      control->setEnabled(true);
  controlsOffDuringRun.clear();
  if (bSaveVisualCheckingAfterRun)
    pushButton_SaveVisualChecking->setEnabled(true);
  bSaveVisualCheckingAfterRun = false;
  // The source was reset to None when the run started, so a run that delivered no result leaves
  // the status bar's last message in place.
  if (resultSource == ResultSource::Run)
    emit status(RunOutcomeLine());
}

// ---------------------------------------------------------------------------
// The outcome of a run, for the status bar and the result summary.

QString IntensityMotionCheckPanel::StoppedAtCheck()
{
  namespace F = QCResultFormat;
  // A failed check stops a run only if its quit flag is set too; a failure bit alone is not
  // enough.
  const bool gradientStopped = (qcResult.Get_result() & RESULT_GRADIENT_CHECK_FAILED) &&
                               protocol.GetGradientCheckProtocol().bQuitOnCheckFailure;
  // The first match wins, and an empty string means that no check stopped the run.
  if (F::imageCheckStopped(protocol, qcResult))
    return tr("the image information check");
  if (F::diffusionCheckStopped(protocol, qcResult))
    return tr("the diffusion information check");
  if (F::sliceCheckStopped(protocol, qcResult))
    return tr("the slice-wise check");
  if (F::interlaceCheckStopped(protocol, qcResult))
    return tr("the interlace-wise check");
  if (gradientStopped)
    return tr("the gradient-wise check");
  return QString();
}

std::vector<std::pair<QString, QString>> IntensityMotionCheckPanel::RunOutcomeRows()
{
  const unsigned char bits = qcResult.Get_result();
  std::vector<std::pair<QString, QString>> rows;
  const QString resultRow = tr("QC Result");
  // Compared as a whole value before the bits are looked at one by one; a run that never took
  // place has no counts or files to list.
  if (bits == RESULT_NOT_RUN)
  {
    rows.emplace_back(resultRow, tr("NOT RUN"));
    rows.emplace_back(tr("Reason"),
                      tr("no protocol, or gradient keys that do not match the volumes"));
    return rows;
  }
  const QString stoppedAt = StoppedAtCheck();
  // A stop outranks the bits: PASS needs no stop and no bit set, and what remains is FAILURE.
  rows.emplace_back(resultRow, !stoppedAt.isEmpty() ? tr("STOPPED")
                               : bits == 0          ? tr("PASS")
                                                    : tr("FAILURE"));
  if (!stoppedAt.isEmpty())
    rows.emplace_back(tr("Stopped at"),
                      tr("%1, which failed with its quit flag set").arg(stoppedAt));

  // Several bits can be set at once; their names are joined into a single row in this order.
  const std::pair<unsigned char, QString> failures[] = {
      {RESULT_IMAGE_INFORMATION_FAILED, tr("image information check")},
      {RESULT_DIFFUSION_INFORMATION_FAILED, tr("diffusion information check")},
      {RESULT_SLICE_CHECK_FAILED, tr("slice-wise check")},
      {RESULT_INTERLACE_CHECK_FAILED, tr("interlace-wise check")},
      {RESULT_GRADIENT_CHECK_FAILED, tr("gradient-wise check")},
      {RESULT_TOO_FEW_GRADIENTS, tr("fewer than 6 gradient directions left")},
      {RESULT_SINGLE_BVALUE_WITHOUT_BASELINE, tr("a single b-value without a baseline left")},
      {RESULT_TOO_MANY_GRADIENTS_LOST, tr("too many gradients excluded")},
  };
  QStringList failed;
  for (const auto& [bit, name] : failures)
    if (bits & bit)
      failed << name;
  if (!failed.isEmpty())
    rows.emplace_back(tr("Failed"), failed.join(QStringLiteral(", ")));

  const QCResultFormat::ExcludedCounts excluded = QCResultFormat::excludedCounts(qcResult);
  const std::pair<int, QString> reasons[] = {{excluded.slice, tr("%1 slice-wise")},
                                             {excluded.interlace, tr("%1 interlace-wise")},
                                             {excluded.gradient, tr("%1 gradient-wise")}};
  QStringList why;
  for (const auto& [count, reason] : reasons)
    if (count > 0)
      why << reason.arg(count);
  // With 3 slice-wise, 0 interlace-wise and 2 gradient-wise exclusions among 65 gradients, the row
  // reads "5 of 65 gradients (3 slice-wise, 2 gradient-wise)"; a zero count is left out.
  const int lost = excluded.slice + excluded.interlace + excluded.gradient;
  rows.emplace_back(tr("Excluded"), lost == 0 ? tr("none of %1 gradients").arg(excluded.total)
                                              : tr("%1 of %2 gradients (%3)")
                                                    .arg(lost)
                                                    .arg(excluded.total)
                                                    .arg(why.join(QStringLiteral(", "))));

  const std::string qced = myIntensityThread.GetIntensityMotionCheck()->GetOutputDWIFileName();
  const QString notWritten = tr("not written");
  rows.emplace_back(tr("QC'ed DWI"), qced.empty() ? notWritten : QFile::decodeName(qced.c_str()));
  rows.emplace_back(tr("QC result file"), resultFileName.isEmpty() ? notWritten : resultFileName);
  return rows;
}

// Flattens the summary rows into one line, such as "QC Result: PASS; Excluded: none of 65
// gradients; ...".
QString IntensityMotionCheckPanel::RunOutcomeLine()
{
  QStringList parts;
  for (const auto& [name, value] : RunOutcomeRows())
    parts << name + QStringLiteral(": ") + value;
  return parts.join(QStringLiteral("; "));
}

// Only reports the refusal; the buttons come back in EndRunHandOff, when the thread finishes.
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

// True means that the user has been told and the caller must give up its change.
bool IntensityMotionCheckPanel::RefuseResultChangeDuringRun()
{
  if (!bRunInProgress && !IsRunning())
    return false;
  const QString text = tr("The QC result cannot change while a QC run is in progress.");
  std::cout << text.toStdString() << std::endl;
  emit status(text);
  return true;
}
