// Times the rigid registration as baseline averaging runs it (Mattes mutual
// information, 500000 samples, one versor rigid stage) on a pair of textured
// volumes of 128 x 128 x 60 voxels of 2 mm that differ by 5 degrees about z
// and (3, -2, 1) mm.
#include "MainRoadSupport.h"
#include "RegistrationWorkUnits.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace
{
namespace zt = zentrel::testing;

double secondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

int main(int argc, char* argv[])
{
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const zt::VolumeGeometry geometry{{128, 128, 60}, 2.0};
  const auto built = std::chrono::steady_clock::now();
  auto truth = zt::rigidTransform(5.0, {3.0, -2.0, 1.0});
  auto fixed = zt::makeTexturedVolume(geometry);
  auto moving = zt::makeMovedVolume(geometry, truth);
  const double making = secondsSince(built);

  std::cout << std::fixed << std::setprecision(2);
  std::cout << "volumes 128 x 128 x 60 of 2 mm (made in " << making << " s)" << std::endl;
  std::cout << "threads: " << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()
            << " (the Mattes stage splits its metric into " << zentrel::kRegistrationWorkUnits
            << " work units)" << std::endl;
  for (int run = 1; run <= runs; ++run)
  {
    auto start = zt::rigidTransform(0.0, {0.0, 0.0, 0.0});
    auto frontEnd = zt::asBaselineAveraging(fixed, moving, start);
    // The driver talks on the console; keep it out of the figures.
    std::ostringstream sink;
    std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
    const auto begin = std::chrono::steady_clock::now();
    frontEnd->StartRegistration();
    const double seconds = secondsSince(begin);
    std::cout.rdbuf(console);
    const auto* result = dynamic_cast<const zt::RigidTransform*>(
        frontEnd->GetCurrentGenericTransform().GetPointer());
    const unsigned iterations = frontEnd->GetActualNumberOfIterations();
    std::cout << "run " << run << ": " << seconds << " s, " << iterations << " iterations ("
              << std::setprecision(3) << 1000.0 * seconds / std::max(1u, iterations)
              << " ms each), corner error " << zt::largestCornerDistance(geometry, result, truth)
              << " mm, metric " << std::setprecision(5) << frontEnd->GetFinalMetricValue()
              << std::setprecision(2) << std::endl;
  }
  return 0;
}
