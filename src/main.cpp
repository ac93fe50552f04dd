#include "BatchRun.h"

#ifdef ZENTREL_WITH_DESKTOP
#include "DesktopApplication.h"
#endif

#include <iostream>

int main(int argc, char** argv)
{
  if (argc < 2)
  {
#ifdef ZENTREL_WITH_DESKTOP
    return RunDesktop(argc, argv);
#else
    // This build has no desktop; say so instead of pretending to start it.
    std::cerr << "The desktop is not available in this build; run with -w DWI -p protocol."
              << std::endl;
    return 1;
#endif
  }
  return RunBatch(argc, argv);
}
