// The affine per-volume registration filter on small DWIs with few samples
// and iterations: what it writes, and what it refuses.
#include "itkVectorImageRegisterAffineFilter.h"

#include "CorrectionTestSupport.h"
#include "DwiArtefacts.h"
#include "DwiFixture.h"
#include "ModelTestSupport.h"

#include <itkAffineTransform.h>
#include <itkCommand.h>
#include <itkTransformFileReader.h>
#include <vnl/algo/vnl_determinant.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
using Corrector = itk::VectorImageRegisterAffineFilter<DwiImage, DwiImage>;
using Matrix = Corrector::MatrixType;

// One baseline followed by the directions: the default gives volumes 0 to 3, and four directions
// give volumes 0 to 4.
DwiParameters smallParameters(unsigned directions = 3)
{
  DwiParameters p;
  p.size = {24, 24, 8};
  p.gradients = makeGradientTable({1, directions, 1, BaselinePlacement::First});
  return p;
}

// A quick run: few samples and iterations.
Corrector::Pointer quickCorrector(DwiImage* dwi, FixedVolume* fixed)
{
  // The grid has 24 x 24 x 8 = 4608 voxels, so 3000 samples still cover much of it. Three
  // iterations are too few to judge alignment by, so the tests built on this check headers, files
  // and errors instead.
  auto corrector = Corrector::New();
  corrector->SetInput(dwi);
  corrector->SetFixedImage(fixed);
  corrector->SetNumberOfSpatialSamples(3000);
  corrector->SetNumberOfIterations(3);
  return corrector;
}

// True for three fields of 19 characters, each starting with a space and ending in 15 decimals. "
// 0.000000000000000" is two spaces, a digit, the point and 15 digits; a minus sign takes the place
// of the second space. The pattern alone would accept wider padding, so the total length of 57 is
// checked too.
bool isFifteenDecimalKey(const std::string& text)
{
  static const std::regex format("( [ -]*-?[0-9]+\\.[0-9]{15}){3}");
  return std::regex_match(text, format) && text.size() == 3 * 19;
}

TEST(AffineCorrection, ShortRunWritesEveryVolumeAndKey)
{
  auto dwi = makeDwi(smallParameters());
  // Taken before the run, so that the comparisons below can tell whether the filter wrote its new
  // gradients into the input's header.
  const itk::MetaDataDictionary before = dwi->GetMetaDataDictionary();
  auto fixed = baselineMean(dwi);
  ScratchDir dir;
  auto corrector = quickCorrector(dwi, fixed);
  corrector->SetOutputParameterFile(dir.path("transforms.txt"));
  std::vector<float> progress;
  auto observer = itk::CStyleCommand::New();
  // The callback is a plain function pointer and cannot capture, so the vector travels as client
  // data. It has to outlive the run.
  observer->SetClientData(&progress);
  observer->SetCallback(
      [](itk::Object* caller, const itk::EventObject&, void* data)
      {
        static_cast<std::vector<float>*>(data)->push_back(
            static_cast<itk::ProcessObject*>(caller)->GetProgress());
      });
  corrector->AddObserver(itk::ProgressEvent(), observer);
  // There is no output object until a run has succeeded; the test of failed runs relies on the
  // same null.
  EXPECT_EQ(corrector->GetOutput(), nullptr);

  const std::string out = capturedStdout([&] { corrector->Update(); });
  EXPECT_EQ(out, "Register Volume ....\n");
  // This must stop the test, since back() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);

  DwiImage* corrected = corrector->GetOutput();
  ASSERT_NE(corrected, nullptr);
  EXPECT_EQ(corrected->GetVectorLength(), 4u);
  EXPECT_EQ(corrected->GetLargestPossibleRegion(), dwi->GetLargestPossibleRegion());
  EXPECT_EQ(corrected->GetDirection(), dwi->GetDirection());
  const itk::MetaDataDictionary& header = corrected->GetMetaDataDictionary();
  // An exact comparison, because a negative zero, " -0.000000000000000", would also pass the
  // format check below.
  EXPECT_EQ(headerText(header, gradientKey(0)),
            "  0.000000000000000  0.000000000000000  0.000000000000000");
  for (unsigned v = 0; v < 4; ++v)
  {
    EXPECT_TRUE(isFifteenDecimalKey(headerText(header, gradientKey(v))))
        << headerText(header, gradientKey(v));
    // The input keeps its own keys.
    EXPECT_EQ(headerText(dwi->GetMetaDataDictionary(), gradientKey(v)),
              headerText(before, gradientKey(v)));
  }
  // Keys that have nothing to do with the gradients' directions are passed on with their text
  // unchanged.
  for (const char* key : {"DWMRI_b-value", "modality"})
    EXPECT_EQ(headerText(header, key), headerText(before, key)) << key;
  EXPECT_EQ(measurementFrameFromHeader(header), measurementFrameFromHeader(before));

  // One affine transform per volume, in volume order.
  auto reader = itk::TransformFileReader::New();
  reader->SetFileName(dir.path("transforms.txt"));
  reader->Update();
  ASSERT_EQ(reader->GetTransformList()->size(), 4u);
  for (const auto& transform : *reader->GetTransformList())
  {
    EXPECT_STREQ(transform->GetNameOfClass(), "AffineTransform");
    // Nine matrix entries and three translations.
    EXPECT_EQ(transform->GetNumberOfParameters(), 12u);
  }
}

