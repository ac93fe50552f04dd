#pragma once

#include "CIntensityMotionCheck.h"

#include <QString>
#include <QThread>

#include <memory>
#include <string>

class Protocol;
class QCResult;

// The QC panel's worker: runs the pipeline on one DWI with the panel's
// protocol, outside the GUI thread. It borrows the panel's records from its
// start until its result signals have been sent.
class CThreadIntensityMotionCheck : public QThread
{
  Q_OBJECT

public:
  explicit CThreadIntensityMotionCheck(QObject* parent = nullptr);
  // Waits for a run in progress: the thread is never destroyed while running.
  ~CThreadIntensityMotionCheck() override;

  void SetDwiFileName(const std::string& name) { DWINrrdFilename = name; }
  void SetXmlFileName(const std::string& name) { XmlFilename = name; }
  void SetProtocol(Protocol* p) { protocol = p; }
  void SetQCResult(QCResult* r) { qcResult = r; }

  // The driver of the last run, whose QC'ed image and mapping the panel reads.
  CIntensityMotionCheck* GetIntensityMotionCheck() const { return m_IntensityMotionCheck.get(); }

signals:
  void allDone(const QString& text);
  void ResultUpdate();
  void QCedResultUpdate();
  void Set_VCStatus();
  void Set_Original_ForcedConformance_Mapping();
  void Set_QCedDWI();
  void QQQ(int);
  void kkk(int);
  void StartProgressSignal();
  void StopProgressSignal();
  void Building_Mapping_XML();
  void LoadQCedDWI(QString qcdwiname);
  // The DWI of the run could not be loaded: the pipeline did not run.
  void RunRefused(const QString& text);
  // An output of the run (a DWI or a report) could not be written.
  void OutputsNotWritten(const QString& text);

protected:
  void run() override;

private:
  void ReportLoadFailure();

  std::unique_ptr<CIntensityMotionCheck> m_IntensityMotionCheck;
  std::string DWINrrdFilename;
  std::string XmlFilename;
  Protocol* protocol = nullptr;
  QCResult* qcResult = nullptr;
};
