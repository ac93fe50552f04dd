#include "CFurtherQCThread.h"

#include <iostream>

CFurtherQCThread::CFurtherQCThread(QObject* parent)
    : QThread(parent), mf_IntensityMotionCheck(std::make_unique<CIntensityMotionCheck>())
{
}

CFurtherQCThread::~CFurtherQCThread()
{
  wait();
}

void CFurtherQCThread::run()
{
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
  std::cout << "The further QC is not available in this version." << std::endl;
}
