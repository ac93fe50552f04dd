#include "BatchRun.h"

#include <iostream>

int main(int argc, char** argv)
{
  // The desktop is not built yet: without arguments say so instead of
  // pretending to start it.
  if (argc < 2)
  {
    std::cerr << "The desktop is not available in this build; run with -w DWI -p protocol."
              << std::endl;
    return 1;
  }
  return RunBatch(argc, argv);
}
