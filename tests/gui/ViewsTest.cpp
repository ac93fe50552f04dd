// A DWI in the views: the real scanner DWI opened through the window's open
// road, its header in the DWI tab, its planes in the 2-D views and in the
// multi-planar view, the links between the views, the glyphs of its gradients
// and the look of the gradient fields once a QC result is there.

#include "SharedData.h"
#include "ViewsFixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeWidget>

#include <vtkActor.h>
#include <vtkImagePlaneWidget.h>
#include <vtkPropAssembly.h>
#include <vtkPropCollection.h>
#include <vtkProperty.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

using namespace zentrel::guitest;
using ::testing::HasSubstr;

namespace
{
// Adds only the reading of a gradient field's look. Scanner file, shown window and loaded DWI come
// from the base fixture, so each test starts at volume 0 with the content link on.
class ScannerDwiInViews : public ScannerDwiWindow
{
protected:
  // Returns the style sheet text as it was set, not the painted colour. Comparisons are therefore
  // exact, letter case included: "Green" and "red" are spelled as the tests expect them.
  QString style(int n) const { return view(n)->GetLineEdit_Gradient()->styleSheet(); }
};

// Finds the field by its object name at any depth below parent. A missing field gives NAN, which
// fails every EXPECT_NEAR, so a renamed widget cannot pass unnoticed. Text that is not a number
// reads as 0.
double fieldValue(const QWidget* parent, const QString& name)
{
  const auto* field = parent->findChild<QLineEdit*>(name);
  return field ? field->text().toDouble() : NAN;
}

TEST_F(ScannerDwiInViews, TheDwiTabShowsTheHeaderAndOneRowPerVolume)
{
  IntensityMotionCheckPanel* qc = panel();
  qc->tabWidgetm->setCurrentIndex(0);
  EXPECT_TRUE(saveArtefact(qc->grab().toImage(), "scanner-dwi-tab"));
  EXPECT_EQ(window->windowTitle(), "Zentrel Tools(Qt4) - " + scannerDwi());
  EXPECT_EQ(qc->GetDwiFilePath(), scannerDwi());
  EXPECT_EQ(qc->GetDwiName(), "philips_dwi.nhdr");

  EXPECT_EQ(qc->lineEdit_SizeX->text(), "112");
  EXPECT_EQ(qc->lineEdit_SizeY->text(), "112");
  EXPECT_EQ(qc->lineEdit_SizeZ->text(), "32");
  const QTreeWidget* tree = qc->treeWidget_DiffusionInformation;
  // Two rows come before the first weighted gradient: row 0 holds the b value and row 1 the
  // baseline. Row r therefore stands for gradient r - 1, and 17 volumes make 18 rows.
  ASSERT_EQ(tree->topLevelItemCount(), 18);
  EXPECT_EQ(tree->topLevelItem(0)->text(1), "1000");
  EXPECT_EQ(tree->topLevelItem(1)->text(1), "  0.000000   0.000000   0.000000");
  EXPECT_EQ(tree->topLevelItem(2)->text(0), "DWMRI_gradient_0001");
  EXPECT_EQ(tree->topLevelItem(2)->text(1), "  0.028102  -0.998377  -0.049531");
  EXPECT_EQ(tree->topLevelItem(17)->text(0), "DWMRI_gradient_0016");

  // The file is in right-anterior-superior space; the toolkit reads it into
  // left-posterior-superior, turning the axes and the frame's vectors with it.
  EXPECT_EQ(qc->comboBox_Space->currentText(), "left-posterior-superior");
  // Each row here is one vector of the frame and its columns are the patient components, which is
  // why the sign below goes by column. Field 12 expects -1 * -0.0586515 = 0.0586515.
  const double frame[3][3] = {{-0.998254, -0.0586515, 0.00693177},
                              {-0.0590169, 0.995105, -0.0792684},
                              {0.00224863, 0.0795392, 0.99683}};
  // Each row is one grid axis with the voxel spacing still in its length. The fields show axes as
  // columns, so the check below reads axes[c][r] and takes the sign by row.
  const double axes[3][3] = {{-1.99651, -0.117303, 0.0138635},
                             {-0.118034, 1.99021, -0.158537},
                             {0.00449726, 0.159078, 1.99366}};
  const double toLps[3] = {-1.0, -1.0, 1.0};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
    {
      // The field names count rows and columns from 1, so r = 0, c = 1 gives the suffix "12".
      const QString rc = QString("%1%2").arg(r + 1).arg(c + 1);
      EXPECT_NEAR(fieldValue(qc, "lineEdit_MeasurementFrame" + rc), toLps[c] * frame[r][c], 2e-6)
          << rc.toStdString();
      // The direction fields hold unit vectors, so the spacing must be divided out. The first axis
      // has length 2.0, and field 11 expects -1 * -1.99651 / 2.0 = 0.998255.
      const double length =
          std::sqrt(axes[c][0] * axes[c][0] + axes[c][1] * axes[c][1] + axes[c][2] * axes[c][2]);
      EXPECT_NEAR(fieldValue(qc, "lineEdit_SpaceDir" + rc), toLps[r] * axes[c][r] / length, 2e-6)
          << rc.toStdString();
    }
}

// Where the tissue and the brightest pixels of a view lie: a picture of a
// head has background around the tissue and its bright pixels within the
// tissue along their rows, not on its rim or beside it.
struct HeadPicture
{
  // Stays a null rectangle when no pixel counts as tissue. QRect::contains refuses a null
  // rectangle, so a blank view fails the margin check instead of passing it.
  QRect head;
  int bright = 0;
  int brightOutside = 0;
};

// Works row by row in two passes, the first finding the tissue's extent and the second judging the
// bright pixels against it. With tissue from x = 100 to 300, a bright pixel counts as inside from
// 103 to 297.
HeadPicture headPicture(const QImage& grab)
{
  // The bright limit is relative to this picture: with a brightest grey of 200, pixels from 120 up
  // count. The whole picture must be scanned for it before the first row is judged.
  const int brightest = greyFigures(grab).brightest;
  HeadPicture picture;
  for (int y = 0; y < grab.height(); ++y)
  {
    // Set back for every row, with -1 for a row without tissue. No x lies between -1 + 2 and -1 -
    // 2, so a bright pixel in such a row would count as outside.
    int first = -1;
    int last = -1;
    for (int x = 0; x < grab.width(); ++x)
      if (grey(grab.pixel(x, y)) > 4)
      {
        picture.head |= QRect(x, y, 1, 1);
        first = first < 0 ? x : first;
        last = x;
      }
    // A separate pass, because the row's last tissue pixel is known only once the whole row has
    // been read.
    for (int x = 0; x < grab.width(); ++x)
      if (grey(grab.pixel(x, y)) >= 0.6 * brightest)
      {
        ++picture.bright;
        picture.brightOutside += (x > first + 2 && x < last - 2) ? 0 : 1;
      }
  }
  return picture;
}

TEST_F(ScannerDwiInViews, EachTwoDViewShowsItsPlaneOfTheHead)
{
  const char* names[3] = {"axial", "sagittal", "coronal"};
  for (int n = 1; n <= 3; ++n)
  {
    const QImage grab = grab2D(n);
    EXPECT_TRUE(saveArtefact(grab, QString("scanner-view-%1-%2").arg(n).arg(names[n - 1])));
    const GreyFigures figures = greyFigures(grab);
    EXPECT_GT(figures.deviation, 10.0) << names[n - 1];
    EXPECT_GT(figures.brightest, 100) << names[n - 1];
    const HeadPicture picture = headPicture(grab);
    // The rectangle leaves out the outermost pixel on each side, so tissue touching the edge, as
    // in a head cut off by too large a zoom, fails here.
    EXPECT_TRUE(QRect(1, 1, grab.width() - 2, grab.height() - 2).contains(picture.head))
        << names[n - 1];
    EXPECT_GT(picture.bright, 20) << names[n - 1];
    EXPECT_EQ(picture.brightOutside, 0) << names[n - 1];
    EXPECT_EQ(view(n)->GetComboBox_Orientation()->currentIndex(), n - 1);
  }
  // The middle slices counted through the patient: this DWI's rows run to
  // the front, so its middle coronal slice is the 56th from the back.
  EXPECT_EQ(view(1)->horizontalSlider_SliceIndex->value(), 16);
  // With 112 slices numbered 0 to 111, the middle is 112 / 2 = 56. Counted from the other end the
  // same slice is 111 - 56 = 55, the number the coronal slider shows below.
  EXPECT_EQ(view(2)->horizontalSlider_SliceIndex->value(), 56);
  EXPECT_EQ(view(3)->horizontalSlider_SliceIndex->value(), 55);
}

TEST_F(ScannerDwiInViews, TheMprTabShowsThreePlanesInTheirColours)
{
  const QImage grab = grabMpr();
  EXPECT_TRUE(saveArtefact(grab, "scanner-mpr"));
  // The outlines are told from the image by pure colour: one channel above 120 and the other two
  // below 60. A grey voxel has equal channels and can meet none of the three conditions.
  const int outlines[3] = {
      countPixels(grab, [](QRgb p) { return qRed(p) > 120 && qGreen(p) < 60 && qBlue(p) < 60; }),
      countPixels(grab, [](QRgb p) { return qGreen(p) > 120 && qRed(p) < 60 && qBlue(p) < 60; }),
      countPixels(grab, [](QRgb p) { return qBlue(p) > 120 && qRed(p) < 60 && qGreen(p) < 60; })};
  for (int outline : outlines)
    EXPECT_GT(outline, 50);
  EXPECT_GT(greyFigures(grab).deviation, 10.0);
  // A plane's orientation is the axis it is perpendicular to: 0 for x, 1 for y, 2 for z. Axial,
  // sagittal and coronal planes therefore read 2, 0 and 1, unlike the orientation boxes, which
  // count 0, 1, 2.
  const int orientations[3] = {2, 0, 1};
  // The same numbers as the slice sliders of views 1 to 3, since plane id belongs to view id + 1.
  const int slices[3] = {16, 56, 55};
  for (int id = 0; id < 3; ++id)
  {
    vtkImagePlaneWidget* plane = window->PlaneWidget(id);
    EXPECT_TRUE(plane->GetEnabled());
    EXPECT_EQ(plane->GetPlaneOrientation(), orientations[id]);
    EXPECT_EQ(plane->GetSliceIndex(), slices[id]);
    EXPECT_FALSE(plane->GetTextureInterpolate());
  }
}

TEST_F(ScannerDwiInViews, ASliceSliderMovesItsViewAndItsPlaneOnly)
{
  // All three differ from the starting slices 16, 56 and 55. A slider set to the value it already
  // has emits no change, and the test would then see nothing move.
  const int moved[3] = {9, 40, 70};
  for (int n = 1; n <= 3; ++n)
  {
    const QImage before = grab2D(n);
    // Noted anew in each round, because planes moved earlier stay where they were put: when view 2
    // moves, plane 0 is expected at 9, not at 16.
    int others[3];
    for (int id = 0; id < 3; ++id)
      others[id] = window->PlaneWidget(id)->GetSliceIndex();
    view(n)->horizontalSlider_SliceIndex->setValue(moved[n - 1]);
    const QImage after = grab2D(n);
    EXPECT_TRUE(saveArtefact(after, QString("scanner-view-%1-slice-%2").arg(n).arg(moved[n - 1])));
    EXPECT_GT(changedShare(before, after), 0.02) << n;
    for (int id = 0; id < 3; ++id)
      EXPECT_EQ(window->PlaneWidget(id)->GetSliceIndex(), id == n - 1 ? moved[n - 1] : others[id])
          << n << " " << id;
  }
}

TEST_F(ScannerDwiInViews, AViewsGradientSliderShowsAnotherVolumeInAllViewsWhileLinked)
{
  QImage before[3];
  for (int n = 1; n <= 3; ++n)
    before[n - 1] = grab2D(n);
  const QImage mprBefore = grabMpr();
  // Moved in view 2 while the expectations cover all three views, so views 1 and 3 can reach
  // volume 7 only through the link.
  view(2)->GetHorizontalSlider_Gradient()->setValue(7);
  for (int n = 1; n <= 3; ++n)
  {
    const QImage after = grab2D(n);
    EXPECT_TRUE(saveArtefact(after, QString("scanner-view-%1-gradient-7").arg(n)));
    EXPECT_GT(changedShare(before[n - 1], after), 0.05) << n;
    EXPECT_EQ(view(n)->GetHorizontalSlider_Gradient()->value(), 7) << n;
    EXPECT_EQ(view(n)->GetLineEdit_Gradient()->text(), "7") << n;
    EXPECT_EQ(style(n), "background-color: white");
  }
  EXPECT_GT(changedShare(mprBefore, grabMpr()), 0.02);

  // Unlinked, the slider of view 3 changes view 3 alone.
  view(1)->toolButton_content_Syn->click();
  // One click in view 1 has to release the buttons of all three views. The pictures are taken
  // again because those in before still show volume 0, while every view now shows volume 7.
  for (int n = 1; n <= 3; ++n)
  {
    EXPECT_FALSE(view(n)->toolButton_content_Syn->isChecked()) << n;
    before[n - 1] = grab2D(n);
  }
  view(3)->GetHorizontalSlider_Gradient()->setValue(0);
  EXPECT_GT(changedShare(before[2], grab2D(3)), 0.05);
  for (int n = 1; n <= 2; ++n)
  {
    EXPECT_LT(changedShare(before[n - 1], grab2D(n)), 0.001) << n;
    EXPECT_EQ(view(n)->GetHorizontalSlider_Gradient()->value(), 7) << n;
  }
}

TEST_F(ScannerDwiInViews, AGradientRowOfTheDwiTabSendsItAndTheViewsFollow)
{
  IntensityMotionCheckPanel* qc = panel();
  qc->tabWidgetm->setCurrentIndex(0);
  QTest::qWait(20);
  // Created after the tab is switched, so that only what the click sends is counted.
  QSignalSpy sent(qc, &IntensityMotionCheckPanel::currentGradient);
  const QImage before = grab2D(1);
  QTreeWidget* tree = qc->treeWidget_DiffusionInformation;
  QTreeWidgetItem* row = tree->topLevelItem(6); // DWMRI_gradient_0005
  // The click goes to viewport coordinates, so the row must be scrolled into view before its
  // rectangle is asked for.
  tree->scrollToItem(row);
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier,
                    tree->visualItemRect(row).center());
  // A click that moves the current row runs both of the tree's slots.
  ASSERT_EQ(sent.size(), 6);
  // Two slots with three signals each make six. The first argument runs 0, 1, 2 in each half, one
  // for each view, and the second is the gradient of row 6, 6 - 1 = 5.
  for (int call = 0; call < 6; ++call)
  {
    EXPECT_EQ(sent[call][0].toInt(), call % 3);
    EXPECT_EQ(sent[call][1].toInt(), 5);
  }
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(view(n)->GetHorizontalSlider_Gradient()->value(), 5) << n;
  EXPECT_GT(changedShare(before, grab2D(1)), 0.05);
}

