// Times one run of each artefact checker on a scanner-sized phantom DWI:
// 128 x 128 x 60 voxels of 2 mm, 35 volumes (5 baselines, 30 directions).
#include "itkDWIQCGradientChecker.h"
#include "itkDWIQCInterlaceChecker.h"
#include "itkDWIQCSliceChecker.h"

#include "DwiFixture.h"

#include <itkMultiThreaderBase.h>

#include <chrono>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace
{
template <typename Checker> double secondsToCheck(itk::DwiImage* dwi)
{
  auto checker = Checker::New();
  checker->SetInput(dwi);
  // The checkers talk on the console; keep it out of the figures.
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  const auto start = std::chrono::steady_clock::now();
  checker->Update();
  const auto stop = std::chrono::steady_clock::now();
  std::cout.rdbuf(console);
  return std::chrono::duration<double>(stop - start).count();
}
} // namespace

int main()
{
  using namespace zentrel::testing;
  DwiParameters parameters;
  parameters.size = {128, 128, 60};
  parameters.gradients = makeGradientTable({5, 30, 1, BaselinePlacement::First});
  const auto built = std::chrono::steady_clock::now();
  itk::DwiImage::Pointer dwi = makeDwi(parameters);
  const double phantom =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count();

  std::cout << std::fixed << std::setprecision(2);
  std::cout << "DWI 128 x 128 x 60, 35 volumes (phantom built in " << phantom << " s)" << std::endl;
  std::cout << "threads: " << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()
            << std::endl;
  std::cout << "slice-wise check:     "
            << secondsToCheck<itk::DWIQCSliceChecker<itk::DwiImage>>(dwi) << " s" << std::endl;
  std::cout << "interlace-wise check: "
            << secondsToCheck<itk::DWIQCInterlaceChecker<itk::DwiImage>>(dwi) << " s" << std::endl;
  std::cout << "gradient-wise check:  "
            << secondsToCheck<itk::DWIQCGradientChecker<itk::DwiImage>>(dwi) << " s" << std::endl;
  return 0;
}
