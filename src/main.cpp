#include <iostream>

// The batch pipeline and the desktop are not part of this build yet; say so
// plainly instead of pretending to run.
int main(int argc, char** /*argv*/)
{
  if (argc < 2)
    std::cerr << "The desktop is not available in this build." << std::endl;
  else
    std::cerr << "The batch mode is not available in this build." << std::endl;
  return 1;
}
