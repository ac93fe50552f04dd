// The correction step with the filter's own settings: codes and corrected
// directions reach the entries that the gradient mapping names; whatever
// tuning values a protocol holds, the step corrects as the filter does alone.
#include "CorrectionStepsSupport.h"

#include "DwiArtefacts.h"
#include "XmlStreamReader.h"
#include "itkVectorImageRegisterAffineFilter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <itkVectorIndexSelectionCastImageFilter.h>

#include <algorithm>
#include <cmath>
#include <regex>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// Plants artefacts in synthetic DWIs, sends them through the pipeline with correction on and
// compares the outcome with a second source: the gradient mapping, the registration filter run by
// hand, or the same DWI with one volume taken out. A test writes its DWI to a scratch directory
// first, because CorrectionRun loads it from there in its constructor; the protocol switches are
// then set before run() uses them. Directions are compared through the gradient keys of the image
// headers, as text or parsed into numbers.
std::string keyText(const DwiImage* dwi, unsigned volume)
{
  // The prefix has 15 characters and an unsigned at most 10 digits, so 32 bytes hold any volume
  // number with its terminator.
  char key[32];
  std::snprintf(key, sizeof key, "DWMRI_gradient_%04u", volume);
  std::string text;
  // A key that is absent leaves text untouched, so the caller gets an empty string and not an
  // error.
  itk::ExposeMetaData<std::string>(dwi->GetMetaDataDictionary(), key, text);
  return text;
}

Direction directionOf(const std::string& text)
{
  // Zeroed first, so that empty text reads as the direction (0, 0, 0).
  Direction d{};
  std::istringstream numbers(text);
  numbers >> d[0] >> d[1] >> d[2];
  return d;
}

// With 18 volumes, one dropped and two baselines merged into one, 16 positions are expected. From
// volume 3 on, a position no longer equals the original number, so entries can be reached only
// through the mapping.
TEST(CorrectionStepRuns, CodesAndDirectionsFollowTheMapping)
{
  // Volumes 2 and 3 share a direction, and the slice-wise check drops volume
  // 2: matched by direction, its entry would take the correction of volume 3.
  GradientTable table = tableWithBaselinesAt(18, {0, 9});
  table[3] = table[2];
  DwiParameters p;
  p.size = {24, 24, 8};
  p.gradients = table;
  auto dwi = makeDwi(p);
  plantSliceDropout(dwi, 2, 4);

  ScratchDir dir;
  CorrectionRun r(writeDwiFile(dir, dwi));
  r.protocol.GetSliceCheckProtocol().bCheck = true;
  // The check must exclude volume 2 without ending the run, or averaging and correction would not
  // be reached.
  r.protocol.GetSliceCheckProtocol().bQuitOnCheckFailure = false;
  r.protocol.GetBaselineAverageProtocol().bAverage = true;
  r.protocol.GetEddyMotionCorrectionProtocol().bCorrect = true;
  r.protocol.GetEddyMotionCorrectionProtocol().outputDWIFileNameSuffix = "_Corrected.nrrd";
  r.run();
  EXPECT_THAT(r.out, HasSubstr("Eddy-current and head motion correction using VARNOK tool.\n"
                               "Register Volume "));
  const std::string correctedFile = dir.path("dwi_Corrected.nrrd");
  EXPECT_THAT(r.out, HasSubstr("Saving output of eddy current motion correction: " + correctedFile +
                               " ... DONE\n"));

  const auto corrected = readDwi(correctedFile);
  const auto qced = readDwi(dir.path("dwi_QCed.nrrd"));
  const auto mapping = r.mapping();
  // The loop below uses a mapping position as a volume number in the saved files, so the two
  // counts have to agree first.
  ASSERT_EQ(corrected->GetVectorLength(), mapping.size());
  ASSERT_EQ(mapping.front(), (std::vector<int>{0, 9}));
  const auto& entries = r.result.GetIntensityMotionCheckResult();
  EXPECT_EQ(entries[2].processing, QC_EXCLUDE_SLICECHECK);
  // An excluded entry keeps the direction it had before the correction. A lookup by direction
  // would have written the corrected direction of volume 3 here.
  EXPECT_EQ(entries[2].CorrectedDir, entries[2].ReplacedDir);
  // Indexed by original volume; what stays false was named by no mapping position.
  std::vector<bool> mapped(18, false);
  // Each of the three numbers starts with a space, may have more padding and a sign, and ends in
  // exactly 15 decimals, as in " 0.707106781186548". The whole key has to match, so trailing text
  // fails too.
  static const std::regex fifteenDecimals("( [ -]*-?[0-9]+\\.[0-9]{15}){3}");
  for (unsigned position = 0; position < mapping.size(); ++position)
  {
    EXPECT_TRUE(std::regex_match(keyText(qced, position), fifteenDecimals))
        << keyText(qced, position);
    // The merged baselines give two originals for position 0; a gradient position gives one.
    for (int o : mapping[position])
    {
      SCOPED_TRACE(o);
      mapped[o] = true;
      if (o == 0 || o == 9)
      {
        // The correction runs after the averaging and must not overwrite the code of the
        // baselines.
        EXPECT_EQ(entries[o].processing, QC_BASELINE_AVERAGED);
        continue;
      }
      EXPECT_EQ(entries[o].processing, QC_EDDY_MOTION_CORRECTED);
      // Compared without tolerance: the entry must hold just the value that the saved header text
      // parses to.
      EXPECT_EQ(entries[o].CorrectedDir, directionOf(keyText(corrected, position)));
    }
  }
  EXPECT_TRUE(mapped[3]);
  EXPECT_FALSE(mapped[2]);
}

