/*
 * Declares a thread that holds a CIntensityMotionCheck and the inputs for a run of it. The setters
 * only store values, which run() reads in the other thread, so they have to be called before
 * start(). ResultUpdate carries no data: its receiver asks Get_result().
 */
#pragma once

#include "CIntensityMotionCheck.h"

#include <QThread>

#include <memory>
#include <string>

class Protocol;
class QCResult;

// The further-QC worker of the QC panel: constructed and wired by the panel,
// started by nothing.
class CFurtherQCThread : public QThread
{
  Q_OBJECT

public:
  using DwiImagePointer = CIntensityMotionCheck::DwiImagePointer;

  explicit CFurtherQCThread(QObject* parent = nullptr);
  ~CFurtherQCThread() override;

  void SetDwiFileName(const std::string& name) { DWINrrdFilename = name; }
  void SetXmlFileName(const std::string& name) { XmlFilename = name; }
  void SetProtocol(Protocol* p) { protocol = p; }
  void SetQCResult(QCResult* r) { qcResult = r; }
  void Set_result(unsigned char r) { result = r; }
  unsigned char Get_result() const { return result; }
  void Setdwi(DwiImagePointer image) { dwi = image; }
  DwiImagePointer Getdwi() const { return dwi; }

signals:
  void ResultUpdate();
  void f_StartProgressSignal();
  void f_StopProgressSignal();

protected:
  void run() override;

private:
  std::unique_ptr<CIntensityMotionCheck> mf_IntensityMotionCheck;
  std::string DWINrrdFilename;
  std::string XmlFilename;
  // Borrowed, like qcResult: both must outlive the run, and nothing here deletes them.
  Protocol* protocol = nullptr;
  QCResult* qcResult = nullptr;
  DwiImagePointer dwi;
  // Stays 0 until a run or Set_result() changes it.
  unsigned char result = 0;
};
