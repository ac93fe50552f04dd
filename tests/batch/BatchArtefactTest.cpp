// A batch run with the three artefact checks on a DWI with one artefact for
// each of them.

#include "BatchTestSupport.h"

#include "DwiArtefacts.h"
#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::batchtest;
using namespace zentrel::testing;

namespace
{
// 2 baselines and 16 directions. The interlace shift is planted in a
// baseline: the slice check judges a baseline against the other baselines
// alone and cannot judge one of two, so only the interlace check sees it.
const unsigned kShiftedBaseline = 1;
const unsigned kDropout = 4;
const unsigned kMoved = 12;

DwiImage::Pointer dwiWithThreeArtefacts()
{
  auto dwi = makeDwi(phantom(2, 16));
  plantInterlaceShift(dwi, kShiftedBaseline, 3);
  plantSliceDropout(dwi, kDropout, 8);
  plantRigidMotion(dwi, kMoved, {0, 0, 0}, {4.0, 0, 0});
  return dwi;
}

TEST(BatchArtefacts, EachCheckDropsItsVolume)
{
  ScratchDir scratch;
  auto dwi = dwiWithThreeArtefacts();
  writeDwi(dwi, scratch.path("dwi.nrrd"));
  ProtocolFile()
      .on("SLICE_bCheck")
      .on("INTERLACE_bCheck")
      .on("GRADIENT_bCheck")
      // One direction lost is too many for a check's own verdict.
      .set("QC_badGradientPercentageTolerance", "0.05")
      .write(scratch.path("prot.xml"));

  const ZentrelRun r =
      runZentrel({"-w", "dwi.nrrd", "-p", "prot.xml", "-n", "notes.tsv"}, scratch.path(""));
  ASSERT_FALSE(r.crashed);
  // The slice and gradient checks lose a direction each and fail; the
  // interlace check loses only a baseline and passes; two of 16 directions
  // lost are too many for the run.
  EXPECT_EQ(r.exitCode, 0x04 | 0x10 | 0x80) << r.out;

  const std::vector<unsigned> kept = {0, 2, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17};
  auto qced = readDwi(scratch.path("dwi_QCed.nrrd"));
  EXPECT_TRUE(holdsExactlyTheVolumes(dwi, qced, kept));
  const GradientTable left = gradientsFromHeader(qced->GetMetaDataDictionary());
  ASSERT_EQ(left.size(), kept.size());
  const GradientTable all = gradientsFromHeader(dwi->GetMetaDataDictionary());
  for (std::size_t k = 0; k < kept.size(); ++k)
    for (unsigned axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(left[k][axis], all[kept[k]][axis], 1e-6) << "volume " << k;

  struct Excluded
  {
    const char* file;
    unsigned volume;
    const char* word;
  };
  const Excluded excluded[] = {
      {"dwi_SliceExcluded.nrrd", kDropout, "EXCLUDE_SLICECHECK"},
      {"dwi_InterlaceExcluded.nrrd", kShiftedBaseline, "EXCLUDE_INTERLACECHECK"},
      {"dwi_GradientExcluded.nrrd", kMoved, "EXCLUDE_GRADIENTCHECK"},
  };
  const std::vector<GradientEntry> gradients =
      QCResultFile(scratch.path("dwi_XMLQCResult.xml")).gradients();
  ASSERT_EQ(gradients.size(), 18u);
  for (const Excluded& e : excluded)
  {
    SCOPED_TRACE(e.word);
    EXPECT_TRUE(holdsExactlyTheVolumes(dwi, readDwi(scratch.path(e.file)), {e.volume}));
    EXPECT_EQ(gradients[e.volume].processing, e.word);
    EXPECT_EQ(gradients[e.volume].qcIndex, -1);
  }
  for (std::size_t k = 0; k < kept.size(); ++k)
  {
    EXPECT_EQ(gradients[kept[k]].processing, "INCLUDE") << kept[k];
    EXPECT_EQ(gradients[kept[k]].qcIndex, static_cast<int>(k)) << kept[k];
  }

  EXPECT_EQ(splitAt(readTextFile(scratch.path("notes.tsv")), '\n').back(),
            "dwi.nrrd\t18/15\t2/1\t16/14\t16/14\t1/-\tPASS\tPASS\tFAILURE\tPASS\tFAILURE\t\t\t"
            "Too many bad gradient directions found!");
}
} // namespace
