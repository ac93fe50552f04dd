#include "BatchRun.h"

#include <iostream>

int main(int argc, char** argv)
{
  // Without arguments the program is the desktop, which this version does not
  // have yet; say so instead of pretending to start it.
  if (argc < 2)
  {
    std::cerr << "The desktop is not available in this build; run with -w DWI -p protocol."
              << std::endl;
    return 1;
  }
  return RunBatch(argc, argv);
}