TEST_F(ScannerDwiInViews, AGradientTheDwiHasNotIsRefusedAndTheViewsStay)
{
  const QImage before = grab2D(2);
  ::testing::internal::CaptureStdout();
  // The volumes run from 0 to 16, so 17 is the first number past the end. No row of the tree can
  // send it, as the last one, row 17, stands for gradient 16; the signal is therefore emitted
  // directly.
  emit panel()->currentGradient(1, 17);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("Gradient 17 is not a volume of the DWI shown, which has 17."));
  EXPECT_THAT(window->statusBar()->currentMessage().toStdString(), HasSubstr("Gradient 17"));
  EXPECT_EQ(view(2)->GetHorizontalSlider_Gradient()->value(), 0);
  EXPECT_LT(changedShare(before, grab2D(2)), 0.001);
}

TEST_F(ScannerDwiInViews, AToolkitFailureInAViewsVolumeIsReportedAndTheViewsKeepTheirImage)
{
  QImage before[3];
  for (int n = 1; n <= 3; ++n)
    before[n - 1] = grab2D(n);
  // Voxels that the DWI no longer holds make the volume's extraction throw.
  GMainWindow::DwiImageType* dwi = window->ShownDwi();
  // Kept to put the image back later. Only the buffered region is cut, to 4 of the 32 slices; the
  // largest region still promises all of them, and this mismatch makes the extraction fail.
  const auto whole = dwi->GetLargestPossibleRegion();
  auto part = whole;
  part.SetSize(2, 4);
  dwi->SetBufferedRegion(part);
  ::testing::internal::CaptureStderr();
  view(1)->GetHorizontalSlider_Gradient()->setValue(6);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Error: Cannot show gradient 6"));
  EXPECT_THAT(window->statusBar()->currentMessage().toStdString(),
              HasSubstr("Error: Cannot show gradient 6"));
  for (int n = 1; n <= 3; ++n)
  {
    EXPECT_LT(changedShare(before[n - 1], grab2D(n)), 0.001) << n;
    // The sliders name the volume still shown, that of the slider moved too.
    EXPECT_EQ(view(n)->GetHorizontalSlider_Gradient()->value(), 0) << n;
    EXPECT_EQ(view(n)->GetLineEdit_Gradient()->text(), "0") << n;
  }

  // Setting the region changes only the bookkeeping and does not free voxels, so the DWI is whole
  // again. The next volume change then has to work, which shows that the failure left the views
  // usable.
  dwi->SetBufferedRegion(whole);
  // Counts as a change because the failed attempt put the linked sliders back to 0. View 1 is
  // compared although view 2 is moved, so the link must have survived too.
  view(2)->GetHorizontalSlider_Gradient()->setValue(6);
  EXPECT_GT(changedShare(before[0], grab2D(1)), 0.05);
}

