// Views a user can read, on the real scanner DWI: every volume with the window
// and level of its own voxels until the user sets them by hand (and back with
// Auto), and the axial views of the 2-D panel and of the multi-planar view in
// one orientation, anterior up and the patient's left on the right.

#include "DwiFile.h"
#include "DwiNrrdIo.h"
#include "ViewsFixture.h"

#include <QPainter>
#include <QTemporaryDir>
#include <QToolButton>

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <vtkCommand.h>
#include <vtkImagePlaneWidget.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

using namespace zentrel::guitest;

namespace
{
using DwiImage = GMainWindow::DwiImageType;

struct Range
{
  double low;
  double high;
};

Range volumeRange(const DwiImage* dwi, unsigned volume)
{
  Range range{65535.0, 0.0};
  itk::ImageRegionConstIterator<DwiImage> voxel(dwi, dwi->GetLargestPossibleRegion());
  for (; !voxel.IsAtEnd(); ++voxel)
  {
    const double value = voxel.Get()[volume];
    range.low = std::min(range.low, value);
    range.high = std::max(range.high, value);
  }
  return range;
}

class ScannerDwiLook : public ScannerDwiWindow
{
protected:
  double colourWindow(int n) const { return view(n)->GetImageViewer2()->GetColorWindow(); }
  double colourLevel(int n) const { return view(n)->GetImageViewer2()->GetColorLevel(); }

  // View n and its plane show volume's voxels from black to white.
  void expectOwnWindowLevel(int n, unsigned volume) const
  {
    const Range range = volumeRange(window->ShownDwi(), volume);
    EXPECT_EQ(colourWindow(n), range.high - range.low) << "view " << n << " volume " << volume;
    EXPECT_EQ(colourLevel(n), (range.high + range.low) / 2) << "view " << n << " volume " << volume;
    vtkImagePlaneWidget* plane = window->PlaneWidget(n - 1);
    EXPECT_EQ(plane->GetWindow(), colourWindow(n)) << "plane of view " << n;
    EXPECT_EQ(plane->GetLevel(), colourLevel(n)) << "plane of view " << n;
  }