// The default protocol as a run reads it from its file.
EddyMotionCorrectionProtocol savedDefaultSection(CIntensityMotionCheck& driver,
                                                 const ScratchDir& dir)
{
  // Two objects, so that the section returned has gone through the XML file and is not the one
  // built in memory.
  Protocol made;
  Protocol read;
  capturedStdout(
      [&]
      {
        EXPECT_TRUE(driver.MakeDefaultProtocol(&made));
        EXPECT_TRUE(made.Save(dir.path("default.xml")));
        XmlStreamReader reader;
        reader.setProtocol(&read);
        EXPECT_TRUE(reader.readFile(QString::fromStdString(dir.path("default.xml")), 1));
      });
  return read.GetEddyMotionCorrectionProtocol();
}

// Sets nothing on the filter but its input and fixed image, which leaves the tuning values at the
// filter's own defaults. Volume 0 is taken as the reference, so the DWI passed in must have its
// baseline there.
DwiImage::Pointer correctedByTheFilterAlone(const DwiImage* dwi)
{
  auto filter = itk::VectorImageRegisterAffineFilter<DwiImage, DwiImage>::New();
  filter->SetInput(dwi);
  // The one baseline is the reference.
  auto baseline =
      itk::VectorIndexSelectionCastImageFilter<DwiImage, itk::Image<unsigned short, 3>>::New();
  baseline->SetInput(dwi);
  baseline->SetIndex(0);
  baseline->Update();
  filter->SetFixedImage(baseline->GetOutput());
  capturedStdout([&] { filter->Update(); });
  // The smart pointer returned keeps the output alive once the filter itself is gone.
  return filter->GetOutput();
}