TEST_F(ScannerDwiInViews, WindowAndLevelTravelToThePairedPlaneOrEverywhereWhenLinked)
{
  vtkImagePlaneWidget* planeZ = window->PlaneWidget(0);
  vtkImagePlaneWidget* planeX = window->PlaneWidget(1);
  // Noted before the first drag, as the values that must not move while window and level are
  // unlinked.
  const double otherWindow = planeX->GetWindow();
  const double view2Window = view(2)->GetImageViewer2()->GetColorWindow();
  dragWindowLevel(1, 60, -30);
  vtkImageViewer2* viewer1 = view(1)->GetImageViewer2();
  EXPECT_NE(viewer1->GetColorWindow(), view2Window);
  EXPECT_EQ(planeZ->GetWindow(), viewer1->GetColorWindow());
  EXPECT_EQ(planeZ->GetLevel(), viewer1->GetColorLevel());
  EXPECT_EQ(planeX->GetWindow(), otherWindow);
  EXPECT_EQ(view(2)->GetImageViewer2()->GetColorWindow(), view2Window);

  // Unlike the volume link, this one starts off, so one click turns it on, and the buttons of all
  // three views must agree.
  view(2)->toolButton_windowlevel_Syn->click();
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(view(n)->toolButton_windowlevel_Syn->isChecked()) << n;
  dragWindowLevel(1, -80, 40);
  for (int id = 0; id < 3; ++id)
  {
    EXPECT_EQ(window->PlaneWidget(id)->GetWindow(), viewer1->GetColorWindow()) << id;
    EXPECT_EQ(view(id + 1)->GetImageViewer2()->GetColorLevel(), viewer1->GetColorLevel()) << id;
  }

  // A drag on a plane reaches every view in whole numbers.
  planeX->SetWindowLevel(350.6, 120.3);
  // The event is invoked without call data, so the new values must already be on the plane when it
  // fires.
  planeX->InvokeEvent(vtkCommand::WindowLevelEvent);
  // The fractions are cut off, not rounded: 350.6 becomes 350, not 351. The dragged plane itself
  // is included, so it too must end on the whole numbers.
  for (int id = 0; id < 3; ++id)
  {
    EXPECT_EQ(window->PlaneWidget(id)->GetWindow(), 350.0) << id;
    EXPECT_EQ(window->PlaneWidget(id)->GetLevel(), 120.0) << id;
    EXPECT_EQ(view(id + 1)->GetImageViewer2()->GetColorWindow(), 350.0) << id;
    EXPECT_EQ(view(id + 1)->GetImageViewer2()->GetColorLevel(), 120.0) << id;
  }
}

