// One head stored three ways, and the real DWI stored two ways: every view
// shows its patient plane the same way whatever the order and sense of the
// DWI's axes, and its slice slider moves through that plane's patient axis.
// The phantom has a nose at the front, an ear on the left and a bright
// marker at the front, left and top.

#include "DwiFile.h"
#include "DwiNrrdIo.h"
#include "ViewsFixture.h"

#include <QComboBox>
#include <QTemporaryDir>

#include <itkImageRegionIteratorWithIndex.h>
#include <vtkImagePlaneWidget.h>
#include <vtkImageViewer2.h>
#include <vtkLookupTable.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

using namespace zentrel::guitest;
using zentrel::testing::DwiImage;

namespace
{
// The phantom's grid, in left-posterior-superior order.
constexpr std::array<unsigned, 3> kSize = {40, 48, 36};
constexpr unsigned kVolumes = 8;

enum Value : unsigned short
{
  Air = 0,
  Head = 300,
  Nose = 600,
  Ear = 800,
  Marker = 1000
};

bool within(long value, long low, long high)
{
  return value >= low && value <= high;
}

// i runs to the left, j to the back, k to the top.
unsigned short phantomValue(long i, long j, long k)
{
  if (within(i, 20, 34) && within(j, 7, 27) && within(k, 25, 32))
    return Marker;
  if (within(i, 16, 23) && within(j, 2, 7) && within(k, 13, 23))
    return Nose;
  if (within(i, 33, 38) && within(j, 19, 28) && within(k, 13, 23))
    return Ear;
  const double x = (i - 19.5) / 14.0;
  const double y = (j - 23.5) / 17.0;
  const double z = (k - 17.5) / 13.0;
  return x * x + y * y + z * z <= 1.0 ? Head : Air;
}

DwiImage::Pointer emptyDwi(const DwiImage::SizeType& size, unsigned volumes)
{
  auto dwi = DwiImage::New();
  dwi->SetRegions(size);
  dwi->SetVectorLength(volumes);
  dwi->Allocate();
  return dwi;
}

DwiImage::Pointer phantom()
{
  zentrel::testing::DwiParameters p;
  p.gradients = zentrel::testing::makeGradientTable({1, kVolumes - 1, 1});
  // The header of a DWI; the voxels are the head's.
  auto dwi = emptyDwi({kSize[0], kSize[1], kSize[2]}, kVolumes);
  dwi->SetSpacing(DwiImage::SpacingType(2.0));
  dwi->SetMetaDataDictionary(zentrel::testing::dwiHeader(p));
  itk::VariableLengthVector<unsigned short> pixel(kVolumes);
  for (long k = 0; k < long(kSize[2]); ++k)
    for (long j = 0; j < long(kSize[1]); ++j)
      for (long i = 0; i < long(kSize[0]); ++i)
      {
        pixel.Fill(phantomValue(i, j, k));
        dwi->SetPixel({{i, j, k}}, pixel);
      }
  return dwi;
}

// A new storage of the same patient: voxel `at` of the new grid is voxel
// from(at) of the old one; the new grid's axes are old axes, some reversed.
struct Storage
{
  const char* name;
  std::array<int, 3> oldAxis;   // of each new axis
  std::array<bool, 3> reversed; // each new axis runs against its old one
};

const Storage kIdentity{"identity", {0, 1, 2}, {false, false, false}};
const Storage kReversed{"reversed", {0, 1, 2}, {true, true, true}};
// Storage 0 runs to the back, 1 to the feet, 2 to the left.
const Storage kPermuted{"permuted", {1, 2, 0}, {false, true, false}};

DwiImage::Pointer stored(const DwiImage* dwi, const Storage& storage)
{
  const DwiImage::SizeType old = dwi->GetLargestPossibleRegion().GetSize();
  DwiImage::SizeType size;
  DwiImage::SpacingType spacing;
  DwiImage::DirectionType direction;
  DwiImage::IndexType first; // the old voxel at the new grid's origin
  for (int a = 0; a < 3; ++a)
  {
    const int o = storage.oldAxis[a];
    size[a] = old[o];
    spacing[a] = dwi->GetSpacing()[o];
    for (int row = 0; row < 3; ++row)
      direction[row][a] = dwi->GetDirection()[row][o] * (storage.reversed[a] ? -1.0 : 1.0);
    first[o] = storage.reversed[a] ? long(old[o]) - 1 : 0;
  }
  auto result = emptyDwi(size, dwi->GetVectorLength());
  result->SetSpacing(spacing);
  result->SetDirection(direction);
  DwiImage::PointType origin;
  dwi->TransformIndexToPhysicalPoint(first, origin);
  result->SetOrigin(origin);
  result->SetMetaDataDictionary(dwi->GetMetaDataDictionary());
  itk::ImageRegionIteratorWithIndex<DwiImage> voxel(result, result->GetLargestPossibleRegion());
  for (; !voxel.IsAtEnd(); ++voxel)
  {
    DwiImage::IndexType from;
    for (int a = 0; a < 3; ++a)
    {
      const int o = storage.oldAxis[a];
      from[o] = storage.reversed[a] ? long(old[o]) - 1 - voxel.GetIndex()[a] : voxel.GetIndex()[a];
    }
    voxel.Set(dwi->GetPixel(from));
  }
  return result;
}

// The grey pixels of a band; their offset counts from ten of them.
Spot spotOf(const QImage& grab, int low, int high)
{
  const Spot spot = zentrel::guitest::spotOf(
      grab, [=](QRgb p) { return colourSpread(p) <= 10 && grey(p) >= low && grey(p) <= high; });
  return spot.pixels >= 10 ? spot : Spot{spot.pixels, {}};
}

// The grey a view gives a voxel value: a 2-D view maps its window linearly,
// a plane of the multi-planar view through its lookup table.
using GreyOf = std::function<int(double)>;

GreyOf linearGrey(vtkImageViewer2* viewer)
{
  const double low = viewer->GetColorLevel() - viewer->GetColorWindow() / 2.0;
  const double window = viewer->GetColorWindow();
  return [low, window](double value)
  { return int(std::lround(std::clamp((value - low) / window, 0.0, 1.0) * 255.0)); };
}

GreyOf tableGrey(vtkImagePlaneWidget* plane)
{
  vtkLookupTable* table = plane->GetLookupTable();
  return [table](double value)
  {
    const unsigned char* rgba = table->MapValue(value);
    return qGray(rgba[0], rgba[1], rgba[2]);
  };
}

Spot spotOfValue(const QImage& grab, const GreyOf& greyOf, Value value)
{
  const int g = greyOf(value);
  return spotOf(grab, g - 12, g + 12);
}

enum class Side
{
  Up,
  Down,
  Left,
  Right
};

void expectOn(const Spot& spot, std::initializer_list<Side> sides, const std::string& what)
{
  ASSERT_GE(spot.pixels, 10) << what << " is not in view";
  for (Side side : sides)
    switch (side)
    {
    case Side::Up:
      EXPECT_LT(spot.offset.y(), -10.0) << what << " is not up";
      break;
    case Side::Down:
      EXPECT_GT(spot.offset.y(), 10.0) << what << " is not down";
      break;
    case Side::Left:
      EXPECT_LT(spot.offset.x(), -10.0) << what << " is not on the left";
      break;
    case Side::Right:
      EXPECT_GT(spot.offset.x(), 10.0) << what << " is not on the right";
      break;
    }
}

class StoredDwiViews : public WindowWithViews
{
protected:
  void SetUp() override { showWindow(); }