// One result of the bare filter is the yardstick for three protocols that differ widely in their
// tuning values. Equal voxels in all three cases show that none of those values reaches the
// registration.
TEST(CorrectionStepRuns, EveryProtocolCorrectsWithTheFiltersOwnSettings)
{
  DwiParameters p;
  p.size = {24, 24, 8};
  p.gradients = tableWithBaselinesAt(2, {0});
  auto dwi = makeDwi(p);
  plantRigidMotion(dwi, 1, {0, 0, 2.0}, {1.0, -0.5, 0});
  ScratchDir dir;
  const std::string file = writeDwiFile(dir, dwi);
  // Read back from the file, so that the filter starts from the same voxels and header text as the
  // pipeline runs.
  const auto own = correctedByTheFilterAlone(readDwi(file));

  CorrectionRun first(file);
  // This driver only makes the default protocol; its pipeline is not run.
  const EddyMotionCorrectionProtocol savedDefault = savedDefaultSection(first.driver, dir);
  // The variants below set 50 and 4, so a default of 24 keeps the three cases distinct.
  ASSERT_EQ(savedDefault.numberOfBins, 24);
  EddyMotionCorrectionProtocol longer = savedDefault;
  longer.numberOfBins = 50;
  longer.stepLength = 0.2;
  longer.maxNumberOfIterations = 1000;
  // With zero iterations or a negative sample count a registration has nothing to work on, so
  // these values would show in the voxels if the step used them.
  EddyMotionCorrectionProtocol unusable = savedDefault;
  unusable.numberOfBins = 4;
  unusable.numberOfSamples = -1;
  unusable.translationScale = 0.0;
  unusable.stepLength = 0.00005;
  unusable.relaxFactor = 1.0;
  unusable.maxNumberOfIterations = 0;
  struct Case
  {
    const char* name;
    EddyMotionCorrectionProtocol section;
  };
  const Case cases[] = {
      {"the default protocol as saved", savedDefault},
      {"50 bins, step 0.2, 1000 iterations", longer},
      {"values no registration could work with", unusable},
  };
  // A vector image stores the values of all volumes in one buffer: 24 x 24 x 8 voxels times 2
  // volumes make 9216 values.
  const std::size_t values = own->GetBufferedRegion().GetNumberOfPixels() * own->GetVectorLength();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    CorrectionRun r(file);
    r.protocol.GetEddyMotionCorrectionProtocol() = c.section;
    // The assignment replaces the whole section, its switch included. A default with the switch
    // off would skip the correction this case is about.
    ASSERT_TRUE(r.protocol.GetEddyMotionCorrectionProtocol().bCorrect);
    r.run();
    EXPECT_THAT(r.out, Not(HasSubstr("correction failed")));
    const auto* step = r.driver.Getm_DwiForcedConformanceImage().GetPointer();
    // Must hold before the buffers are compared, since the comparison reads as many values from
    // step as own has.
    ASSERT_EQ(step->GetVectorLength(), own->GetVectorLength());
    EXPECT_TRUE(std::equal(own->GetBufferPointer(), own->GetBufferPointer() + values,
                           step->GetBufferPointer()));
    for (unsigned v = 0; v < own->GetVectorLength(); ++v)
      EXPECT_EQ(keyText(step, v), keyText(own, v)) << v;
  }
}

// The DWI without one of its volumes, the gradient keys after it renumbered.
DwiImage::Pointer withoutVolume(const DwiImage* dwi, unsigned dropped)
{
  const unsigned volumes = dwi->GetVectorLength();
  auto kept = DwiImage::New();
  kept->CopyInformation(dwi);
  kept->SetRegions(dwi->GetLargestPossibleRegion());
  // Follows CopyInformation, which brings the component count of the source along, and precedes
  // Allocate, which sizes the buffer by it. The dropped index must lie below volumes, or one
  // volume too many would be stored.
  kept->SetVectorLength(volumes - 1);
  kept->Allocate();
  itk::MetaDataDictionary header = dwi->GetMetaDataDictionary();
  for (unsigned v = 0, k = 0; v < volumes; ++v)
  {
    if (v == dropped)
      continue;
    storeVolume(kept, k, extractVolume(dwi, v));
    char key[32];
    // k advances only for a kept volume, and only after storeVolume has used it. With volume 8 of
    // 13 dropped, volume 9 is stored at 8 and its key becomes number 8.
    std::snprintf(key, sizeof key, "DWMRI_gradient_%04u", k++);
    itk::EncapsulateMetaData<std::string>(header, key, keyText(dwi, v));
  }
  char last[32];
  std::snprintf(last, sizeof last, "DWMRI_gradient_%04u", volumes - 1);
  // The header began as a full copy, so the highest key is left over once the others have moved
  // down.
  header.Erase(last);
  kept->SetMetaDataDictionary(header);
  return kept;
}