TEST_F(ScannerDwiInViews, OrientationTurnsThePairedPlaneOrAllViewsWhenLinked)
{
  // The box counts axial, sagittal, coronal as 0, 1, 2, and the planes answer with 2, 0, 1.
  // Sagittal is therefore index 1 here and orientation 0 on the plane.
  view(1)->GetComboBox_Orientation()->setCurrentIndex(1); // sagittal
  EXPECT_EQ(window->PlaneWidget(0)->GetPlaneOrientation(), 0);
  EXPECT_EQ(window->PlaneWidget(1)->GetPlaneOrientation(), 0);
  EXPECT_EQ(window->PlaneWidget(2)->GetPlaneOrientation(), 1);
  EXPECT_EQ(view(2)->GetComboBox_Orientation()->currentIndex(), 1);
  EXPECT_EQ(view(3)->GetComboBox_Orientation()->currentIndex(), 2);

  view(3)->toolButton_orientation_Syn->click();
  // The boxes stand at 1, 1 and 2 before this, so views 1 and 2 both have to turn. Each slice
  // slider must land on the middle coronal slice, 55, instead of keeping a number from its former
  // axis.
  view(1)->GetComboBox_Orientation()->setCurrentIndex(2); // coronal
  for (int id = 0; id < 3; ++id)
  {
    EXPECT_EQ(window->PlaneWidget(id)->GetPlaneOrientation(), 1) << id;
    EXPECT_EQ(view(id + 1)->GetComboBox_Orientation()->currentIndex(), 2) << id;
    EXPECT_EQ(view(id + 1)->horizontalSlider_SliceIndex->value(), 55) << id;
    EXPECT_EQ(window->PlaneWidget(id)->GetSliceIndex(), 55) << id;
  }
  EXPECT_TRUE(saveArtefact(grab2D(1), "scanner-view-1-coronal-linked"));
}

