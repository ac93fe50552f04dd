/*
 * Tests mask extraction, mask clipping and image writing on a small synthetic mask of 6 x 5 x 40
 * voxels. The tests wrap an image in a spatial object, run a helper and compare what is left of
 * the mask by the height in mm of its lowest voxel. Clipping hands back its result through the two
 * mask pointers it is given, so tests hold a second pointer to an old mask to see whether it was
 * replaced or altered. Calls that print run under a ConsoleCapture, whose text is read once the
 * call has ended.
 */
#include "MERLOXFitUtils.h"
#include "itkIO.h"

#include "RegistrationTestSupport.h"

#include <itkEllipseSpatialObject.h>
#include <itkImageFileReader.h>
#include <itkVersorRigid3DTransform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing::registration;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
using SpatialObject = itk::SpatialObject<3>;
using RigidTransform = itk::VersorRigid3DTransform<double>;

// The mask object keeps its own reference to the image, so a caller may pass a temporary, as
// wrap(fullMask()) does.
SpatialObject::Pointer wrap(const MaskImage* image)
{
  auto mask = ImageMaskSpatialObjectType::New();
  mask->SetImage(image);
  mask->Update();
  return mask.GetPointer();
}

// 1 mm voxels, z from -10 to 29 mm.
MaskImage::Pointer fullMask()
{
  Geometry g;
  g.size = {6, 5, 40};
  g.origin = {0.0, 0.0, -10.0};
  return makeImage<MaskImage>(g, 1.0);
}

// The rotation stays at identity, so the centre (0, 0, z) maps to (0, 0, z + translationZ):
// centredAt(12.0, 5.0) sends height 12 to 17.
RigidTransform::Pointer centredAt(double z, double translationZ)
{
  auto t = RigidTransform::New();
  RigidTransform::CenterType c;
  c.Fill(0.0);
  c[2] = z;
  t->SetCenter(c);
  RigidTransform::OutputVectorType v;
  v.Fill(0.0);
  v[2] = translationZ;
  t->SetTranslation(v);
  return t;
}

// The lowest z (mm) still inside the mask, or NaN for an empty one.
double lowestInside(const SpatialObject* mask)
{
  // Throws for a null pointer or a mask of another kind, so use it on image masks only.
  const auto image = ExtractConstPointerToImageMaskFromImageSpatialObject(mask);
  double lowest = std::numeric_limits<double>::quiet_NaN();
  for (itk::ImageRegionConstIteratorWithIndex<MaskImage> it(image,
                                                            image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    if (it.Get() == 0)
      continue;
    Point3 p;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    // A comparison with NaN is false, so the negated test accepts the first voxel inside the mask;
    // after that only a lower one replaces it.
    if (!(p[2] >= lowest))
      lowest = p[2];
  }
  return lowest;
}
} // namespace

TEST(ExtractMaskImage, SharesTheImageOfAnImageMask)
{
  const auto image = fullMask();
  EXPECT_EQ(ExtractConstPointerToImageMaskFromImageSpatialObject(wrap(image)).GetPointer(),
            image.GetPointer());
}

TEST(ExtractMaskImage, OtherKindsAreReportedAndThrown)
{
  // A null pointer has to end in the same message and exception as a spatial object without an
  // image.
  const std::vector<SpatialObject::Pointer> notImageMasks = {
      nullptr, itk::EllipseSpatialObject<3>::New().GetPointer()};
  for (const auto& mask : notImageMasks)
  {
    // A new capture for each mask keeps the text of the first from satisfying the check on the
    // second.
    ConsoleCapture console;
    EXPECT_THROW(console.run([&] { ExtractConstPointerToImageMaskFromImageSpatialObject(mask); }),
                 itk::ExceptionObject);
    EXPECT_THAT(console.out, StartsWith("Invalid mask converstion attempted."));
  }
}