// A blank volume that reaches the correction is left as it was and named;
// every other volume is corrected as in the same DWI without it, and the
// gradient-wise check then drops the blank one alone.
TEST(CorrectionStepRuns, ABlankVolumeLeavesTheOthersCorrectedAsWithoutIt)
{
  const unsigned blank = 8;
  DwiParameters p;
  p.size = {64, 64, 64};
  p.spacing = {2.5, 2.5, 2.5};
  p.gradients = tableWithBaselinesAt(13, {0});
  auto dwi = makeDwi(p);
  // One moved volume on each side of the blank one, so that the volumes before and after it are
  // both put to the test.
  plantRigidMotion(dwi, 4, {0, 0, 0}, {3, 0, 0});
  plantRigidMotion(dwi, 9, {0, 0, 4}, {0, 0, 0});
  auto zero = extractVolume(dwi, blank);
  zero->FillBuffer(0);
  storeVolume(dwi, blank, zero);
  const std::string blankKey = keyText(dwi, blank);

  const auto correct = [](CorrectionRun& r)
  {
    EddyMotionCorrectionProtocol& correction = r.protocol.GetEddyMotionCorrectionProtocol();
    correction.bCorrect = true;
    correction.outputDWIFileNameSuffix = "_Corrected.nrrd";
    r.run();
  };
  ScratchDir withDir;
  CorrectionRun with(writeDwiFile(withDir, dwi));
  correct(with);
  // A second directory, because writeDwiFile uses the same file name each time and the outputs of
  // the two runs would collide.
  ScratchDir withoutDir;
  CorrectionRun without(writeDwiFile(withoutDir, withoutVolume(dwi, blank)));
  correct(without);

  EXPECT_THAT(with.out, Not(HasSubstr("correction failed")));
  // The progress line has a dot for each of the 13 volumes, the blank one included.
  EXPECT_THAT(with.out, HasSubstr("Register Volume .............\n"
                                  "Gradient 8 left uncorrected: blank volume\n"));
  EXPECT_THAT(readTextFile(withDir.path("dwi_QCReport.txt")),
              HasSubstr("\nEddy-current and head motion correction: volumes left as they were\n"
                        "  Gradient 8: blank volume\n"));
  // Not corrected, so not marked so.
  std::vector<int> codes(13, QC_EDDY_MOTION_CORRECTED);
  // Averaging is off in this run; the correction itself gives the reference baseline this code.
  codes[0] = QC_BASELINE_AVERAGED;
  codes[blank] = QC_INCLUDE;
  EXPECT_EQ(with.codes(), codes);
  // The gradient-wise check, on what the run left, drops the blank volume alone.
  GradientCheckProtocol& gradientCheck = with.protocol.GetGradientCheckProtocol();
  // The driver holds a pointer to this protocol, so switches set after the run still apply to the
  // direct call below.
  gradientCheck.bCheck = true;
  gradientCheck.bQuitOnCheckFailure = false;
  gradientCheck.translationThreshold = 1.0;
  gradientCheck.rotationThreshold = 1.0;
  const std::string checked = capturedStdout(
      [&] { with.driver.GradientWiseCheck(with.driver.Getm_DwiForcedConformanceImage()); });
  EXPECT_THAT(checked, HasSubstr("Gradient 8 excluded: blank volume\n"));
  codes[blank] = QC_EXCLUDE_GRADIENTCHECK;
  EXPECT_EQ(with.codes(), codes);

  // Both files were saved during run(), before the gradient-wise check, so the blank volume is
  // still among the 13.
  const auto corrected = readDwi(withDir.path("dwi_Corrected.nrrd"));
  const auto reference = readDwi(withoutDir.path("dwi_Corrected.nrrd"));
  ASSERT_EQ(corrected->GetVectorLength(), 13u);
  ASSERT_EQ(reference->GetVectorLength(), 12u);
  const auto left = extractVolume(corrected, blank);
  const std::size_t voxels = left->GetBufferedRegion().GetNumberOfPixels();
  EXPECT_TRUE(std::all_of(left->GetBufferPointer(), left->GetBufferPointer() + voxels,
                          [](float value) { return value == 0.0f; }));
  EXPECT_EQ(keyText(corrected, blank), blankKey);
  for (unsigned v = 0; v < 13; ++v)
  {
    if (v == blank)
      continue;
    SCOPED_TRACE(v);
    // Volumes after the blank one sit one place lower in the reference: 4 stays 4, 9 becomes 8.
    const unsigned r = v < blank ? v : v - 1;
    const auto ours = extractVolume(corrected, v);
    const auto theirs = extractVolume(reference, r);
    float largest = 0.0f;
    for (std::size_t i = 0; i < voxels; ++i)
      largest =
          std::max(largest, std::fabs(ours->GetBufferPointer()[i] - theirs->GetBufferPointer()[i]));
    // The worst voxel may differ by one intensity unit; the two runs need not agree bit for bit.
    EXPECT_LE(largest, 1.0f);
    const Direction a = directionOf(keyText(corrected, v));
    const Direction b = directionOf(keyText(reference, r));
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(a[k], b[k], 1e-4);
  }
}
} // namespace
