// The further-QC pipeline with its three steps, and the two correction roads
// on a DWI with moved volumes: the affine road that the pipeline takes and
// the ten-parameter corrector. Both realign the moved volumes, and their
// outputs agree.
#include "FurtherQCSupport.h"

#include "DwiArtefacts.h"
#include "VolumeMeasures.h"

#include <itkAffineTransform.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegistrationMethod.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMeanSquaresImageToImageMetric.h>
#include <itkRegularStepGradientDescentOptimizer.h>

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace zentrel::testing;
using ::testing::HasSubstr;

namespace
{
// Volumes 0 and 1 are the baselines and 2 to 13 the gradients. averagedVolume rests on the
// baselines coming first, and the moved volumes must be 2 or more to be gradients at all.
constexpr unsigned kBaselines = 2;
constexpr unsigned kDirections = 12;
constexpr unsigned kTranslated = 4; // moved 3 mm along x
constexpr unsigned kSheared = 8;    // y gains 2 percent of x, as eddy currents do

// The truth and the moved DWI are both made from one result of this, noise level included, so the
// planted moves are what the correlations below have to explain.
DwiParameters movedDwiGeometry()
{
  DwiParameters p;
  p.size = {64, 64, 24};
  p.gradients = makeGradientTable({kBaselines, kDirections, 1, BaselinePlacement::First});
  p.noiseSigma = 5.0;
  return p;
}

// The largest displacement, over the head's voxels of a, of the affine map
// that best carries b onto a by mean squares.
double largestDisplacementMm(const VolumeImage* a, const VolumeImage* b)
{
  using Transform = itk::AffineTransform<double, 3>;
  using Metric = itk::MeanSquaresImageToImageMetric<VolumeImage, VolumeImage>;
  using Optimizer = itk::RegularStepGradientDescentOptimizer;
  using Interpolator = itk::LinearInterpolateImageFunction<VolumeImage, double>;
  using Registration = itk::ImageRegistrationMethod<VolumeImage, VolumeImage>;

  // The centre of a is the fixed point of the matrix part. About a far origin, a small change of a
  // matrix entry would also shift the whole head, and the search would have to undo that with the
  // translation.
  auto transform = Transform::New();
  transform->SetCenter(physicalCentre(a));
  auto optimizer = Optimizer::New();
  Optimizer::ScalesType scales(transform->GetNumberOfParameters());
  scales.Fill(1.0);
  // Parameters 0 to 8 are the matrix and 9 to 11 the translation in mm. The optimizer divides the
  // gradient by the scales, so 1/200 makes the translation's share 200 times larger and keeps the
  // matrix entries, where 0.01 already moves a far voxel visibly, from taking the whole step.
  for (unsigned k = 9; k < 12; ++k)
    scales[k] = 1.0 / 200.0;
  optimizer->SetScales(scales);
  // A step is at most 0.05 long, so 300 of them reach 15 at the most, well beyond the 3 mm that
  // are planted. The step shrinks as the search turns back on itself and ends it below 1e-5.
  optimizer->SetMaximumStepLength(0.05);
  optimizer->SetMinimumStepLength(1e-5);
  optimizer->SetNumberOfIterations(300);
  optimizer->MinimizeOn();

  auto registration = Registration::New();
  registration->SetMetric(Metric::New());
  registration->SetOptimizer(optimizer);
  registration->SetInterpolator(Interpolator::New());
  registration->SetTransform(transform);
  // With a fixed, the transform carries points of a into b, so the displacements below can be
  // taken at a's own voxels.
  registration->SetFixedImage(a);
  registration->SetMovingImage(b);
  registration->SetFixedImageRegion(a->GetBufferedRegion());
  // A new affine transform is the identity, so the search starts from no displacement and two
  // equal images measure close to zero.
  registration->SetInitialTransformParameters(transform->GetParameters());
  registration->Update();
  transform->SetParameters(registration->GetLastTransformParameters());

  const float* values = a->GetBufferPointer();
  // Voxels below a fifth of the brightest one count as background: with a maximum of 1000 the head
  // starts at 200. An affine displacement grows with the distance from the centre, so the empty
  // corners would otherwise decide the result.
  const float head =
      0.2f * *std::max_element(values, values + a->GetLargestPossibleRegion().GetNumberOfPixels());
  double largest = 0.0;
  itk::ImageRegionConstIteratorWithIndex<VolumeImage> it(a, a->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (it.Get() < head)
      continue;
    VolumeImage::PointType p;
    a->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    largest = std::max(largest, (transform->TransformPoint(p) - p).GetNorm());
  }
  return largest;
}

// The lengths are divided out, so neither direction has to be a unit vector. A zero direction,
// which headerDirection gives for a missing key, makes 0/0 and so NaN, and the caller's EXPECT_LT
// then fails.
double degreesBetween(const Direction& a, const Direction& b)
{
  double dot = 0, na = 0, nb = 0;
  for (int k = 0; k < 3; ++k)
  {
    dot += a[k] * b[k];
    na += a[k] * a[k];
    nb += b[k] * b[k];
  }
  // Rounding can lift the cosine of two parallel directions just above 1, where acos gives NaN,
  // hence the clamp.
  return std::acos(std::clamp(dot / std::sqrt(na * nb), -1.0, 1.0)) * 180.0 / M_PI;
}

// The input volume k after averaging: the mean baseline first.
unsigned averagedVolume(unsigned k)
{
  // Volume 4 becomes 3 and volume 8 becomes 7. It holds for gradients alone: k = 0 would wrap
  // round, as the arithmetic is unsigned.
  return k - kBaselines + 1;
}

// A small DWI: two baselines among seven directions.
DwiParameters smallDwi()
{
  // The second baseline lies inside the table, so no fixed offset leads from an output volume to
  // its input; the test has to go through the mapping.
  DwiParameters p;
  p.size = {16, 16, 8};
  p.gradients = tableWithBaselinesAt(9, {0, 5});
  return p;
}

bool exists(const std::string& file)
{
  return QFile::exists(QString::fromStdString(file));
}

// The three steps on a small DWI, as the worker runs them: the baselines
// merged, every gradient corrected, the gradient-wise check's records kept,
// and the result saved in the output directory under the further-QC name.
TEST(FurtherQCRuns, AveragesCorrectsChecksAndSavesUnderItsOwnName)
{
  ScratchDir dir;
  DwiParameters p = smallDwi();
  // The test puts no file at this path. The DWI is handed over in memory, and the name serves to
  // build the output names.
  FurtherQCRun r(dir.path("data/scan.nhdr"));
  r.protocol.GetQCOutputDirectory() = dir.path("out/");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.path("out"))));
  r.protocol.GetBaselineAverageProtocol().bAverage = true;
  r.protocol.GetEddyMotionCorrectionProtocol().bCorrect = true;
  r.protocol.GetGradientCheckProtocol().bCheck = true;
  r.protocol.GetGradientCheckProtocol().reportFileNameSuffix = "_GradientCheck.txt";
  // Limits this wide keep the check from excluding a volume, so that the codes and the count of
  // saved volumes below show the averaging and the correction alone.
  r.protocol.GetGradientCheckProtocol().translationThreshold = 100.0;
  r.protocol.GetGradientCheckProtocol().rotationThreshold = 100.0;
  EXPECT_EQ(r.run(makeDwi(p)), 0);

  EXPECT_THAT(r.out, HasSubstr("=====================\nBaselineAverage in Further QC... \n"));
  EXPECT_THAT(r.out, HasSubstr("=====================\n"
                               "EddyCurrentHeadMotionCorrectVarnok in Further QC... \n"
                               "Eddy-current and head motion correction using VARNOK tool.\n"));
  EXPECT_THAT(r.out, HasSubstr("=====================\nGradientCheck in Further QC... \n"));
  EXPECT_THAT(r.out, HasSubstr("GradientCheck DONE \n=====================\n"
                               "Save QC'ed DWI in Further QC... "));
  EXPECT_EQ(r.mapping().front(), (std::vector<int>{0, 5}));
  // There are still nine codes, one for each input volume, although the DWI has shrunk to eight: 1
  // at the merged baselines 0 and 5, 2 at the corrected gradients.
  EXPECT_EQ(r.codes(), (std::vector<int>{1, 2, 2, 2, 2, 1, 2, 2, 2}));
  EXPECT_EQ(r.result.GetGradientWiseCheckResult().size(), 8u);
  EXPECT_TRUE(exists(dir.path("out/scan_GradientCheck.txt")));
  EXPECT_TRUE(exists(dir.path("out/scan_QC_CheckReports_FurtherQC.txt")));

  const auto saved = readDwi(dir.path("out/FurtherQC_scan_QCed.nrrd"));
  ASSERT_EQ(saved->GetVectorLength(), 8u);
  const auto& entries = r.result.GetIntensityMotionCheckResult();
  const auto mapping = r.mapping();
  // The entries go by input volume and the saved header by output volume, and mapping[v] joins the
  // two. Volume 0 is left out because it comes from two inputs; each of the others has its one
  // source at front().
  for (unsigned v = 1; v < mapping.size(); ++v)
  {
    const Direction header = headerDirection(saved, v);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(entries[mapping[v].front()].CorrectedDir[k], header[k], 1e-6) << v;
  }
}