// One entry of the interpolation box, with the texture switch and the reslice mode that all three
// planes must then have. In VTK's modes 0 is nearest neighbour, 1 linear and 2 cubic.
struct InterpolationCase
{
  int index;
  bool texture;
  int reslice;
};

TEST_F(ScannerDwiInViews, InterpolationOpacityAndVisibilityReachThePlanes)
{
  // No two neighbouring cases share an index, since a combo box signals only when its index
  // changes.
  const InterpolationCase cases[] = {{2, true, 1}, {1, true, 0}, {3, true, 2}, {0, false, 5}};
  for (const InterpolationCase& c : cases)
  {
    view(2)->GetComboBox_Interpolation()->setCurrentIndex(c.index);
    for (int id = 0; id < 3; ++id)
    {
      EXPECT_EQ(window->PlaneWidget(id)->GetTextureInterpolate() != 0, c.texture) << c.index;
      EXPECT_EQ(window->PlaneWidget(id)->GetResliceInterpolate(), c.reslice) << c.index;
      EXPECT_EQ(view(id + 1)->GetComboBox_Interpolation()->currentIndex(), c.index);
    }
    EXPECT_EQ(window->statusBar()->currentMessage(), "Interpolation Changed");
  }

  // Opacity set in one view goes to all three planes, while the visibility button clicked below
  // hides only the plane of its own view.
  view(3)->doubleSpinBox->setValue(0.5);
  for (int id = 0; id < 3; ++id)
    EXPECT_EQ(window->PlaneWidget(id)->GetTexturePlaneProperty()->GetOpacity(), 0.5) << id;
  view(1)->toolButton_Visible->click();
  EXPECT_FALSE(window->PlaneWidget(0)->GetEnabled());
  EXPECT_TRUE(window->PlaneWidget(1)->GetEnabled());
  EXPECT_TRUE(saveArtefact(grabMpr(), "scanner-mpr-half-opaque-without-axial"));
}

// Counts pixels whose red exceeds both other channels by more than 25: (150, 120, 120) counts,
// (140, 120, 120) does not. Grey and blue pixels are left out.
int spherePixels(const QImage& grab)
{
  return countPixels(grab,
                     [](QRgb p) { return qRed(p) > qGreen(p) + 25 && qRed(p) > qBlue(p) + 25; });
}

