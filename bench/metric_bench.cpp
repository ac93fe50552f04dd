// Times the Mattes mutual-information metric as the program's registrations
// use it, on textured volumes of 128 x 128 x 60 voxels of 2 mm:
//  1. nanoseconds of CPU per sample of one value-and-derivative evaluation:
//     the toolkit's metric, ours (the fused pass) and a plain loop doing the
//     same arithmetic, one after another on the same samples;
//  2. CPU seconds per registration and milliseconds per optimizer iteration
//     of one registration with the toolkit's metric and one with ours, from
//     the same start, and how far apart their results end.
// The settings are those of the checks (versor rigid, 25 bins, every voxel),
// the correction (affine, 50 bins, 100000 samples) and the baseline
// averaging (versor rigid, 50 bins, 500000 samples of float volumes).
//   build/bin/zentrel-bench-metric [evaluations]      (default 5; the best counts)
// ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1 keeps the figures to one core.
#include "FusedMattesMutualInformationImageToImageMetric.h"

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

// Our metric with its samples in view, for the plain loop.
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

// The same arithmetic written plainly: one pass on one thread into one
// histogram, neighbours found by stepping the centre's index, no care for the
// order of the sums.
template <typename TImage> class PlainLoop
{
public:
  PlainLoop(const TImage* moving, unsigned bins) : image(moving), bins(bins)
  {
    const auto size = moving->GetBufferedRegion().GetSize();
    for (unsigned k = 0; k < 3; ++k)
    {
      last[k] = static_cast<long>(size[k]) - 1;
      origin[k] = moving->GetOrigin()[k];
    }
    stride[0] = 1;
    stride[1] = static_cast<long>(size[0]);
    stride[2] = static_cast<long>(size[0] * size[1]);
    const auto toIndex = moving->GetInverseDirection();
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned c = 0; c < 3; ++c)
        a[r][c] = toIndex[r][c] / moving->GetSpacing()[r];
    for (unsigned d = 0; d < 3; ++d)
      for (unsigned r = 0; r < 3; ++r)
        halfStep[d][r] = 0.5 * moving->GetSpacing()[d] * a[r][d];
    const auto* v = moving->GetBufferPointer();
    const std::size_t n = moving->GetBufferedRegion().GetNumberOfPixels();
    low = *std::min_element(v, v + n);
    high = *std::max_element(v, v + n);
    binSize = (high - low) / (bins - 4.0);
    normalizedLow = low / binSize - 2.0;
  }

  template <typename TSamples>
  double ValueAndDerivative(const TSamples& samples, const Rigid& t,
                            std::vector<double>& derivative)
  {
    const auto q = t.GetVersor();
    const double x = q.GetX(), y = q.GetY(), z = q.GetZ(), w = q.GetW();
    const double f = 2.0 / w;
    const auto c = t.GetCenter();
    return run<6>(samples, t.GetMatrix(), t.GetOffset(), derivative,
                  [&](const double* p, const double* g, double* ip)
                  {
                    const double px = p[0] - c[0], py = p[1] - c[1], pz = p[2] - c[2];
                    const double j[3][3] = {
                        {f * ((y * w + x * z) * py + (z * w - x * y) * pz),
                         f * (-2 * y * w * px + (x * w + y * z) * py + (w * w - y * y) * pz),
                         f * (-2 * z * w * px + (z * z - w * w) * py + (x * w - y * z) * pz)},
                        {f * ((y * w - x * z) * px - 2 * x * w * py + (x * x - w * w) * pz),
                         f * ((x * w - y * z) * px + (z * w + x * y) * pz),
                         f * ((w * w - z * z) * px - 2 * z * w * py + (y * w + x * z) * pz)},
                        {f * ((z * w + x * y) * px + (w * w - x * x) * py - 2 * x * w * pz),
                         f * ((y * y - w * w) * px + (z * w - x * y) * py - 2 * y * w * pz),
                         f * ((x * w + y * z) * px + (y * w - x * z) * py)}};
                    for (unsigned mu = 0; mu < 3; ++mu)
                      ip[mu] = j[0][mu] * g[0] + j[1][mu] * g[1] + j[2][mu] * g[2];
                    ip[3] = g[0];
                    ip[4] = g[1];
                    ip[5] = g[2];
                  });
  }

  template <typename TSamples>
  double ValueAndDerivative(const TSamples& samples, const Affine& t,
                            std::vector<double>& derivative)
  {
    const auto c = t.GetCenter();
    return run<12>(samples, t.GetMatrix(), t.GetOffset(), derivative,
                   [&](const double* p, const double* g, double* ip)
                   {
                     for (unsigned r = 0; r < 3; ++r)
                     {
                       for (unsigned k = 0; k < 3; ++k)
                         ip[3 * r + k] = (p[k] - c[k]) * g[r];
                       ip[9 + r] = g[r];
                     }
                   });
  }