// The DWI that the pipeline's correction step writes and the one the corrector leaves in memory
// are compared first with the unmoved truth and then with each other.
TEST(CorrectionRoads, FurtherQCRealignsAndBothRoadsAgree)
{
  ScratchDir dir;
  const DwiParameters geometry = movedDwiGeometry();
  const DwiImage::Pointer truth = makeDwi(geometry);
  const DwiImage::Pointer moved = makeDwi(geometry);
  plantRigidMotion(moved, kTranslated, {0, 0, 0}, {3.0, 0, 0});
  Matrix3 shear = identityMatrix();
  // Row 1, column 0: y grows by 0.02 x, so a point 50 mm out along x moves 1 mm along y.
  shear(1, 0) = 0.02;
  plantAffine(moved, kSheared, shear, {0, 0, 0});

  // The affine road, inside the further-QC pipeline.
  FurtherQCRun affine(dir.path("scan.nrrd"));
  affine.protocol.GetBaselineAverageProtocol().bAverage = true;
  affine.protocol.GetEddyMotionCorrectionProtocol().bCorrect = true;
  affine.protocol.GetEddyMotionCorrectionProtocol().outputDWIFileNameSuffix = "_Corrected.nrrd";
  affine.protocol.GetGradientCheckProtocol().bCheck = true;
  affine.protocol.GetGradientCheckProtocol().reportFileNameSuffix = "_GradientCheck.txt";
  EXPECT_EQ(affine.run(moved), 0);
  EXPECT_THAT(affine.out, HasSubstr("BaselineAverage in Further QC... \n"));
  EXPECT_THAT(affine.out,
              HasSubstr("EddyCurrentHeadMotionCorrectVarnok in Further QC... \n"
                        "Eddy-current and head motion correction using VARNOK tool.\n"));
  EXPECT_THAT(affine.out, HasSubstr("GradientCheck in Further QC... \n"));
  const auto saved = readDwi(dir.path("scan_FurtherQC_QCed.nrrd"));
  // The mean baseline and twelve directions make 13, which also shows that the gradient-wise check
  // dropped nothing after the correction.
  EXPECT_EQ(saved->GetVectorLength(), 1 + kDirections);
  EXPECT_EQ(affine.result.GetGradientWiseCheckResult().size(), 1 + kDirections);
  const auto& entries = affine.result.GetIntensityMotionCheckResult();
  for (unsigned k = 0; k < kBaselines + kDirections; ++k)
    EXPECT_EQ(entries[k].processing,
              k < kBaselines ? QC_BASELINE_AVERAGED : QC_EDDY_MOTION_CORRECTED)
        << k;
  // This is the correction step's own output, written ahead of the check.
  const auto byAffine = readDwi(dir.path("scan_Corrected.nrrd"));

  // The corrector's road on the same DWI, after the same averaging.
  FurtherQCRun corrector(dir.path("other.nrrd"));
  corrector.protocol.GetBaselineAverageProtocol().bAverage = true;
  corrector.run(moved);
  // Switched on after the run, not before it: otherwise the pipeline would already have corrected
  // the DWI by the affine road, and the corrector would start from aligned volumes.
  corrector.protocol.GetEddyMotionCorrectionProtocol().bCorrect = true;
  bool corrected = false;
  corrector.out = capturedStdout(
      [&]
      {
        corrected =
            corrector.driver.EddyMotionCorrect(corrector.driver.Getm_DwiForcedConformanceImage());
      });
  ASSERT_TRUE(corrected);
  const DwiImage* byCorrector = corrector.driver.Getm_DwiForcedConformanceImage();
  ASSERT_EQ(byCorrector->GetVectorLength(), byAffine->GetVectorLength());

  // The truth and the moved DWI are read at the input volume k, the two results at its place after
  // averaging, 3 for 4 and 7 for 8.
  for (unsigned k : {kTranslated, kSheared})
  {
    SCOPED_TRACE(k);
    const auto original = extractVolume(truth, k);
    const double before = headCorrelation(extractVolume(moved, k), original);
    const double afterAffine =
        headCorrelation(extractVolume(byAffine, averagedVolume(k)), original);
    const double afterCorrector =
        headCorrelation(extractVolume(byCorrector, averagedVolume(k)), original);
    std::cout << "volume " << k << ": correlation with the truth " << before << " moved, "
              << afterAffine << " affine road, " << afterCorrector << " corrector" << std::endl;
    // Both bounds are needed. A small shear may correlate well before any correction, so the fixed
    // limit alone would not show that a road improved the volume.
    EXPECT_GE(afterAffine, 0.98);
    EXPECT_GE(afterCorrector, 0.98);
    EXPECT_GT(afterAffine, before);
    EXPECT_GT(afterCorrector, before);
  }

  // The measure sees the planted move.
  const double planted = largestDisplacementMm(extractVolume(byAffine, averagedVolume(kTranslated)),
                                               extractVolume(moved, kTranslated));
  std::cout << "planted move as measured: " << planted << " mm" << std::endl;
  // Less than the planted 3 mm, to leave room for a search that stops short. Without this, a
  // measure stuck at zero would pass the comparison of the roads below.
  EXPECT_GT(planted, 2.0);

  // All twelve directions are compared, the unmoved ones too, since a road could also push a
  // volume that was in place.
  for (unsigned k = kBaselines; k < kBaselines + kDirections; ++k)
  {
    SCOPED_TRACE(k);
    const unsigned v = averagedVolume(k);
    const double apart =
        largestDisplacementMm(extractVolume(byAffine, v), extractVolume(byCorrector, v));
    const double turn =
        degreesBetween(headerDirection(byAffine, v), headerDirection(byCorrector, v));
    std::cout << "volume " << k << ": roads " << apart << " mm and " << turn << " degrees apart"
              << std::endl;
    EXPECT_LT(apart, 1.0);
    // Each road writes its own directions into the header, so agreement of the images does not yet
    // show agreement of the gradient table.
    EXPECT_LT(turn, 1.0);
  }
}
} // namespace