// The limits keep this apart from spherePixels: a pixel counted here has red below 40 and blue
// above 80, so red cannot lead.
int bluePixels(const QImage& grab)
{
  return countPixels(grab, [](QRgb p) { return qBlue(p) > 80 && qRed(p) < 40 && qGreen(p) < 40; });
}

TEST_F(ScannerDwiInViews, TheThreeDViewShowsTheSphereAndOneTubePerDirectionOnRequest)
{
  // The 3-D view must be in front and have had time to lay out before it is grabbed; the short
  // wait lets the event loop do that.
  window->tabWidget->setCurrentIndex(1);
  QTest::qWait(50);
  EXPECT_EQ(spherePixels(grab3D()), 0);
  window->actionSphere->trigger();
  const QImage sphere = grab3D();
  EXPECT_TRUE(saveArtefact(sphere, "scanner-3d-sphere"));
  EXPECT_GT(spherePixels(sphere), 2000);
  EXPECT_TRUE(window->Sphere()->GetVisibility());

  ASSERT_TRUE(window->actionFrom_DWI->isEnabled());
  ASSERT_TRUE(window->actionFrom_DWI->isCheckable());
  // Sixteen directions and one baseline, which draws none.
  EXPECT_EQ(window->DwiGlyphs()->GetParts()->GetNumberOfItems(), 16);
  // The glyphs exist from the moment the DWI is open, as the count of parts shows, but stay hidden
  // until their action is triggered.
  EXPECT_EQ(bluePixels(sphere), 0);
  window->actionFrom_DWI->trigger();
  const QImage glyphs = grab3D();
  EXPECT_TRUE(saveArtefact(glyphs, "scanner-3d-sphere-and-dwi-glyphs"));
  // Tubes from -g to g: within the sphere but for their ends.
  EXPECT_GT(bluePixels(glyphs), 0);

  // A second trigger hides the sphere again. The tubes it mostly covered come into full view, so
  // the limit rises from any blue pixel to more than 1000.
  window->actionSphere->trigger();
  const QImage glyphsOnly = grab3D();
  EXPECT_TRUE(saveArtefact(glyphsOnly, "scanner-3d-dwi-glyphs"));
  EXPECT_EQ(spherePixels(glyphsOnly), 0);
  EXPECT_GT(bluePixels(glyphsOnly), 1000);
  window->actionFrom_DWI->trigger();
  EXPECT_EQ(bluePixels(grab3D()), 0);
}

// Counts the paints of a widget: what reaches the screen.
class PaintCounter : public QObject
{
public:
  int paints = 0;

protected:
  // Returning false passes the event on, so the watched widget still paints as usual and the count
  // does not alter what it measures.
  bool eventFilter(QObject*, QEvent* event) override
  {
    paints += event->type() == QEvent::Paint ? 1 : 0;
    return false;
  }
};

// Every volume of a play is drawn on screen before the next one comes.
TEST_F(ScannerDwiInViews, GradientPlayShowsEachVolumeInEveryViewAndComesBack)
{
  // Three records made at the same moment of each step: the volume announced, the volume view 3
  // has reached by then, and the paints view 3 has had so far.
  std::vector<int> shown;
  std::vector<int> followed;
  std::vector<int> paintsAtStep;
  PaintCounter paintsOfView3;
  view(3)->qvtkWidget->installEventFilter(&paintsOfView3);
  ImageView2DPanelWithControls* played = view(1);
  // Connected after the window: runs once the window has shown the volume.
  QObject::connect(played, &ImageView2DPanelWithControls::gradientchanged,
                   [&](int, int volume)
                   {
                     shown.push_back(volume);
                     followed.push_back(view(3)->GetHorizontalSlider_Gradient()->value());
                     paintsAtStep.push_back(paintsOfView3.paints);
                   });
  // The click only starts the play. The steps come later through the event loop, so nothing may
  // have been recorded when it returns.
  played->toolButton_GradientPlay->click();
  EXPECT_TRUE(shown.empty());
  // Each volume is drawn in four views: slow in a sanitizer build.
  EXPECT_TRUE(waitUntil([&] { return !played->IsPlaying(); }, 180000));
  std::vector<int> expected;
  // The play starts from volume 0, so the first step is 1. After volume 16, the last of 17, it
  // returns to 0 and stops: 17 steps in all.
  for (int volume = 1; volume < 17; ++volume)
    expected.push_back(volume);
  expected.push_back(0);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(followed, expected);
  EXPECT_EQ(played->GetHorizontalSlider_Gradient()->value(), 0);
  // Starts at the second step, because each count is compared with the one before. An equal count
  // would mean that a volume was replaced before view 3 had painted it.
  for (std::size_t k = 1; k < paintsAtStep.size(); ++k)
    EXPECT_GT(paintsAtStep[k], paintsAtStep[k - 1]) << "volume " << shown[k];
}

