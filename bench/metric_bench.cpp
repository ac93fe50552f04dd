// Times the Mattes mutual-information metric as the program's registrations
// use it, on textured volumes of 128 x 128 x 60 voxels of 2 mm:
//  1. nanoseconds of CPU per sample of one value-and-derivative evaluation on
//     one thread: the toolkit's metric, ours (the fused pass) and a floor loop
//     (MattesFloorLoop.h: the least arithmetic that gives the same value and
//     derivative), one after another on the same samples, and the toolkit's
//     and ours as multiples of the floor;
//  2. CPU seconds per registration and milliseconds per optimizer iteration
//     of one registration with the toolkit's metric and one with ours, from
//     the same start, and how far apart their results end.
// The settings are those of the checks (versor rigid, 25 bins, every voxel),
// the correction (affine, 50 bins, 100000 samples) and the baseline
// averaging (versor rigid, 50 bins, 500000 samples of float volumes).
//   build/bin/zentrel-bench-metric [evaluations] [--samples-only]
// evaluations: default 9, in rounds of the three; the quickest counts; --samples-only leaves out
// part 2. The registrations use the toolkit's threads (ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS); on a
// busy machine pin the run to one core (taskset -c N).
#include "FusedMattesMutualInformationImageToImageMetric.h"
#include "MattesFloorLoop.h"

#include "RegistrationFixture.h"
#include "RegistrationWorkUnits.h"

#include <itkAffineTransform.h>
#include <itkImageRegistrationMethod.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMultiThreaderBase.h>
#include <itkRegularStepGradientDescentOptimizer.h>
#include <itkShiftScaleImageFilter.h>
#include <itkVersorRigid3DTransform.h>
#include <itkVersorRigid3DTransformOptimizer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ZENTREL_COUNT_INSTRUCTIONS 1
#endif