TEST(AffineCorrection, FailedRunsThrowAndLeaveNoOutput)
{
  struct Case
  {
    const char* name;
    // Damages a valid input just before the run. The DWI is edited in place, while the fixed
    // image's pointer comes by reference so that a case can replace it or set it to null.
    std::function<void(DwiImage*, FixedVolume::Pointer&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"no fixed image", [](DwiImage*, FixedVolume::Pointer& fixed) { fixed = nullptr; },
       "No fixed image"},
      {"fixed image of another size",
       [](DwiImage*, FixedVolume::Pointer& fixed)
       {
         // One slice fewer than the DWI's 24 x 24 x 8. The image is zero-filled as well, yet the
         // size is what must be reported.
         auto other = FixedVolume::New();
         other->SetRegions(FixedVolume::SizeType{{24, 24, 7}});
         other->Allocate(true);
         fixed = other;
       },
       "differs from the DWI's"},
      {"a volume without a key",
       [](DwiImage* dwi, FixedVolume::Pointer&)
       { dwi->GetMetaDataDictionary().Erase(gradientKey(2)); },
       "DWMRI_gradient_0002 is missing"},
      {"a key with two numbers",
       [](DwiImage* dwi, FixedVolume::Pointer&) {
         // The key is present but one number short, and gives the same message as a missing key
         // would.
         itk::EncapsulateMetaData<std::string>(dwi->GetMetaDataDictionary(), gradientKey(1),
                                               "0.5 0.5");
       },
       "DWMRI_gradient_0001 is missing or does not hold three numbers"},
      {"a frame that cannot be inverted",
       [](DwiImage* dwi, FixedVolume::Pointer&)
       {
         // The third vector is the sum of the first two, so the determinant is 0 although the
         // shape of the frame is right.
         itk::EncapsulateMetaData<std::vector<std::vector<double>>>(
             dwi->GetMetaDataDictionary(), "NRRD_measurement frame",
             {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
       },
       "The measurement frame cannot be inverted"},
      {"a frame of two vectors",
       [](DwiImage* dwi, FixedVolume::Pointer&)
       {
         itk::EncapsulateMetaData<std::vector<std::vector<double>>>(
             dwi->GetMetaDataDictionary(), "NRRD_measurement frame", {{1, 0, 0}, {0, 1, 0}});
       },
       "measurement frame is not three vectors of three numbers"},
      {"a reference without signal",
       [](DwiImage*, FixedVolume::Pointer& fixed) { fixed->FillBuffer(0); }, ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the damage stays in the DWI and in its reference.
    auto dwi = makeDwi(smallParameters());
    FixedVolume::Pointer fixed = baselineMean(dwi);
    c.spoil(dwi, fixed);
    auto corrector = quickCorrector(dwi, fixed);
    std::string description = "no exception";
    capturedStdout(
        [&]
        {
          // Caught inside the captured call, so the capture ends normally and the description is
          // kept. An exception of another type is not caught here and fails the test.
          try
          {
            corrector->Update();
          }
          catch (const itk::ExceptionObject& error)
          {
            description = error.GetDescription();
          }
        });
    EXPECT_THAT(description, HasSubstr(c.message));
    // The starting text survives only if Update returned normally, so this proves that something
    // was thrown, whatever the message.
    EXPECT_NE(description, "no exception");
    EXPECT_EQ(corrector->GetOutput(), nullptr);
  }
}

// Signal only in the voxel at the grid's origin corner, while the reference's
// mass lies towards the far corner: started from the centres of mass, the
// registration finds almost no sample inside the volume and throws.
void leaveOneCornerVoxel(DwiImage* dwi, unsigned volume, FixedVolume* fixed)
{
  auto values = extractVolume(dwi, volume);
  values->FillBuffer(0);
  values->SetPixel({{0, 0, 0}}, 1000);
  // The edited voxels have to be stored back into the DWI for the filter to see them.
  storeVolume(dwi, volume, values);
  const auto size = fixed->GetLargestPossibleRegion().GetSize();
  // The upper half along each axis: for 24 x 24 x 8 that is x and y from 12 to 23 and z from 4 to
  // 7, 576 voxels. The fixed image is shared by all volumes, so the others are registered to this
  // altered reference too.
  for (itk::IndexValueType z = size[2] / 2; z < static_cast<itk::IndexValueType>(size[2]); ++z)
    for (itk::IndexValueType y = size[1] / 2; y < static_cast<itk::IndexValueType>(size[1]); ++y)
      for (itk::IndexValueType x = size[0] / 2; x < static_cast<itk::IndexValueType>(size[0]); ++x)
        fixed->SetPixel({{x, y, z}}, 60000);
}

// A volume that cannot be registered is left as it was and named; the
// others are corrected, and the call for each volume comes in order.
TEST(AffineCorrection, AVolumeThatCannotBeRegisteredIsLeftAsItWas)
{
  struct Case
  {
    const char* name;
    bool blank;
    const char* failure;
  };
  const Case cases[] = {
      {"a blank volume", true, ""},
      {"a registration that throws", false, "Too many samples map outside moving image buffer"},
  };
  // A diffusion volume with others on both sides, so the run has to carry on after it.
  const unsigned left = 2;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto dwi = makeDwi(smallParameters(4));
    FixedVolume::Pointer fixed = baselineMean(dwi);
    if (c.blank)
    {
      auto blank = extractVolume(dwi, left);
      blank->FillBuffer(0);
      storeVolume(dwi, left, blank);
    }
    else
      leaveOneCornerVoxel(dwi, left, fixed);
    // Read after the damage, since this is the state in which the filter receives the volume and
    // must hand it back.
    const auto before = extractVolume(dwi, left);
    const std::string keyBefore = headerText(dwi->GetMetaDataDictionary(), gradientKey(left));
    ScratchDir dir;
    auto corrector = quickCorrector(dwi, fixed);
    corrector->SetOutputParameterFile(dir.path("transforms.txt"));
    std::vector<unsigned> called;
    // The callback holds a reference to the list, which therefore has to live until Update
    // returns.
    corrector->SetVolumeCorrectedCallback([&](const DwiImage*, unsigned volume)
                                          { called.push_back(volume); });
    capturedStdout([&] { corrector->Update(); });

    DwiImage* corrected = corrector->GetOutput();
    ASSERT_NE(corrected, nullptr);
    // The volume that was left as it was is announced as well, in its turn.
    EXPECT_EQ(called, (std::vector<unsigned>{0, 1, 2, 3, 4}));
    // Stops the test unless there is exactly one entry, as front() below needs one.
    ASSERT_EQ(corrector->GetUncorrectedVolumes().size(), 1u);
    const auto& uncorrected = corrector->GetUncorrectedVolumes().front();
    EXPECT_EQ(uncorrected.volume, left);
    EXPECT_EQ(uncorrected.blank, c.blank);
    EXPECT_THAT(uncorrected.failure, HasSubstr(c.failure));
    // ITK puts the throwing object's address, as in "(0x...", into its exception descriptions. The
    // stored text must not carry it, as it changes from run to run.
    EXPECT_THAT(uncorrected.failure, Not(HasSubstr("(0x")));
    const auto after = extractVolume(corrected, left);
    const std::size_t voxels = before->GetBufferedRegion().GetNumberOfPixels();
    // Equal voxel for voxel: even resampling with an identity transform is not what is asked for
    // here, but the very same values.
    EXPECT_TRUE(std::equal(before->GetBufferPointer(), before->GetBufferPointer() + voxels,
                           after->GetBufferPointer()));
    const itk::MetaDataDictionary& header = corrected->GetMetaDataDictionary();
    // The key keeps its original text too and is not rewritten with 15 decimals, unlike those of
    // the corrected volumes.
    EXPECT_EQ(headerText(header, gradientKey(left)), keyBefore);
    for (unsigned v : {1u, 3u, 4u})
      EXPECT_TRUE(isFifteenDecimalKey(headerText(header, gradientKey(v)))) << v;

    // Still one transform per volume: the identity for the one left as it was.
    auto reader = itk::TransformFileReader::New();
    reader->SetFileName(dir.path("transforms.txt"));
    reader->Update();
    ASSERT_EQ(reader->GetTransformList()->size(), 5u);
    auto it = reader->GetTransformList()->begin();
    // The transforms come as a linked list, which has no indexing.
    std::advance(it, left);
    const auto parameters = (*it)->GetParameters();
    // The matrix comes first, row by row, then the translation. Entries 0, 4 and 8 are the
    // diagonal and must be 1; the other matrix entries and the translations, 9 to 11, must be 0.
    for (unsigned p = 0; p < 12; ++p)
      EXPECT_EQ(parameters[p], (p % 4 == 0 && p < 9) ? 1.0 : 0.0) << p;
  }
}

TEST(AffineCorrection, OrthogonalizeGivesTheNearestRotation)
{
  const Matrix rotation = rotationMatrix({10, -20, 35});
  Matrix scaled = rotation * 2.5;
  Matrix mirror;
  mirror.SetIdentity();
  mirror(2, 2) = -1;
  // Raising one entry by 0.1 makes the columns no longer perpendicular, while the determinant
  // stays positive.
  Matrix sheared = rotation;
  sheared(0, 1) += 0.1;
  // Mirroring flips the sign of the determinant, so this input is both skewed and left-handed.
  Matrix mirroredShear = sheared * mirror;
  Matrix flat;
  flat.SetIdentity();
  flat(2, 2) = 0;
  struct Case
  {
    const char* name;
    Matrix input;
    double determinant;
    // Null where only the properties of a rotation are checked. For the mirror the nearest
    // rotation is not even unique: the identity and a half turn about x each differ from it in a
    // single entry, by 2.
    const Matrix* expected;
  };
  const Case cases[] = {
      {"a rotation", rotation, 1, &rotation},          {"a scaled rotation", scaled, 1, &rotation},
      {"a sheared rotation", sheared, 1, nullptr},     {"a mirror", mirror, 1, nullptr},
      {"a mirrored shear", mirroredShear, 1, nullptr}, {"a singular matrix", flat, 0, &flat},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const Matrix r = Corrector::orthogonalize(c.input);
    // Mirrored inputs must also give +1, so a reflection is never returned for them. The singular
    // matrix keeps its determinant of 0, because it is expected back unchanged.
    EXPECT_NEAR(vnl_determinant(r.GetVnlMatrix().as_matrix()), c.determinant, 1e-9);
    if (c.expected)
    {
      EXPECT_LT((r.GetVnlMatrix() - c.expected->GetVnlMatrix()).absolute_value_max(), 1e-9);
    }
    // A determinant of 1 alone would also fit a shear. Together with a product of the matrix and
    // its transpose equal to the identity, it proves a proper rotation. The singular case is left
    // out, as it cannot meet this.
    if (c.determinant == 1)
    {
      const Matrix product = r * Matrix(r.GetTranspose());
      Matrix identity;
      identity.SetIdentity();
      EXPECT_LT((product.GetVnlMatrix() - identity.GetVnlMatrix()).absolute_value_max(), 1e-9);
    }
  }
}
} // namespace
