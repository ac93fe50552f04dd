/*
 * Counts 10000 steps in a thread and signals step / 100, from 0 to 99.
 */
#include "CThreadEddyMotionCorrect.h"

#include <iostream>

void CThreadEddyMotionCorrect::run()
{
  emit allDone("transform begings");
  for (int step = 0; step < 10000; ++step)
  {
    emit kkk(step / 100);
    std::cout << step << std::endl;
  }
  emit allDone("Transform ends");
}
