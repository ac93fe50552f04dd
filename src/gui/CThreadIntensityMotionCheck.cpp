#include "CThreadIntensityMotionCheck.h"

#include <iostream>

CThreadIntensityMotionCheck::CThreadIntensityMotionCheck(QObject* parent)
    : QThread(parent), m_IntensityMotionCheck(std::make_unique<CIntensityMotionCheck>())
{
}

CThreadIntensityMotionCheck::~CThreadIntensityMotionCheck()
{
  wait();
}

void CThreadIntensityMotionCheck::run()
{
  // The desktop's QC run comes with the run button; nothing starts the
  // thread in this version.
  std::cout << "The QC run is not available in this version." << std::endl;
}
