// Times the eddy-current and head-motion corrector with its default settings
// on phantom DWIs: the tests' 64 x 64 x 24 grid and a DWI-sized one (128 x 128
// x 60 voxels of 2 mm), two baselines and 30 directions, every fifth volume
// moved. Prints seconds per gradient volume and the process's peak memory.
#include "itkDWIEddyCurrentHeadMotionCorrector.h"

#include "DwiArtefacts.h"
#include "DwiFixture.h"

#include <itkMultiThreaderBase.h>

#include <sys/resource.h>

#include <chrono>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace
{
using namespace zentrel::testing;

void measure(std::array<unsigned, 3> size)
{
  DwiParameters parameters;
  parameters.size = size;
  parameters.gradients = makeGradientTable({2, 30, 1, BaselinePlacement::First});
  DwiImage::Pointer dwi = makeDwi(parameters);
  for (unsigned k = 2; k < 32; k += 5)
    plantRigidMotion(dwi, k, {1.0, 0.0, 2.0}, {1.5, -1.0, 0.5});

  auto corrector = itk::DWIEddyCurrentHeadMotionCorrector<DwiImage>::New();
  corrector->SetInput(dwi);
  // The corrector talks on the console; keep it out of the figures.
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  const auto start = std::chrono::steady_clock::now();
  corrector->Update();
  const auto stop = std::chrono::steady_clock::now();
  std::cout.rdbuf(console);

  const double seconds = std::chrono::duration<double>(stop - start).count();
  std::cout << size[0] << " x " << size[1] << " x " << size[2]
            << ", 2 baselines + 30 gradients: " << seconds << " s, " << seconds / 30.0
            << " s per gradient volume" << std::endl;
}
} // namespace

int main()
{
  std::cout << std::fixed << std::setprecision(2);
  std::cout << "threads: " << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()
            << std::endl;
  measure({64, 64, 24});
  measure({128, 128, 60});
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << "peak memory: " << usage.ru_maxrss / 1024 << " MB" << std::endl;
  return 0;
}
