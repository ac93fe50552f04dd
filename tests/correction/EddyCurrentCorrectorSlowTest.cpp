#include "CorrectorTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace correctortest;

namespace
{
// A measurement frame that is not the identity: the scanner's axes turned a
// quarter about x, so a rotation about z in physical space is one about y
// in the frame.
Matrix3 quarterTurnAboutX()
{
  Matrix3 m;
  m.Fill(0.0);
  m(0, 0) = 1.0;
  m(1, 2) = -1.0;
  m(2, 1) = 1.0;
  return m;
}

Gradient turned(const Matrix3& m, const Matrix3& r, const Gradient& g)
{
  return Matrix3(m.GetInverse()) * (Matrix3(r.GetTranspose()) * (m * g));
}

constexpr unsigned kTranslated = 4; // moved 3 mm along x
constexpr unsigned kSheared = 8;    // y gains 2 percent of x, as eddy currents do
constexpr unsigned kRotated = 11;   // turned 5 degrees about z and moved 1 mm
constexpr unsigned kStretched = 13; // y stretched by 6 percent
constexpr unsigned kBaselines = 2;

// The corrector's output volume of input gradient volume k.
unsigned outputVolume(unsigned k)
{
  return k - kBaselines + 1;
}

// One correction of a DWI with moved volumes: the registrations are what
// costs, so every look at the result is made on the same run.
struct MovedDwiCorrection
{
  MovedDwiCorrection() : folder("corrector-slow"), geometry(correctorGeometry(12))
  {
    geometry.measurementFrame = quarterTurnAboutX();
    truth = makeDwi(geometry);
    moved = makeDwi(geometry);
    plantRigidMotion(moved, kTranslated, {0, 0, 0}, {3.0, 0, 0});
    Matrix3 shear = identityMatrix();
    shear(1, 0) = 0.02;
    plantAffine(moved, kSheared, shear, {0, 0, 0});
    plantRigidMotion(moved, kRotated, {0, 0, 5.0}, {1.0, 0, 0});
    Matrix3 stretch = identityMatrix();
    stretch(1, 1) = 1.06;
    plantAffine(moved, kStretched, stretch, {0, 0, 0});

    corrector = Corrector::New();
    corrector->SetInput(moved);
    corrector->SetReportFileName(folder.file("report.txt"));
    corrector->Update();
    output = corrector->GetOutput();
  }

  VolumeImage::Pointer corrected(unsigned k) const
  {
    return extractVolume(output, outputVolume(k));
  }

  TempFolder folder;
  DwiParameters geometry;
  DwiImage::Pointer truth;
  DwiImage::Pointer moved;
  Corrector::Pointer corrector;
  DwiImage::Pointer output;
};

void expectRealigned(const MovedDwiCorrection& run)
{
  for (unsigned k : {kTranslated, kSheared, kRotated})
  {
    const double before = headCorrelation(extractVolume(run.moved, k), extractVolume(run.truth, k));
    const double after = headCorrelation(run.corrected(k), extractVolume(run.truth, k));
    EXPECT_GE(after, 0.98) << "volume " << k;
    EXPECT_GT(after, before) << "volume " << k;
    std::cout << "volume " << k << ": correlation with the truth " << before << " moved, " << after
              << " corrected" << std::endl;
  }
  // Unmoved volumes stay as they were.
  for (unsigned k : {2u, 6u, 12u})
    EXPECT_GE(headCorrelation(run.corrected(k), extractVolume(run.truth, k)), 0.99)
        << "volume " << k;
}

void expectDirectionsTurnedInTheFrame(const MovedDwiCorrection& run)
{
  const GradientTable output = gradientsFromHeader(run.output->GetMetaDataDictionary());
  ASSERT_EQ(output.size(), 13u);
  const Matrix3 frame = run.geometry.measurementFrame;
  const Matrix3 rotation = rotationMatrix({0, 0, 5.0});
  const Gradient g = run.geometry.gradients[kRotated];
  const Gradient expected = turned(frame, rotation, g);
  // Turning in physical space without the frame would be a different direction.
  const Gradient unframed = Matrix3(rotation.GetTranspose()) * g;
  ASSERT_GT(degreesBetween(expected, unframed), 2.0);

  // The rotation is about the frame's y axis: y stays, and the turn is the
  // planted one's, within what the registration recovers.
  const Gradient found = output[outputVolume(kRotated)];
  EXPECT_NEAR(found[1], g[1], 0.005);
  EXPECT_LT(degreesBetween(found, expected), 1.5);
  EXPECT_GT(degreesBetween(found, g), 3.0);
  for (unsigned k : {kTranslated, kSheared, 6u})
    EXPECT_LT(degreesBetween(output[outputVolume(k)], run.geometry.gradients[k]), 0.5)
        << "volume " << k;
}

// What a stretch along y spreads over more voxels the correction gives back
// as intensity: the registered volume is scaled by 2 - c2.
void expectStretchCompensated(const MovedDwiCorrection& run)
{
  VolumeImage::Pointer corrected = run.corrected(kStretched);
  VolumeImage::Pointer original = extractVolume(run.truth, kStretched);
  EXPECT_GE(headCorrelation(corrected, original), 0.98);
  double sumCorrected = 0.0;
  double sumOriginal = 0.0;
  const std::size_t n = original->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < n; ++i)
    if (original->GetBufferPointer()[i] > 200.0f)
    {
      sumCorrected += corrected->GetBufferPointer()[i];
      sumOriginal += original->GetBufferPointer()[i];
    }
  const double ratio = sumCorrected / sumOriginal;
  std::cout << "intensity ratio of the stretched volume: " << ratio << std::endl;
  EXPECT_GT(ratio, 0.9);
  EXPECT_LT(ratio, 0.98);
}

TEST(EddyCurrentCorrector, RealignsMovedVolumesAndTurnsTheirDirections)
{
  const MovedDwiCorrection run;
  {
    SCOPED_TRACE("realigned volumes");
    expectRealigned(run);
  }
  {
    SCOPED_TRACE("directions");
    expectDirectionsTurnedInTheFrame(run);
  }
  {
    SCOPED_TRACE("stretch");
    expectStretchCompensated(run);
  }
  const std::string report = readText(run.folder.file("report.txt"));
  EXPECT_THAT(report, ::testing::HasSubstr("*  Eddy-Current and Head Motion Correcting  *"));
  EXPECT_THAT(report, ::testing::HasSubstr("\tbaselineLeftNumber: 1\n"));
  EXPECT_THAT(report, ::testing::HasSubstr("\tgradientDirLeftNumber: 12\n"));
  EXPECT_TRUE(run.corrector->GetCorrectDone());
}
} // namespace