  // Opens the DWI written in a storage; the pictures of the three 2-D views
  // and of the multi-planar view.
  std::array<QImage, 4> openAndGrab(const DwiImage* dwi, const Storage& storage)
  {
    const QString path = scratch.filePath(QString(storage.name) + ".nrrd");
    zentrel::testing::writeDwi(stored(dwi, storage), path.toStdString());
    open(path);
    EXPECT_TRUE(window->IsDwiLoaded()) << storage.name;
    return grabAll();
  }

  std::array<QImage, 4> grabAll() const { return {grab2D(1), grab2D(2), grab2D(3), grabMpr()}; }

  // The greys of 2-D views 1 to 3 (v 0 to 2) and of the axial plane (v 3).
  GreyOf greyOf(int v) const
  {
    return v < 3 ? linearGrey(view(v + 1)->GetImageViewer2()) : tableGrey(window->PlaneWidget(0));
  }

  void saveAll(const std::array<QImage, 4>& grabs, const QString& prefix) const
  {
    const char* names[4] = {"axial", "sagittal", "coronal", "mpr"};
    for (int v = 0; v < 4; ++v)
      EXPECT_TRUE(saveArtefact(grabs[v], prefix + "-" + names[v]));
  }

  void expectSamePictures(const std::array<QImage, 4>& grabs, const std::array<QImage, 4>& as,
                          const std::string& what) const
  {
    const char* names[4] = {"axial", "sagittal", "coronal", "multi-planar"};
    for (int v = 0; v < 4; ++v)
      EXPECT_LT(changedShare(grabs[v], as[v]), 0.01) << what << ", " << names[v] << " view";
  }

