// Times the artefact checks on the benchmark DWI (a phantom of 128 x 128 x 60
// voxels of 2 mm, 35 volumes: 5 baselines, 30 directions) and on the scanner
// DWI in ../shared/data (when it is there):
//  - the slice-wise check against one plain pass over the same voxels that
//    forms the products of neighbouring slices;
//  - the interlace-wise and gradient-wise checks one registration at a time
//    (the toolkit's threads inside each) and side by side on the pool, with
//    wall and CPU seconds, their ratio, registrations per second and how many
//    cores the CPU time fills;
//  - the process's peak memory.
#include "itkDWIQCGradientChecker.h"
#include "itkDWIQCInterlaceChecker.h"
#include "itkDWIQCSliceChecker.h"

#include "DWIQCMeasures.h"
#include "DwiFixture.h"
#include "RegistrationWorkUnits.h"
#include "VolumeTaskPool.h"

#include <itkImageFileReader.h>
#include <itkMultiThreaderBase.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using itk::DwiImage;

struct Times
{
  double wall = 0.0;
  double cpu = 0.0;
};

double cpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename Work> Times timed(Work work)
{
  // The checks talk on the console; keep it out of the figures.
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  std::streambuf* errors = std::cerr.rdbuf(sink.rdbuf());
  const double cpuStart = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto stop = std::chrono::steady_clock::now();
  Times times{std::chrono::duration<double>(stop - start).count(), cpuSeconds() - cpuStart};
  std::cout.rdbuf(console);
  std::cerr.rdbuf(errors);
  return times;
}

template <typename Checker> Times timeCheck(DwiImage* dwi, unsigned int workers)
{
  auto checker = Checker::New();
  checker->SetInput(dwi);
  checker->SetRegistrationWorkers(workers);
  return timed([&] { checker->Update(); });
}

// One pass over the voxels: the sums of products of every pair of
// neighbouring slices, for every volume.
double plainPassSeconds(const DwiImage* dwi)
{
  double checksum = 0.0;
  const Times t = timed(
      [&]
      {
        const auto size = dwi->GetBufferedRegion().GetSize();
        const std::size_t volumes = dwi->GetNumberOfComponentsPerPixel();
        const std::size_t slice = size[0] * size[1] * volumes;
        const unsigned short* buffer = dwi->GetBufferPointer();
        std::vector<zentrel::dwiqcmeasures::ProductSums> sums(volumes);
        for (std::size_t z = 0; z + 1 < size[2]; ++z)
        {
          const unsigned short* lower = buffer + z * slice;
          for (std::size_t i = 0; i < slice; i += volumes)
            for (std::size_t v = 0; v < volumes; ++v)
              sums[v].Add(lower[i + v], lower[i + v + slice]);
          for (const auto& s : sums)
            checksum += zentrel::dwiqcmeasures::Correlation(s);
        }
      });
  if (checksum == -1.0) // keeps the pass from being optimised away
    std::printf("?");
  return t.wall;
}

double peakMemoryMiB()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

template <typename Checker>
void compareRegistrations(const char* name, DwiImage* dwi, std::size_t registrations)
{
  const unsigned int cores = zentrel::volumetasks::ThreadBudget();
  const Times one = timeCheck<Checker>(dwi, 1);
  const Times pool = timeCheck<Checker>(dwi, 0);
  std::printf("  %-22s %9.2f s %9.2f s %7.2f   (CPU %7.1f s / %7.1f s; %5.2f / %5.2f "
              "registrations/s; concurrent wall / (CPU / cores) %.2f)\n",
              name, one.wall, pool.wall, pool.wall / one.wall, one.cpu, pool.cpu,
              registrations / one.wall, registrations / pool.wall, pool.wall / (pool.cpu / cores));
}

void measure(const char* title, DwiImage* dwi)
{
  const std::size_t volumes = dwi->GetVectorLength();
  const auto size = dwi->GetLargestPossibleRegion().GetSize();
  std::printf("%s: %lu x %lu x %lu, %zu volumes, %.0f MB of voxels\n", title, size[0], size[1],
              size[2], volumes,
              size[0] * size[1] * size[2] * volumes * sizeof(unsigned short) / 1e6);

  const double pass = plainPassSeconds(dwi);
  const Times slice = timeCheck<itk::DWIQCSliceChecker<DwiImage>>(dwi, 0);
  std::printf("  slice-wise check       %9.3f s; one plain pass %.3f s; ratio %.1f\n", slice.wall,
              pass, slice.wall / pass);

  std::printf("  %-22s %11s %11s %7s\n", "", "sequential", "concurrent", "ratio");
  compareRegistrations<itk::DWIQCInterlaceChecker<DwiImage>>("interlace-wise check", dwi, volumes);
  compareRegistrations<itk::DWIQCGradientChecker<DwiImage>>("gradient-wise check", dwi,
                                                            volumes - 1);
  std::printf("  peak memory so far     %9.1f MiB\n", peakMemoryMiB());
}

DwiImage::Pointer benchmarkDwi()
{
  using namespace zentrel::testing;
  DwiParameters parameters;
  parameters.size = {128, 128, 60};
  parameters.gradients = makeGradientTable({5, 30, 1, BaselinePlacement::First});
  return makeDwi(parameters);
}
} // namespace

int main(int argc, char** argv)
{
  const std::string scanner =
      argc > 1 ? argv[1] : std::string(ZENTREL_SHARED_DATA_DIR) + "/real/philips_dwi.nhdr";
  std::printf("thread budget %u (the toolkit's threads %u), %u work units per registration\n",
              zentrel::volumetasks::ThreadBudget(),
              itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads(),
              zentrel::kRegistrationWorkUnits);
  measure("benchmark DWI", benchmarkDwi());
  if (!std::ifstream(scanner))
  {
    std::printf("%s is not there; the scanner DWI is skipped\n", scanner.c_str());
    return 0;
  }
  auto reader = itk::ImageFileReader<DwiImage>::New();
  reader->SetFileName(scanner);
  reader->Update();
  measure("scanner DWI", reader->GetOutput());
  return 0;
}