// After a QC run the views show the QC'ed DWI; its volume v stands for the
// gradient whose QC index is v. Here gradient 2 was excluded, so from volume
// 2 on, volume v shows gradient v + 1.
class QCedDwiInViews : public ScannerDwiInViews
{
protected:
  void SetUp() override
  {
    ScannerDwiInViews::SetUp();
    // A skip in the base fixture leaves only the base's SetUp. Without this return the code below
    // would run on with no DWI open.
    if (IsSkipped())
      return;
    emit panel()->SignalLoadQCedDWI(scannerDwi());
    // A reference to the panel's own results, so the entries written here and through gradient()
    // are those the window reads.
    std::vector<GradientIntensityMotionCheckResult>& results =
        panel()->GetQCResult().GetIntensityMotionCheckResult();
    results.assign(18, GradientIntensityMotionCheckResult());
    // Closes the gap the excluded gradient leaves: 0 and 1 keep their index, 2 gets -1, 3 becomes
    // 2 and 17 becomes 16. The indices 0 to 16 thus match the 17 volumes.
    for (int j = 0; j < 18; ++j)
      results[j].QCIndex = j < 2 ? j : (j == 2 ? -1 : j - 1);
    results[2].processing = QC_EXCLUDE_SLICECHECK;
  }

  // Takes the gradient's number before exclusion, 0 to 17, not the volume's. For a volume v from 2
  // on, pass v + 1. The reference allows a test to set the entry in place.
  GradientIntensityMotionCheckResult& gradient(int original)
  {
    return panel()->GetQCResult().GetIntensityMotionCheckResult()[original];
  }
};

// The decoy is the entry a lookup by position would wrongly find. Where it leads to another colour
// than the right entry, a view that skips the QC index fails the case.
struct LookCase
{
  int volume;
  int visualChecking; // of the gradient the volume shows
  int processing;
  int decoyVisualChecking; // of the gradient at the volume's position
  int decoyProcessing;
  const char* style;
};

TEST_F(QCedDwiInViews, TheGradientFieldTakesTheLookOfTheGradientTheVolumeStandsFor)
{
  EXPECT_EQ(window->windowTitle(), "Zentrel Tools(Qt4) - " + scannerDwi());
  // Their order matters. Volume 5 is gradient 6, whose visual Include outweighs its failed check,
  // so it is green; its decoy, gradient 5, would be red. With no visual verdict, processing
  // decides. Volume 13 has the unknown status and expects the red left by volume 11 just before
  // it.
  const LookCase cases[] = {
      {5, VC_INCLUDE, QC_EXCLUDE_GRADIENTCHECK, VC_EXCLUDE, QC_INCLUDE, "background-color: Green"},
      {7, VC_EXCLUDE, QC_INCLUDE, VC_INCLUDE, QC_INCLUDE, "background-color: red"},
      {9, VC_NO_CHANGE, QC_BASELINE_AVERAGED, VC_NO_CHANGE, QC_EXCLUDE_INTERLACECHECK,
       "background-color: Green"},
      {11, VC_NO_CHANGE, QC_EXCLUDE_INTERLACECHECK, VC_NO_CHANGE, QC_EDDY_MOTION_CORRECTED,
       "background-color: red"},
      // A status the rule does not know leaves the field as it was.
      {13, 7, QC_INCLUDE, VC_INCLUDE, QC_INCLUDE, "background-color: red"},
      {1, VC_NO_CHANGE, QC_EDDY_MOTION_CORRECTED, VC_NO_CHANGE, QC_EDDY_MOTION_CORRECTED,
       "background-color: Green"},
  };
  emit panel()->LoadQCResult(true);
  for (const LookCase& c : cases)
  {
    // Volume 5 gives gradient 6, while volume 1 lies below the excluded gradient and stays 1.
    // There the right entry and the decoy are the same, so no decoy is written.
    const int original = c.volume >= 2 ? c.volume + 1 : c.volume;
    if (original != c.volume)
    {
      gradient(c.volume).VisualChecking = c.decoyVisualChecking;
      gradient(c.volume).processing = c.decoyProcessing;
    }
    gradient(original).VisualChecking = c.visualChecking;
    gradient(original).processing = c.processing;
    // Comes after the entries are written, because the field takes its look when the volume
    // changes.
    view(2)->GetHorizontalSlider_Gradient()->setValue(c.volume);
    for (int n = 1; n <= 3; ++n)
      EXPECT_EQ(style(n), c.style) << "volume " << c.volume << " view " << n;
  }
  EXPECT_TRUE(saveArtefact(window->grab().toImage(), "qced-gradient-field-look"));

  // Without a QC result the field must go back to white. The slider then moves from 1 to 4, so the
  // views really show a new volume.
  emit panel()->LoadQCResult(false);
  view(2)->GetHorizontalSlider_Gradient()->setValue(4);
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(style(n), "background-color: white") << n;
}

