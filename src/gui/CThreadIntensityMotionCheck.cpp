/*
 * Runs the QC pipeline on one DWI in a worker thread and reports progress and outcome by signals.
 * run() checks its inputs, clears the result record, hands everything to a new driver and loads
 * the image; only a loaded image reaches the pipeline. The byte that the pipeline returns is
 * printed as failure notes and pass lines. Most result signals carry no data, so their receivers
 * have to fetch it from the driver or the record.
 */
#include "CThreadIntensityMotionCheck.h"

#include "Protocol.h"
#include "QCResult.h"

#include <QFile>

#include <iostream>

namespace
{
// Each note has its own bit, so one result can print several notes or none.
void PrintFailureNotes(unsigned char result)
{
  if (result & RESULT_TOO_MANY_GRADIENTS_LOST)
    std::cout << "QC FAILURE: too many gradients excluded!" << std::endl;
  if (result & RESULT_SINGLE_BVALUE_WITHOUT_BASELINE)
    std::cout << "QC FAILURE: Single b-value DWI without a b0/baseline!" << std::endl;
  if (result & RESULT_TOO_FEW_GRADIENTS)
    std::cout << "QC FAILURE: Gradient direction # is less than 6!" << std::endl;
}

// A set bit means failure, so a result of 0 prints PASS on all five lines.
void PrintCheckLines(unsigned char result)
{
  struct Line
  {
    unsigned char bit;
    const char* label;
    // With tab stops every 8 columns each verdict starts at column 32: a label of 24 characters
    // needs one tab, one of 17 needs two.
    const char* tabs;
  };
  static const Line lines[] = {
      {RESULT_IMAGE_INFORMATION_FAILED, "Image information check:", "\t"},
      {RESULT_DIFFUSION_INFORMATION_FAILED, "Diffusion information check:", "\t"},
      {RESULT_SLICE_CHECK_FAILED, "Slice-wise check:", "\t\t"},
      {RESULT_INTERLACE_CHECK_FAILED, "Interlace-wise check:", "\t\t"},
      {RESULT_GRADIENT_CHECK_FAILED, "Gradient-wise check:", "\t\t"},
  };
  for (const Line& line : lines)
    std::cout << line.label << line.tabs << ((result & line.bit) ? "FAILURE" : "PASS") << std::endl;
}
} // namespace

CThreadIntensityMotionCheck::CThreadIntensityMotionCheck(QObject* parent)
    : QThread(parent), m_IntensityMotionCheck(std::make_unique<CIntensityMotionCheck>())
{
}

CThreadIntensityMotionCheck::~CThreadIntensityMotionCheck()
{
  // run() uses members of this object, so it has to finish before they are destroyed.
  wait();
}

void CThreadIntensityMotionCheck::run()
{
  // These three checks return without a signal: only the console tells that nothing ran, and the
  // record keeps its earlier content.
  if (DWINrrdFilename.empty())
  {
    std::cout << "DWI file name not set!" << std::endl;
    return;
  }
  if (!protocol)
  {
    std::cout << "protocol not set!" << std::endl;
    return;
  }
  if (!qcResult)
  {
    std::cout << "qcResult not set!" << std::endl;
    return;
  }

  emit allDone("checking ...");
  qcResult->Clear();

  // A fresh driver: nothing of an earlier run (its DWI, QC'ed image or
  // output name) may leak into this one.
  m_IntensityMotionCheck = std::make_unique<CIntensityMotionCheck>();
  // The previous driver is destroyed by now, so a pointer taken earlier from
  // GetIntensityMotionCheck() must not be used any more.
  CIntensityMotionCheck& driver = *m_IntensityMotionCheck;
  driver.SetDwiFileName(DWINrrdFilename);
  driver.SetXmlFileName(XmlFilename);
  driver.SetProtocol(protocol);
  driver.SetQCResult(qcResult);

  std::cout << "TEST1:" << qcResult->GetIntensityMotionCheckResult().size() << std::endl;
  driver.GetImagesInformation();
  if (!driver.GetDwiLoadStatus())
  {
    ReportLoadFailure();
    return;
  }

  emit StartProgressSignal();
  const unsigned char result = driver.RunPipelineByProtocol();
  std::cout << "--------------------------------" << std::endl;
  PrintFailureNotes(result);
  PrintCheckLines(result);
  emit StopProgressSignal();
  emit allDone("Checking Thread ended");
  // A failed write is reported but does not hold back the result signals below.
  if (driver.HadWriteFailure())
    emit OutputsNotWritten(QStringLiteral("QC run: an output could not be written (see the "
                                          "messages on standard error)."));

  emit Set_QCedDWI();
  emit Set_Original_ForcedConformance_Mapping();
  emit ResultUpdate();
  const std::string outputName = driver.GetOutputDWIFileName();
  std::cout << "QC'ed DWI file name length: " << outputName.size() << std::endl;
  emit LoadQCedDWI(QFile::decodeName(outputName.c_str()));
  emit QCedResultUpdate();
  emit Set_VCStatus();
}

void CThreadIntensityMotionCheck::ReportLoadFailure()
{
  // The pipeline never runs on a DWI that did not load, and no result
  // signal follows.
  const QString text = QStringLiteral("QC run not started: cannot load DWI %1")
                           .arg(QFile::decodeName(DWINrrdFilename.c_str()));
  std::cout << text.toLocal8Bit().constData() << std::endl;
  emit StopProgressSignal();
  emit RunRefused(text);
}