private:
  bool inside(const double* ci) const
  {
    for (unsigned k = 0; k < 3; ++k)
      if (!(ci[k] >= -0.5 && ci[k] < last[k] + 0.5))
        return false;
    return true;
  }

  double interpolate(const double* ci) const
  {
    long at = 0;
    long step[3];
    double f[3];
    for (unsigned k = 0; k < 3; ++k)
    {
      const double floor = std::floor(ci[k]);
      long b = static_cast<long>(floor);
      f[k] = ci[k] - floor;
      if (b < 0)
      {
        b = 0;
        f[k] = 0.0;
      }
      step[k] = b < last[k] ? stride[k] : 0;
      at += b * stride[k];
    }
    const auto* v = image->GetBufferPointer() + at;
    const double x00 = v[0] + (v[step[0]] - double(v[0])) * f[0];
    const double x10 = v[step[1]] + (v[step[0] + step[1]] - double(v[step[1]])) * f[0];
    const double x01 = v[step[2]] + (v[step[0] + step[2]] - double(v[step[2]])) * f[0];
    const double x11 = v[step[1] + step[2]] +
                       (v[step[0] + step[1] + step[2]] - double(v[step[1] + step[2]])) * f[0];
    const double y0 = x00 + (x10 - x00) * f[1];
    const double y1 = x01 + (x11 - x01) * f[1];
    return y0 + (y1 - y0) * f[2];
  }

  static double parzen(double u)
  {
    const double a = std::abs(u);
    if (a < 1.0)
      return (4.0 - 6.0 * a * a + 3.0 * a * a * a) / 6.0;
    if (a < 2.0)
      return (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
    return 0.0;
  }

  static double parzenSlope(double u)
  {
    const double a = std::abs(u);
    const double sign = u < 0.0 ? -1.0 : 1.0;
    if (a < 1.0)
      return sign * (-2.0 * a + 1.5 * a * a);
    if (a < 2.0)
      return sign * -0.5 * (2.0 - a) * (2.0 - a);
    return 0.0;
  }

  template <unsigned P, typename TSamples, typename TMatrix, typename TOffset, typename TJacobian>
  double run(const TSamples& samples, const TMatrix& m, const TOffset& o,
             std::vector<double>& derivative, const TJacobian& jacobian)
  {
    pdf.assign(std::size_t{bins} * bins, 0.0);
    pdfDerivatives.assign(std::size_t{bins} * bins * P, 0.0);
    fixedMarginal.assign(bins, 0.0);
    double counted = 0.0;
    for (const auto& sample : samples)
    {
      const double p[3] = {sample.point[0], sample.point[1], sample.point[2]};
      double mapped[3];
      for (unsigned r = 0; r < 3; ++r)
        mapped[r] = m(r, 0) * p[0] + m(r, 1) * p[1] + m(r, 2) * p[2] + o[r] - origin[r];
      double ci[3];
      for (unsigned r = 0; r < 3; ++r)
        ci[r] = a[r][0] * mapped[0] + a[r][1] * mapped[1] + a[r][2] * mapped[2];
      if (!inside(ci))
        continue;
      const double value = interpolate(ci);
      double g[3];
      for (unsigned d = 0; d < 3; ++d)
      {
        double below[3], above[3];
        for (unsigned r = 0; r < 3; ++r)
        {
          below[r] = ci[r] - halfStep[d][r];
          above[r] = ci[r] + halfStep[d][r];
        }
        g[d] = inside(below) && inside(above)
                   ? (interpolate(above) - interpolate(below)) / image->GetSpacing()[d]
                   : 0.0;
      }
      const double term = value / binSize - normalizedLow;
      const long window = std::clamp(static_cast<long>(term), 2L, static_cast<long>(bins) - 3);
      const unsigned row = sample.valueIndex;
      fixedMarginal[row] += 1.0;
      double ip[P];
      jacobian(p, g, ip);
      double* h = pdf.data() + std::size_t{row} * bins + window - 1;
      double* dh = pdfDerivatives.data() + (std::size_t{row} * bins + window - 1) * P;
      for (unsigned b = 0; b < 4; ++b, dh += P)
      {
        const double u = static_cast<double>(window - 1 + b) - term;
        h[b] += parzen(u);
        const double slope = parzenSlope(u);
        for (unsigned mu = 0; mu < P; ++mu)
          dh[mu] -= ip[mu] * slope;
      }
      counted += 1.0;
    }
    return finish<P>(counted, derivative);
  }

  template <unsigned P> double finish(double counted, std::vector<double>& derivative)
  {
    double total = 0.0;
    for (double v : pdf)
      total += v;
    double fixedTotal = 0.0;
    for (double v : fixedMarginal)
      fixedTotal += v;
    std::vector<double> movingMarginal(bins, 0.0);
    for (unsigned i = 0; i < bins; ++i)
      for (unsigned j = 0; j < bins; ++j)
      {
        pdf[i * bins + j] /= total;
        movingMarginal[j] += pdf[i * bins + j];
      }
    const double scale = 1.0 / (binSize * counted);
    derivative.assign(P, 0.0);
    double sum = 0.0;
    for (unsigned i = 0; i < bins; ++i)
      for (unsigned j = 0; j < bins; ++j)
      {
        const double joint = pdf[i * bins + j];
        const double eps = std::numeric_limits<double>::epsilon();
        if (joint <= eps || movingMarginal[j] <= eps)
          continue;
        const double ratio = std::log(joint / movingMarginal[j]);
        const double fixed = fixedMarginal[i] / fixedTotal;
        if (fixed > eps)
          sum += joint * (ratio - std::log(fixed));
        for (unsigned mu = 0; mu < P; ++mu)
          derivative[mu] -= pdfDerivatives[(i * bins + j) * P + mu] * scale * ratio;
      }
    return -sum;
  }

  const TImage* image;
  unsigned bins;
  long last[3];
  long stride[3];
  double origin[3];
  double a[3][3];
  double halfStep[3][3];
  double low, high, binSize, normalizedLow;
  std::vector<double> pdf, pdfDerivatives, fixedMarginal;
};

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
  double cpu = 1e300;  // seconds, best of the evaluations
  double wall = 1e300; // seconds, best of the evaluations
  double value = 0.0;
};