// One visual checking question, with the look of the fields before and after its answer. Here too,
// the decoy is the entry at the volume's own position.
struct CheckCase
{
  const char* answer; // null: the box closed without one
  int volume;
  int processing; // of the gradient the volume shows
  int decoyProcessing;
  const char* askedStyle; // while the question is open
  const char* style;      // after the answer
  int status;             // sent to the panel; -2: nothing sent
};

// Notes what the views show while the question is open.
class WatchingDialogs : public ScriptedDialogs
{
public:
  std::function<void()> whileAsking;
  int choose(QWidget* parent, const QString& title, const QString& text,
             const QStringList& buttons) override
  {
    // Runs before the scripted answer is returned, so it sees the views as a user would with the
    // box open. The check is needed because calling an empty std::function throws.
    if (whileAsking)
      whileAsking();
    return ScriptedDialogs::choose(parent, title, text, buttons);
  }
};

TEST_F(QCedDwiInViews, TheVisualCheckingQuestionShowsTheVolumeThenTheAnswerAndSendsIt)
{
  emit panel()->LoadQCResult(true);
  WatchingDialogs asking;
  QSignalSpy sent(window.get(), &GMainWindow::VisualCheckingStatus);
  const char* const green = "background-color: Green";
  const char* const red = "background-color: red";
  // Volume 3 turns from green to red by the answer Exclude alone. Volume 5 answers NoChange and
  // stays green from its own processing, though its decoy, gradient 5, carries a failed check.
  const CheckCase cases[] = {
      {"Exclude", 3, QC_INCLUDE, QC_INCLUDE, green, red, VC_EXCLUDE},
      {"Include", 4, QC_EXCLUDE_SLICECHECK, QC_EXCLUDE_SLICECHECK, red, green, VC_INCLUDE},
      {"NoChange", 5, QC_EDDY_MOTION_CORRECTED, QC_EXCLUDE_GRADIENTCHECK, green, green,
       VC_NO_CHANGE},
      {"NoChange", 6, QC_EXCLUDE_GRADIENTCHECK, QC_INCLUDE, red, red, VC_NO_CHANGE},
      {nullptr, 8, QC_INCLUDE, QC_EXCLUDE_SLICECHECK, green, green, -2},
  };
  for (const CheckCase& c : cases)
  {
    // All volumes here lie past the excluded gradient, so + 1 holds for each. Entries overlap
    // between cases: gradient 4 belongs to volume 3 and is then volume 4's decoy. Both are
    // therefore written anew before each question.
    gradient(c.volume + 1).processing = c.processing;
    gradient(c.volume).processing = c.decoyProcessing;
    // A case without an answer queues none, so the dialog reports that it was closed.
    if (c.answer)
      asking.choiceAnswers.push_back(c.answer);
    std::vector<int> askedVolumes;
    QStringList askedStyles;
    QImage asked;
    // Replaced in every round before the signal is emitted, because it refers to variables that
    // live for one round only.
    asking.whileAsking = [&]
    {
      for (int n = 1; n <= 3; ++n)
      {
        askedVolumes.push_back(view(n)->GetHorizontalSlider_Gradient()->value());
        askedStyles << style(n);
      }
      asked = grab2D(1);
    };
    // Drops the signals of earlier cases, so that the size below counts this question alone.
    sent.clear();
    emit panel()->currentGradientChanged_VC(c.volume);
    // Returns from the test before back() is called on an empty list, if no question was asked.
    ASSERT_FALSE(asking.calls.empty());
    EXPECT_EQ(asking.calls.back().kind, "choice");
    EXPECT_EQ(asking.calls.back().text,
              QString("Status of gradient %1 based on Visual Checking").arg(c.volume));
    EXPECT_EQ(asking.choiceButtons.back(), QStringList({"Include", "Exclude", "NoChange"}));
    EXPECT_EQ(askedVolumes, std::vector<int>(3, c.volume));
    EXPECT_EQ(askedStyles, QStringList({c.askedStyle, c.askedStyle, c.askedStyle}));
    // The picture asked about is the volume's, as it stays after the answer.
    EXPECT_EQ(asked, grab2D(1)) << c.volume;
    for (int n = 1; n <= 3; ++n)
      EXPECT_EQ(style(n), c.style) << c.volume << " view " << n;
    // A closed box must send nothing, which also leaves no signal whose arguments could be read
    // below.
    if (c.status == -2)
    {
      EXPECT_EQ(sent.size(), 0);
      continue;
    }
    ASSERT_EQ(sent.size(), 1) << c.volume;
    EXPECT_EQ(sent[0][0].toInt(), c.volume);
    EXPECT_EQ(sent[0][1].toInt(), c.status);
    for (int n = 1; n <= 3; ++n)
      EXPECT_EQ(view(n)->GetHorizontalSlider_Gradient()->value(), c.volume);
  }
  EXPECT_TRUE(window->actionIncluded->isEnabled());
  EXPECT_TRUE(window->actionIncluded->isCheckable());
}
} // namespace