TEST(CenteredTransformMaskClipping, ClipsEachMaskBelowItsCentre)
{
  struct Case
  {
    // Distance in mm from the centre down to the cut: with 10.0 the cuts are at 12 - 10 = 2 and 17
    // - 10 = 7.
    double cutOff;
    double fixedLowest;
    double movingLowest;
  };
  // Centre z 12 in the fixed mask, 12 + 5 in the moving one.
  const std::vector<Case> cases = {
      {10.0, 2.0, 7.0},     // a voxel exactly at the cut height stays
      {9.5, 3.0, 8.0},      //
      {-5.0, 17.0, 22.0},   // a negative distance cuts above the centre
      {999.9, -10.0, -10.0} // clips, but nothing lies that low
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.cutOff);
    const auto fixedImage = fullMask();
    const auto movingImage = fullMask();
    SpatialObject::Pointer fixedMask = wrap(fixedImage);
    SpatialObject::Pointer movingMask = wrap(movingImage);
    // Keeps the old object alive after fixedMask is replaced, so that it can still be inspected
    // and a new object cannot reuse its address.
    const SpatialObject::Pointer originalFixed = fixedMask;
    ConsoleCapture console;
    console.run(
        [&] {
          DoCenteredTransformMaskClipping(fixedMask, movingMask, centredAt(12.0, 5.0), c.cutOff);
        });
    // Exact comparison works here because the origin is a whole number and the spacing is 1, so
    // each voxel height is a whole number too.
    EXPECT_EQ(lowestInside(fixedMask), c.fixedLowest);
    EXPECT_EQ(lowestInside(movingMask), c.movingLowest);
    EXPECT_THAT(console.err, StartsWith("maskInferiorCutOffFromCenter is "));
    // The caller's mask objects and images are left as they were.
    EXPECT_NE(fixedMask, originalFixed);
    EXPECT_EQ(lowestInside(originalFixed), -10.0);
    // The lowest height alone would miss voxels cleared higher up, so all 1200 are counted.
    EXPECT_EQ(countValue(fixedImage, 1), 6u * 5 * 40);
  }
}

TEST(CenteredTransformMaskClipping, DoesNothingWhenSwitchedOffOrAMaskIsMissing)
{
  const auto image = fullMask();
  const SpatialObject::Pointer present = wrap(image);
  struct Case
  {
    const char* name;
    SpatialObject::Pointer fixed;
    SpatialObject::Pointer moving;
    double cutOff;
  };
  const std::vector<Case> cases = {{"cut-off 1000", present, present, 1000.0},
                                   {"no fixed mask", nullptr, present, 5.0},
                                   {"no moving mask", present, nullptr, 5.0}};
  // Each case is copied because the clipping takes the pointers by reference and may replace them,
  // while the table is const.
  for (Case c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto fixedBefore = c.fixed;
    const auto movingBefore = c.moving;
    ConsoleCapture console;
    console.run([&]
                { DoCenteredTransformMaskClipping(c.fixed, c.moving, centredAt(0, 0), c.cutOff); });
    EXPECT_EQ(c.fixed, fixedBefore);
    EXPECT_EQ(c.moving, movingBefore);
    // Clipping announces its cut-off on the error stream, so silence shows that it returned before
    // that step.
    EXPECT_EQ(console.err, "");
  }
}

TEST(CenteredTransformMaskClipping, MaskOfAnotherKindLeavesBothMasksAlone)
{
  // Only the moving mask is of the wrong kind. The fixed one could be clipped on its own, yet the
  // failure must not leave the pair half replaced.
  SpatialObject::Pointer fixedMask = wrap(fullMask());
  SpatialObject::Pointer movingMask = itk::EllipseSpatialObject<3>::New().GetPointer();
  const auto fixedBefore = fixedMask;
  ConsoleCapture console;
  EXPECT_THROW(
      console.run(
          [&] { DoCenteredTransformMaskClipping(fixedMask, movingMask, centredAt(0, 0), 5.0); }),
      itk::ExceptionObject);
  EXPECT_EQ(fixedMask, fixedBefore);
}

TEST(WriteConstImage, WritesAndReportsFailures)
{
  TempFolder folder("itkio");
  const auto image = fullMask();
  itkUtil::WriteConstImage<MaskImage>(image.GetPointer(), folder.file("mask.nrrd"));
  auto reader = itk::ImageFileReader<MaskImage>::New();
  reader->SetFileName(folder.file("mask.nrrd"));
  reader->Update();
  EXPECT_EQ(countValue(reader->GetOutput(), 1), 6u * 5 * 40);

  using Slice = itk::Image<unsigned short, 2>;
  auto slice = Slice::New();
  Slice::SizeType size = {{4, 3}};
  slice->SetRegions(size);
  slice->Allocate(true);
  ConsoleCapture console;
  // TempFolder creates only its own folder, so the subfolder is absent and the write fails. The
  // exception has to reach the caller as well as being printed.
  EXPECT_THROW(
      console.run([&]
                  { itkUtil::WriteImage<Slice>(slice, folder.file("no-such-folder/slice.nrrd")); }),
      itk::ExceptionObject);
  EXPECT_THAT(console.out, StartsWith("Exception Object caught: \n"));
}