  void showVolume(int volume) { view(1)->GetHorizontalSlider_Gradient()->setValue(volume); }
};

TEST_F(ScannerDwiLook, EveryVolumeShowsWithTheWindowAndLevelOfItsOwnVoxels)
{
  for (int n = 1; n <= 3; ++n)
    expectOwnWindowLevel(n, 0);
  // The baseline is far brighter than the diffusion-weighted volumes.
  const Range baseline = volumeRange(window->ShownDwi(), 0);
  const Range weighted = volumeRange(window->ShownDwi(), 5);
  ASSERT_LT(weighted.high, baseline.high / 2);

  showVolume(5);
  for (int n = 1; n <= 3; ++n)
    expectOwnWindowLevel(n, 5);
  const QImage grab = grab2D(1);
  EXPECT_TRUE(saveArtefact(grab, "scanner-view-1-gradient-5"));
  // The head stands out of the background (with the baseline's window and
  // level hardly a pixel of it would pass 40).
  EXPECT_GT(greyFigures(grab).brightest, 100);
  const int tissue = countPixels(grab, [](QRgb p) { return grey(p) > 40; });
  EXPECT_GT(tissue, grab.width() * grab.height() / 10);

  // Unlinked, only the view moved takes its new volume's.
  view(1)->toolButton_content_Syn->click();
  view(3)->GetHorizontalSlider_Gradient()->setValue(9);
  expectOwnWindowLevel(3, 9);
  for (int n = 1; n <= 2; ++n)
    expectOwnWindowLevel(n, 5);
}

// One road by which the user sets the window and level by hand, the views it
// sets, and the way back to the automatic setting.
struct HandCase
{
  const char* road;
  std::vector<int> setViews;
  const char* wayBack;
};

TEST_F(ScannerDwiLook, AWindowAndLevelSetByHandStayWithTheViewUntilAuto)
{
  vtkImagePlaneWidget* planeX = window->PlaneWidget(1);
  const std::vector<std::pair<const char*, std::function<void()>>> roads = {
      {"drag in view 1", [&] { dragWindowLevel(1, 60, -30); }},
      {"drag on the plane of view 2",
       [&]
       {
         planeX->SetWindowLevel(350.6, 120.3);
         planeX->InvokeEvent(vtkCommand::WindowLevelEvent);
       }},
      {"drag in view 3 while linked",
       [&]
       {
         view(3)->toolButton_windowlevel_Syn->click();
         dragWindowLevel(3, -70, 40);
       }},
  };
  const std::vector<std::pair<const char*, std::function<void()>>> waysBack = {
      {"Auto in view 1", [&] { view(1)->toolButton_WindowLevelAuto->click(); }},
      {"key r in view 2",
       [&]
       {
         vtkRenderWindowInteractor* keys =
             view(2)->GetImageViewer2()->GetRenderWindow()->GetInteractor();
         keys->SetKeyEventInformation(0, 0, 'r', 0, "r");
         keys->InvokeEvent(vtkCommand::CharEvent);
       }},
      // While linked, back in every view.
      {"Auto in view 2", [&] { view(2)->toolButton_WindowLevelAuto->click(); }},
  };
  const HandCase cases[] = {
      {"drag in view 1", {1}, "Auto in view 1"},
      {"drag on the plane of view 2", {2}, "key r in view 2"},
      {"drag in view 3 while linked", {1, 2, 3}, "Auto in view 2"},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c)
  {
    const HandCase& hand = cases[c];
    open(scannerDwi()); // a new DWI follows its volumes again
    roads[c].second();
    double handWindow[4];
    double handLevel[4];
    double planeWindow[4];
    for (int n = 1; n <= 3; ++n)
    {
      handWindow[n] = colourWindow(n);
      handLevel[n] = colourLevel(n);
      planeWindow[n] = window->PlaneWidget(n - 1)->GetWindow();
    }

    showVolume(6);
    for (int n = 1; n <= 3; ++n)
    {
      const bool set = std::count(hand.setViews.begin(), hand.setViews.end(), n) > 0;
      EXPECT_EQ(view(n)->IsWindowLevelByHand(), set) << hand.road << ", view " << n;
      if (!set)
      {
        expectOwnWindowLevel(n, 6);
        continue;
      }
      EXPECT_EQ(colourWindow(n), handWindow[n]) << hand.road << ", view " << n;
      EXPECT_EQ(colourLevel(n), handLevel[n]) << hand.road << ", view " << n;
      EXPECT_EQ(window->PlaneWidget(n - 1)->GetWindow(), planeWindow[n]) << hand.road << ", " << n;
    }

    waysBack[c].second();
    for (int n = 1; n <= 3; ++n)
      expectOwnWindowLevel(n, 6);
    showVolume(11);
    for (int n = 1; n <= 3; ++n)
      expectOwnWindowLevel(n, 11);
    if (view(1)->toolButton_windowlevel_Syn->isChecked())
      view(1)->toolButton_windowlevel_Syn->click();
  }
}

// Where the white pixels of a picture lie, from its centre; (0, 0) without any.
QPointF whiteFromCentre(const QImage& grab)
{
  return spotOf(grab, [](QRgb p) { return grey(p) >= 240 && colourSpread(p) < 10; }).offset;
}

// The scanner DWI with a white block in every volume at the front of the
// head on the patient's left, found through the DWI's directions.
bool writeMarkedScannerDwi(const std::string& path)
{
  DwiImage::Pointer dwi = DwiFile::ReadDwiFile(zentrel::testing::scannerDwiPath());
  if (!dwi)
    return false;
  const DwiImage::DirectionType& direction = dwi->GetDirection();
  // The grid of this DWI runs along left-right, front-back and up-down.
  if (std::abs(direction[0][0]) < 0.9 || std::abs(direction[1][1]) < 0.9 ||
      std::abs(direction[2][2]) < 0.9)
    return false;
  const bool leftIsHigh = direction[0][0] > 0.0;     // x runs towards the left
  const bool anteriorIsHigh = direction[1][1] < 0.0; // y runs towards the front
  const DwiImage::SizeType size = dwi->GetLargestPossibleRegion().GetSize();
  const auto band = [](unsigned count, bool high)
  {
    const unsigned first = count * 10 / 100;
    const unsigned last = count * 25 / 100;
    return high ? std::make_pair(count - 1 - last, count - 1 - first) : std::make_pair(first, last);
  };
  const auto xs = band(size[0], leftIsHigh);
  const auto ys = band(size[1], anteriorIsHigh);
  std::vector<double> white(dwi->GetVectorLength());
  for (unsigned volume = 0; volume < white.size(); ++volume)
    white[volume] = std::min(65535.0, 1.5 * volumeRange(dwi, volume).high);
  itk::ImageRegionIterator<DwiImage> voxel(dwi, dwi->GetLargestPossibleRegion());
  for (; !voxel.IsAtEnd(); ++voxel)
  {
    const auto index = voxel.GetIndex();
    const bool inX = index[0] >= long(xs.first) && index[0] <= long(xs.second);
    const bool inY = index[1] >= long(ys.first) && index[1] <= long(ys.second);
    if (!inX || !inY)
      continue;
    auto values = voxel.Get();
    for (unsigned volume = 0; volume < white.size(); ++volume)
      values[volume] = static_cast<unsigned short>(white[volume]);
    voxel.Set(values);
  }
  zentrel::testing::writeDwi(dwi, path);
  return true;
}

TEST_F(ScannerDwiLook, TheAxialViewsShowTheFrontUpAndThePatientsLeftOnTheRight)
{
  QTemporaryDir scratch;
  const QString marked = scratch.filePath("marked.nrrd");
  ASSERT_TRUE(writeMarkedScannerDwi(marked.toStdString()));
  open(marked);
  ASSERT_EQ(window->windowTitle(), "Zentrel Tools(Qt4) - " + marked);

  const QImage axial = grab2D(1);
  const QImage mpr = grabMpr();
  QImage both(axial.width() + mpr.width(), std::max(axial.height(), mpr.height()),
              QImage::Format_RGB32);
  both.fill(Qt::white);
  QPainter painter(&both);
  painter.drawImage(0, 0, axial);
  painter.drawImage(axial.width(), 0, mpr);
  painter.end();
  EXPECT_TRUE(saveArtefact(both, "scanner-axial-views-side-by-side"));

  const std::pair<const char*, QPointF> marks[] = {{"2-D axial view", whiteFromCentre(axial)},
                                                   {"multi-planar view", whiteFromCentre(mpr)}};
  for (const auto& [name, mark] : marks)
  {
    EXPECT_LT(mark.y(), -10.0) << name << ": the front is up";
    EXPECT_GT(mark.x(), 10.0) << name << ": the patient's left is on the right";
  }
}
} // namespace