namespace
{
namespace zt = zentrel::testing;
using FloatImage = itk::Image<float, 3>;
using ShortImage = itk::Image<unsigned short, 3>;
using Rigid = itk::VersorRigid3DTransform<double>;
using Affine = itk::AffineTransform<double, 3>;

const zt::VolumeGeometry kGeometry{{128, 128, 60}, 2.0};

double cpuSeconds()
{
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double wallSeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Setting
{
  const char* name;
  bool affine;
  unsigned bins;
  unsigned samples; // 0: every voxel
  double maximumStep;
  double minimumStep;
  unsigned iterations;
};

const Setting kChecks{"checks", false, 25, 0, 0.2, 0.0001, 1000};
const Setting kCorrection{"correction", true, 50, 100000, 0.2, 0.0001, 1000};
const Setting kAveraging{"averaging", false, 50, 500000, 0.2, 0.00005, 1500};

// Our metric with its samples in view, for the floor loop.
template <typename TImage>
class SampledMetric : public zentrel::FusedMattesMutualInformationImageToImageMetric<TImage, TImage>
{
public:
  using Self = SampledMetric;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  const auto& Samples() const { return this->m_FixedImageSamples; }
};

template <typename TMetric, typename TImage>
typename TMetric::Pointer makeMetric(const Setting& s, TImage* fixed, TImage* moving,
                                     itk::Transform<double, 3, 3>* transform)
{
  auto metric = TMetric::New();
  metric->SetFixedImage(fixed);
  metric->SetMovingImage(moving);
  metric->SetTransform(transform);
  metric->SetInterpolator(itk::LinearInterpolateImageFunction<TImage, double>::New());
  metric->SetFixedImageRegion(fixed->GetBufferedRegion());
  metric->SetNumberOfHistogramBins(s.bins);
  metric->SetNumberOfWorkUnits(zentrel::kRegistrationWorkUnits);
  metric->GetModifiableThreader()->SetMaximumNumberOfThreads(1);
  if (s.samples == 0)
    metric->SetUseAllPixels(true);
  else
  {
    metric->SetNumberOfSpatialSamples(s.samples);
    metric->ReinitializeSeed(76926294);
  }
  metric->Initialize();
  return metric;
}

template <typename TImage> typename TImage::Pointer scaled(FloatImage* image, double factor)
{
  auto scale = itk::ShiftScaleImageFilter<FloatImage, TImage>::New();
  scale->SetInput(image);
  scale->SetScale(factor);
  scale->Update();
  return scale->GetOutput();
}

// Where the moving volume's content comes from, and where a registration
// starts: the identity about the centre of the volumes.
template <typename TTransform> typename TTransform::Pointer identity()
{
  auto t = TTransform::New();
  t->SetIdentity();
  return t;
}

Rigid::Pointer rigidMotion(double degrees, std::array<double, 3> mm)
{
  auto t = Rigid::New();
  Rigid::VersorType versor;
  Rigid::VersorType::VectorType axis;
  axis[0] = 0.2;
  axis[1] = -0.3;
  axis[2] = 0.93;
  versor.Set(axis, degrees * std::acos(-1.0) / 180.0);
  t->SetRotation(versor);
  Rigid::OutputVectorType translation;
  for (unsigned d = 0; d < 3; ++d)
    translation[d] = mm[d];
  t->SetTranslation(translation);
  return t;
}

Affine::Pointer affineMotion()
{
  auto t = Affine::New();
  auto rigid = rigidMotion(2.0, {1.5, -1.0, 0.5});
  auto matrix = rigid->GetMatrix();
  matrix[0][1] += 0.02; // eddy-current shear and stretch along y
  matrix[1][1] *= 1.02;
  t->SetMatrix(matrix);
  t->SetTranslation(rigid->GetTranslation());
  return t;
}

template <typename TImage>
using Toolkit = itk::MattesMutualInformationImageToImageMetric<TImage, TImage>;

struct Evaluation
{
  double cpu = 1e300; // seconds, best of the evaluations
  double value = 0.0;
};

// Under callgrind each evaluation's instructions go to a dump of their own,
// named after what was evaluated (bench/metric_instructions.sh reads them).
void countFrom()
{
#ifdef ZENTREL_COUNT_INSTRUCTIONS
  CALLGRIND_ZERO_STATS;
#endif
}

void countTo(const std::string& name)
{
#ifdef ZENTREL_COUNT_INSTRUCTIONS
  CALLGRIND_DUMP_STATS_AT(name.c_str());
#else
  (void)name;
#endif
}

// One more evaluation; the quickest counts.
template <typename TAction>
void timeOnce(const std::string& name, Evaluation& best, const TAction& action)
{
  countFrom();
  const double cpu = cpuSeconds();
  best.value = action();
  best.cpu = std::min(best.cpu, cpuSeconds() - cpu);
  countTo(name);
}

// How far the floor's numbers are from ours: the value's relative
// difference and the derivative's largest, relative to its largest entry.
template <typename TDerivative>
double apart(double value, const TDerivative& derivative, double floorValue,
             const std::vector<double>& floorDerivative)
{
  double largest = 0.0;
  double difference = std::abs(floorValue - value) / std::abs(value);
  for (unsigned p = 0; p < derivative.size(); ++p)
    largest = std::max(largest, std::abs(derivative[p]));
  for (unsigned p = 0; p < derivative.size(); ++p)
    difference = std::max(difference, std::abs(floorDerivative[p] - derivative[p]) / largest);
  return difference;
}

template <typename TImage, typename TTransform>
void timeSamples(const Setting& s, TImage* fixed, TImage* moving, int evaluations)
{
  auto transform = identity<TTransform>();
  const auto parameters = transform->GetParameters();
  auto toolkit = makeMetric<Toolkit<TImage>>(s, fixed, moving, transform);
  auto ours = makeMetric<SampledMetric<TImage>>(s, fixed, moving, transform);
  MattesFloorLoop<TImage> floor(moving, s.bins, ours->Samples());
  const auto evaluate = [&](const auto& metric, auto& derivative)
  {
    double value = 0.0;
    metric->GetValueAndDerivative(parameters, value, derivative);
    return value;
  };
  const std::string name = s.name;
  // In rounds, so that a busy spell of the machine slows all three alike,
  // ours and the floor taking turns to follow the other.
  typename Toolkit<TImage>::DerivativeType toolkitDerivative;
  typename Toolkit<TImage>::DerivativeType oursDerivative;
  std::vector<double> floorDerivative;
  Evaluation byToolkit, byOurs, byFloor;
  const auto byOursOnce = [&]
  { timeOnce(name + " ours", byOurs, [&] { return evaluate(ours, oursDerivative); }); };
  const auto byFloorOnce = [&]
  {
    timeOnce(name + " floor", byFloor,
             [&] { return floor.ValueAndDerivative(*transform, floorDerivative); });
  };
  for (int e = 0; e < evaluations; ++e)
  {
    timeOnce(name + " toolkit", byToolkit, [&] { return evaluate(toolkit, toolkitDerivative); });
    if (e % 2 == 0)
    {
      byOursOnce();
      byFloorOnce();
    }
    else
    {
      byFloorOnce();
      byOursOnce();
    }
  }
  const bool same = byOurs.value == byToolkit.value && oursDerivative == toolkitDerivative;
  const double floorApart = apart(byOurs.value, oursDerivative, byFloor.value, floorDerivative);

  const double samples = static_cast<double>(ours->GetNumberOfFixedImageSamples());
  const auto ns = [samples](double seconds) { return 1e9 * seconds / samples; };
  std::cout << std::setw(11) << s.name << std::setw(9) << static_cast<long>(samples)
            << std::setw(10) << ns(byToolkit.cpu) << std::setw(10) << ns(byOurs.cpu)
            << std::setw(10) << ns(byFloor.cpu) << std::setw(10) << byToolkit.cpu / byFloor.cpu
            << std::setw(8) << byOurs.cpu / byFloor.cpu << "   "
            << (same ? "bit for bit" : "DIFFERENT") << ", floor " << std::setprecision(1)
            << std::scientific << floorApart << (floorApart <= 1e-12 ? "" : " (above 1e-12)")
            << std::fixed << std::setprecision(2) << std::endl;
}

struct Registration
{
  double cpu = 0.0;
  double wall = 0.0;
  unsigned iterations = 0;
  itk::Transform<double, 3, 3>::Pointer result;
};

template <typename TMetric, typename TImage, typename TTransform>
Registration registerWith(const Setting& s, TImage* fixed, TImage* moving)
{
  using Optimizer =
      std::conditional_t<std::is_same_v<TTransform, Rigid>, itk::VersorRigid3DTransformOptimizer,
                         itk::RegularStepGradientDescentOptimizer>;
  auto transform = identity<TTransform>();
  auto metric = TMetric::New();
  metric->SetNumberOfHistogramBins(s.bins);
  if (s.samples == 0)
    metric->SetUseAllPixels(true);
  else
  {
    metric->SetNumberOfSpatialSamples(s.samples);
    metric->ReinitializeSeed(76926294);
  }
  auto optimizer = Optimizer::New();
  typename Optimizer::ScalesType scales(transform->GetNumberOfParameters());
  scales.Fill(1.0);
  for (unsigned p = scales.size() - 3; p < scales.size(); ++p)
    scales[p] = 0.001;
  optimizer->SetScales(scales);
  optimizer->SetMaximumStepLength(s.maximumStep);
  optimizer->SetMinimumStepLength(s.minimumStep);
  optimizer->SetRelaxationFactor(0.5);
  optimizer->SetNumberOfIterations(s.iterations);
  auto registration = itk::ImageRegistrationMethod<TImage, TImage>::New();
  registration->SetMetric(metric);
  registration->SetOptimizer(optimizer);
  registration->SetInterpolator(itk::LinearInterpolateImageFunction<TImage, double>::New());
  registration->SetTransform(transform);
  registration->SetFixedImage(fixed);
  registration->SetMovingImage(moving);
  registration->SetFixedImageRegion(fixed->GetBufferedRegion());
  registration->SetInitialTransformParameters(transform->GetParameters());
  registration->SetNumberOfWorkUnits(zentrel::kRegistrationWorkUnits);

  Registration figures;
  const double cpu = cpuSeconds();
  const double wall = wallSeconds();
  registration->Update();
  figures.cpu = cpuSeconds() - cpu;
  figures.wall = wallSeconds() - wall;
  figures.iterations = static_cast<unsigned>(optimizer->GetCurrentIteration());
  auto result = identity<TTransform>();
  result->SetParameters(registration->GetLastTransformParameters());
  figures.result = result.GetPointer();
  return figures;
}

template <typename TImage, typename TTransform>
void timeRegistrations(const Setting& s, TImage* fixed, TImage* moving)
{
  const Registration toolkit = registerWith<Toolkit<TImage>, TImage, TTransform>(s, fixed, moving);
  const Registration ours =
      registerWith<zentrel::FusedMattesMutualInformationImageToImageMetric<TImage, TImage>, TImage,
                   TTransform>(s, fixed, moving);
  const auto perIteration = [](const Registration& r)
  { return 1e3 * r.cpu / std::max(1u, r.iterations); };
  std::cout << std::setw(11) << s.name << std::setw(8) << toolkit.iterations << std::setw(8)
            << ours.iterations << std::setw(10) << toolkit.cpu << std::setw(10) << ours.cpu
            << std::setw(10) << perIteration(toolkit) << std::setw(10) << perIteration(ours)
            << std::setw(9) << toolkit.wall << std::setw(9) << ours.wall << std::setw(12)
            << std::setprecision(6)
            << zt::largestCornerDistance(kGeometry, toolkit.result, ours.result)
            << std::setprecision(2) << std::endl;
}
} // namespace

int main(int argc, char* argv[])
{
  int evaluations = 9;
  bool registrations = true;
  for (int a = 1; a < argc; ++a)
  {
    if (std::string(argv[a]) == "--samples-only")
      registrations = false;
    else
      evaluations = std::max(1, std::atoi(argv[a]));
  }
  std::cout << std::fixed << std::setprecision(2);
  std::cout << "volumes 128 x 128 x 60 of 2 mm; threads: "
            << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() << ", work units "
            << zentrel::kRegistrationWorkUnits << std::endl;

  auto texture = zt::makeTexturedVolume(kGeometry);
  const auto checksMotion = rigidMotion(1.0, {1.0, -0.5, 0.5});
  const auto averagingMotion = rigidMotion(3.0, {2.0, -1.0, 1.0});
  const auto correctionMotion = affineMotion();
  auto fixedShort = scaled<ShortImage>(texture, 10.0);
  auto checksMoving = scaled<ShortImage>(zt::makeMovedVolume(kGeometry, checksMotion), 10.0);
  auto correctionMoving =
      scaled<ShortImage>(zt::makeMovedVolume(kGeometry, correctionMotion), 10.0);
  auto averagingMoving = scaled<FloatImage>(zt::makeMovedVolume(kGeometry, averagingMotion), 1.0);

  std::cout << std::endl
            << "one value-and-derivative evaluation on one thread, best of " << evaluations
            << std::endl
            << std::setw(50) << "CPU ns per sample" << std::setw(18) << "times the floor"
            << std::endl
            << std::setw(11) << "setting" << std::setw(9) << "samples" << std::setw(10) << "toolkit"
            << std::setw(10) << "ours" << std::setw(10) << "floor" << std::setw(10) << "toolkit"
            << std::setw(8) << "ours" << std::endl;
  timeSamples<ShortImage, Rigid>(kChecks, fixedShort, checksMoving, evaluations);
  timeSamples<ShortImage, Affine>(kCorrection, fixedShort, correctionMoving, evaluations);
  timeSamples<FloatImage, Rigid>(kAveraging, texture, averagingMoving, evaluations);
  if (!registrations)
    return 0;

  std::cout << std::endl
            << "one registration from the identity, toolkit's metric against ours" << std::endl
            << std::setw(27) << "iterations" << std::setw(20) << "CPU s" << std::setw(20)
            << "CPU ms/iteration" << std::setw(18) << "wall s" << std::setw(12) << "apart"
            << std::endl
            << std::setw(11) << "setting" << std::setw(8) << "toolkit" << std::setw(8) << "ours"
            << std::setw(10) << "toolkit" << std::setw(10) << "ours" << std::setw(10) << "toolkit"
            << std::setw(10) << "ours" << std::setw(9) << "toolkit" << std::setw(9) << "ours"
            << std::setw(12) << "(mm)" << std::endl;
  timeRegistrations<ShortImage, Rigid>(kChecks, fixedShort, checksMoving);
  timeRegistrations<ShortImage, Affine>(kCorrection, fixedShort, correctionMoving);
  timeRegistrations<FloatImage, Rigid>(kAveraging, texture, averagingMoving);
  return 0;
}