template <typename TAction> Evaluation timed(int evaluations, const TAction& action)
{
  Evaluation best;
  for (int e = 0; e < evaluations; ++e)
  {
    const double cpu = cpuSeconds();
    const double wall = wallSeconds();
    best.value = action();
    best.cpu = std::min(best.cpu, cpuSeconds() - cpu);
    best.wall = std::min(best.wall, wallSeconds() - wall);
  }
  return best;
}

template <typename TImage, typename TTransform>
void timeSamples(const Setting& s, TImage* fixed, TImage* moving, int evaluations)
{
  auto transform = identity<TTransform>();
  const auto parameters = transform->GetParameters();
  auto toolkit = makeMetric<Toolkit<TImage>>(s, fixed, moving, transform);
  auto ours = makeMetric<SampledMetric<TImage>>(s, fixed, moving, transform);
  PlainLoop<TImage> plain(moving, s.bins);
  typename Toolkit<TImage>::DerivativeType derivative;
  const auto evaluate = [&](const auto& metric)
  {
    double value = 0.0;
    metric->GetValueAndDerivative(parameters, value, derivative);
    return value;
  };
  const Evaluation byToolkit = timed(evaluations, [&] { return evaluate(toolkit); });
  const auto toolkitDerivative = derivative;
  const Evaluation byOurs = timed(evaluations, [&] { return evaluate(ours); });
  const bool same = byOurs.value == byToolkit.value && derivative == toolkitDerivative;
  std::vector<double> plainDerivative;
  transform->SetParameters(parameters);
  const Evaluation byPlain =
      timed(evaluations,
            [&] { return plain.ValueAndDerivative(ours->Samples(), *transform, plainDerivative); });

  const double samples = static_cast<double>(ours->GetNumberOfFixedImageSamples());
  const auto ns = [samples](double seconds) { return 1e9 * seconds / samples; };
  std::cout << std::setw(11) << s.name << std::setw(9) << static_cast<long>(samples)
            << std::setw(10) << ns(byToolkit.cpu) << std::setw(10) << ns(byOurs.cpu)
            << std::setw(10) << ns(byPlain.cpu) << std::setw(11) << byOurs.cpu / byPlain.cpu
            << std::setw(13) << byToolkit.cpu / byOurs.cpu << std::setw(9) << 1e3 * byToolkit.wall
            << std::setw(9) << 1e3 * byOurs.wall << "   " << (same ? "bit for bit" : "DIFFERENT")
            << ", plain loop " << std::setprecision(1) << std::scientific
            << std::abs(byPlain.value - byOurs.value) / std::abs(byOurs.value) << std::fixed
            << std::setprecision(2) << std::endl;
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
  const int evaluations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
            << "one value-and-derivative evaluation, best of " << evaluations << std::endl
            << std::setw(50) << "CPU ns per sample" << std::setw(24) << "ratio" << std::setw(18)
            << "wall ms" << std::endl
            << std::setw(11) << "setting" << std::setw(9) << "samples" << std::setw(10) << "toolkit"
            << std::setw(10) << "ours" << std::setw(10) << "plain" << std::setw(11) << "ours/plain"
            << std::setw(13) << "toolkit/ours" << std::setw(9) << "toolkit" << std::setw(9)
            << "ours" << std::endl;
  timeSamples<ShortImage, Rigid>(kChecks, fixedShort, checksMoving, evaluations);
  timeSamples<ShortImage, Affine>(kCorrection, fixedShort, correctionMoving, evaluations);
  timeSamples<FloatImage, Rigid>(kAveraging, texture, averagingMoving, evaluations);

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