  QTemporaryDir scratch;
};

TEST_F(StoredDwiViews, EveryStorageOfAHeadShowsTheSamePicturesInEveryView)
{
  const DwiImage::Pointer head = phantom();
  std::array<QImage, 4> identity;
  for (const Storage& storage : {kIdentity, kReversed, kPermuted})
  {
    SCOPED_TRACE(storage.name);
    const std::array<QImage, 4> grabs = openAndGrab(head, storage);
    saveAll(grabs, QString("storage-") + storage.name);

    const auto spot = [&](int v, Value value) { return spotOfValue(grabs[v], greyOf(v), value); };
    // Axial from the feet: front up, the patient's left on the right.
    expectOn(spot(0, Nose), {Side::Up}, "the nose in the axial view");
    expectOn(spot(0, Ear), {Side::Right}, "the ear in the axial view");
    expectOn(spot(3, Nose), {Side::Up}, "the nose in the multi-planar view");
    expectOn(spot(3, Ear), {Side::Right}, "the ear in the multi-planar view");
    // Sagittal: top up, front on the right.
    expectOn(spot(1, Nose), {Side::Right}, "the nose in the sagittal view");
    expectOn(spot(1, Marker), {Side::Up, Side::Right}, "the marker in the sagittal view");
    // Coronal: top up, the patient's left on the right.
    expectOn(spot(2, Ear), {Side::Right}, "the ear in the coronal view");
    expectOn(spot(2, Marker), {Side::Up, Side::Right}, "the marker in the coronal view");

    // Each slider runs through its patient axis, the feet, the right or the
    // front at its left end.
    const std::array<unsigned, 3> patientCounts = {kSize[2], kSize[0], kSize[1]};
    for (int n = 1; n <= 3; ++n)
    {
      EXPECT_EQ(view(n)->GetComboBox_Orientation()->currentIndex(), n - 1);
      EXPECT_EQ(view(n)->horizontalSlider_SliceIndex->maximum(), int(patientCounts[n - 1]) - 1);
    }
    if (storage.name == kIdentity.name)
      identity = grabs;
    else
      expectSamePictures(grabs, identity, storage.name);
  }
}

// The axial slider, moved to the slice 28 from the feet, shows the marker's
// slice in the 2-D view and in its plane, whichever way the grid runs.
TEST_F(StoredDwiViews, AnAxialSliceAboveTheMiddleIsTheSamePatientSliceInEveryStorage)
{
  const DwiImage::Pointer head = phantom();
  const int fromTheFeet = 28;
  for (const Storage& storage : {kIdentity, kReversed, kPermuted})
  {
    SCOPED_TRACE(storage.name);
    openAndGrab(head, storage);
    QSlider* slider = view(1)->horizontalSlider_SliceIndex;
    const bool backward = slider->invertedAppearance();
    EXPECT_EQ(backward, storage.name != kIdentity.name);
    slider->setValue(backward ? slider->maximum() - fromTheFeet : fromTheFeet);
    EXPECT_EQ(window->PlaneWidget(0)->GetSliceIndex(), slider->value());
    const QImage axial = grab2D(1);
    const QImage mpr = grabMpr();
    expectOn(spotOfValue(axial, greyOf(0), Marker), {Side::Up, Side::Right},
             "the marker in the axial view");
    expectOn(spotOfValue(mpr, greyOf(3), Marker), {Side::Up, Side::Right},
             "the marker in the multi-planar view");
    EXPECT_EQ(spotOfValue(axial, greyOf(0), Nose).pixels, 0);
  }
}

// The real DWI and the same DWI stored with its axes permuted (its columns
// first, its slices second and reversed, its rows last): the same pictures.
TEST_F(StoredDwiViews, TheRealDwiLooksTheSameStoredWithItsAxesPermuted)
{
  ZENTREL_SKIP_WITHOUT_FILE(zentrel::testing::scannerDwiPath());
  const DwiImage::Pointer scanner = DwiFile::ReadDwiFile(zentrel::testing::scannerDwiPath());
  ASSERT_TRUE(scanner);
  const std::array<QImage, 4> asRead = openAndGrab(scanner, kIdentity);
  const std::array<QImage, 4> permuted = openAndGrab(scanner, kPermuted);
  saveAll(permuted, "scanner-permuted");
  expectSamePictures(permuted, asRead, "the permuted scanner DWI");
}
} // namespace
