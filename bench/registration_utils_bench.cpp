// Times the registration image utilities on the baseline of a phantom head:
// a DWI-sized volume (128 x 128 x 60 voxels of 2 mm) and a structural-sized
// one (256 x 256 x 176 voxels of 1 mm). Prints seconds per call and the
// process's peak memory.
#include "MERLOXFitUtils.h"
#include "itkFindCenterOfBrainFilter.h"
#include "itkLargestForegroundFilledMaskImageFilter.h"
#include "itkOtsuHistogramMatchingImageFilter.h"

#include "DwiFixture.h"

#include <itkMultiThreaderBase.h>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace
{
using FloatImage = itk::Image<float, 3>;
using MaskImage = itk::Image<unsigned char, 3>;

// The utilities talk on the console; keep it out of the figures.
double seconds(const std::function<void()>& work)
{
  // Takes the utilities' output while they work. It must outlive the redirect, which is undone
  // before the function returns and before the caller prints the figure.
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto stop = std::chrono::steady_clock::now();
  std::cout.rdbuf(console);
  return std::chrono::duration<double>(stop - start).count();
}

// Builds a whole small DWI of 1 baseline and 6 directions and keeps only one volume of it. The
// other six are released on return but still count towards the peak memory: at 256 x 256 x 176 the
// seven volumes hold about 80.7 million values.
FloatImage::Pointer baseline(std::array<unsigned, 3> size, double spacing)
{
  using namespace zentrel::testing;
  DwiParameters parameters;
  parameters.size = size;
  parameters.spacing = {spacing, spacing, spacing};
  // The baseline is placed first, which is why volume 0 is the one extracted below.
  parameters.gradients = makeGradientTable({1, 6, 1, BaselinePlacement::First});
  return extractVolume(makeDwi(parameters), 0);
}

// Runs the four utilities once each on the same image, so a figure is a single call and not a best
// of several. The order matters: the mask made by the first is the region for the last two.
void measure(const char* name, std::array<unsigned, 3> size, double spacing)
{
  const FloatImage::Pointer image = baseline(size, spacing);
  std::cout << name << " " << size[0] << " x " << size[1] << " x " << size[2] << ", " << spacing
            << " mm" << std::endl;

  // Filled inside the first timed call and kept for the later ones; the smart pointer holds the
  // filter's output after the filter itself is gone.
  MaskImage::Pointer mask;
  std::cout << "  largest-foreground mask (closing 7 mm): "
            << seconds(
                   [&]
                   {
                     auto filter =
                         itk::LargestForegroundFilledMaskImageFilter<FloatImage, MaskImage>::New();
                     filter->SetInput(image);
                     filter->SetClosingSize(7.0);
                     filter->Update();
                     mask = filter->GetOutput();
                   })
            << " s" << std::endl;

  std::cout << "  centre of brain (own mask):             "
            << seconds(
                   [&]
                   {
                     // Gets no mask from here, so the time includes finding one; compare it with
                     // the mask figure above.
                     auto filter = itk::FindCenterOfBrainFilter<FloatImage, MaskImage>::New();
                     filter->SetInput(image);
                     filter->Update();
                   })
            << " s" << std::endl;

  // Wraps the voxel mask as a spatial object, the form in which the masked utilities take their
  // region. This is done outside the timings, and Update() brings the object's bounds in line with
  // the mask before it is used.
  auto spatialMask = ImageMaskSpatialObjectType::New();
  spatialMask->SetImage(mask);
  spatialMask->Update();
  // Held as the base class because the clamp is instantiated for itk::SpatialObject<3>.
  itk::SpatialObject<3>::Pointer region = spatialMask.GetPointer();
  std::cout << "  clamp noisy tails (masked):             "
            << seconds(
                   [&] {
                     ClampNoisyTailsOfImage<FloatImage, itk::SpatialObject<3>>(0.005f, image,
                                                                               region);
                   })
            << " s" << std::endl;

  std::cout
      << "  histogram matching (masked, 50 bins):   "
      << seconds(
             [&]
             {
               auto filter =
                   itk::OtsuHistogramMatchingImageFilter<FloatImage, FloatImage, float>::New();
               // The image is matched to itself under the same mask, so this measures the cost of
               // the matching and says nothing about its quality.
               filter->SetReferenceImage(image);
               filter->SetReferenceMask(region);
               filter->SetInput(image);
               filter->SetSourceMask(region);
               filter->SetNumberOfHistogramLevels(50);
               filter->SetNumberOfMatchPoints(10);
               filter->Update();
             })
      << " s" << std::endl;
}
} // namespace

int main()
{
  std::cout << std::fixed << std::setprecision(2);
  std::cout << "threads: " << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()
            << std::endl;
  measure("DWI baseline", {128, 128, 60}, 2.0);
  measure("structural", {256, 256, 176}, 1.0);
  // The peak is a high-water mark for the whole process, phantom building included. It does not
  // fall between the two sizes, so one figure covers both.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB; the whole-number division drops the fraction.
  std::cout << "peak memory: " << usage.ru_maxrss / 1024 << " MB" << std::endl;
  return 0;
}
