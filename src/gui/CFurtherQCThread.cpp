/*
 * Runs the further-QC pipeline of CIntensityMotionCheck in a thread of its own, on an image handed
 * over in memory.
 */
#include "CFurtherQCThread.h"

#include <iostream>

CFurtherQCThread::CFurtherQCThread(QObject* parent)
    : QThread(parent), mf_IntensityMotionCheck(std::make_unique<CIntensityMotionCheck>())
{
}

CFurtherQCThread::~CFurtherQCThread()
{
  // run() uses the check, which is a member, so the thread must end first.
  wait();
}

void CFurtherQCThread::run()
{
  // A missing record ends the run before any signal, and result keeps its earlier value.
  if (!protocol)
  {
    std::cout << "protocol not set (in Further QC)!" << std::endl;
    return;
  }
  if (!qcResult)
  {
    std::cout << "qcResult not set (in Further QC)!" << std::endl;
    return;
  }
  std::cout << "Further QC thread begins here " << std::endl;
  // The outputs are named after the DWI's file.
  mf_IntensityMotionCheck->SetDwiFileName(DWINrrdFilename);
  mf_IntensityMotionCheck->SetXmlFileName(XmlFilename);
  mf_IntensityMotionCheck->SetProtocol(protocol);
  mf_IntensityMotionCheck->SetQCResult(qcResult);
  mf_IntensityMotionCheck->Setprotocol_load(true);
  mf_IntensityMotionCheck->LoadDwiImage_FurtherQC(dwi);
  std::cout << " Test Further 1 " << std::endl;
  emit f_StartProgressSignal();
  // Stored before ResultUpdate goes out, so its receiver can read this run's value.
  result = mf_IntensityMotionCheck->RunPipelineByProtocol_FurtherQC();
  emit f_StopProgressSignal();
  emit ResultUpdate();
}
