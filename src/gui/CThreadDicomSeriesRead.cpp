/*
 * Counts 10000 steps in a thread and signals step / 100, from 0 to 99.
 */
#include "CThreadDicomSeriesRead.h"

#include <iostream>

void CThreadDicomSeriesRead::run()
{
  emit status("transform begings");
  for (int step = 0; step < 10000; ++step)
  {
    emit kkk(step / 100);
    std::cout << step << std::endl;
  }
  emit status("Transform ends");
}
