// The 2-D view panel on its own: its form, its set-up on an image, the
// orientations with their cameras, the signals of its controls, the events
// of its paired plane and the play loops.

#include "GuiTestSupport.h"
#include "ImageView2DPanelWithControls.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <vtkCamera.h>
#include <vtkCommand.h>
#include <vtkEventQtSlotConnect.h>
#include <vtkImageActor.h>
#include <vtkImageData.h>
#include <vtkImagePlaneWidget.h>
#include <vtkImageViewer2.h>
#include <vtkNew.h>
#include <vtkRenderer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace
{
// 128 x 128 x 60 voxels of 2 x 2 x 2.5 mm whose values run from 0 to 1000.
vtkSmartPointer<vtkImageData> rampImage()
{
  auto image = vtkSmartPointer<vtkImageData>::New();
  // The extents come to 256 x 256 x 150 mm. Half the largest, 128, is the parallel scale the
  // camera tests expect.
  image->SetDimensions(128, 128, 60);
  image->SetSpacing(2.0, 2.0, 2.5);
  image->AllocateScalars(VTK_UNSIGNED_SHORT, 1);
  auto* voxels = static_cast<unsigned short*>(image->GetScalarPointer());
  const vtkIdType count = image->GetNumberOfPoints();
  // Multiplying before dividing matters: i / (count - 1) alone is 0 for every voxel but the last.
  // With 983040 voxels the last one gets 983039 * 1000 / 983039 = 1000, so the range is exactly 0
  // to 1000.
  for (vtkIdType i = 0; i < count; ++i)
    voxels[i] = static_cast<unsigned short>((i * 1000) / (count - 1));
  return image;
}

// Meant for signals that carry the window id first and an integer value second; a signal with
// fewer than two arguments must not be passed.
std::vector<int> secondArguments(const QSignalSpy& spy)
{
  std::vector<int> values;
  for (const QList<QVariant>& call : spy)
    values.push_back(call.at(1).toInt());
  return values;
}

// Both ends are included: range(0, 59) gives 60 values. A last below first gives an empty list.
std::vector<int> range(int first, int last)
{
  std::vector<int> values;
  for (int v = first; v <= last; ++v)
    values.push_back(v);
  return values;
}

// Gives each test a fresh panel docked in a visible main window. The panel is not yet set up on an
// image; a test calls setup() when it needs that.
class ViewPanel : public ::testing::Test
{
protected:
  void SetUp() override
  {
    host.resize(500, 500);
    host.addDockWidget(Qt::RightDockWidgetArea, panel);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  }

  // Window 0, level 0 and slice -1 leave the choice to the panel, which takes window and level
  // from the image range and the slice from the middle.
  void setup(int orientation = 0, int gradients = 31, int id = 0)
  {
    panel->Setup(image, 0, 0, -1, orientation, gradients, id);
  }

  vtkCamera* camera() const { return panel->GetImageViewer2()->GetRenderer()->GetActiveCamera(); }

  QMainWindow host;
  // The host owns the panel as its Qt child and deletes it, so the fixture must not. The host has
  // to be declared first because its address is used here.
  ImageView2DPanelWithControls* panel = new ImageView2DPanelWithControls("Image2DView 2", &host);
  vtkSmartPointer<vtkImageData> image = rampImage();
};

// One row per tool button. The name is the Qt object name by which the button is looked up, and
// the last two fields describe its state before any set-up.
struct ControlCase
{
  const char* name;
  const char* text;
  const char* toolTip;
  bool checkable;
  bool checked;
};

// Texts and tips are compared letter for letter, so a change of wording in the form needs the same
// change in these tables.
TEST_F(ViewPanel, TheFormHoldsItsControlsWithTheirTextsTipsAndStates)
{
  EXPECT_EQ(panel->windowTitle(), "Image2DView 2");
  EXPECT_EQ(panel->objectName(), "ImageView2DPanelWithControls");
  EXPECT_EQ(panel->features(), QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                                   QDockWidget::DockWidgetFloatable);
  EXPECT_EQ(panel->verticalLayout->contentsMargins(), QMargins(0, 1, 0, 0));
  EXPECT_EQ(panel->verticalLayout->spacing(), 1);
  EXPECT_EQ(panel->qvtkWidget->toolTip(), "2D Image");

  const ControlCase buttons[] = {
      {"toolButton_content_Syn", "S",
       "Link the contents and conponent nuumbers of the image planes", true, true},
      {"toolButton_orientation_Syn", "S", "Link the orientation of the image planes", true, false},
      {"toolButton_interpolation_Syn", "S", "link the interpolation of the image planes", true,
       true},
      {"toolButton_windowlevel_Syn", "W/L", "link the window/level of the image planes", true,
       false},
      {"toolButton_WindowLevelAuto", "Auto", "Window and level from the volume shown", false,
       false},
      {"toolButton_Visible", "Vis", "Imge plane visibility", true, true},
      {"toolButton_GradientPlay", "[]>", "Conponent Play", false, false},
      {"toolButton_Play", "I>", "Slice Play", false, false},
  };
  for (const ControlCase& c : buttons)
  {
    const auto* button = panel->findChild<QToolButton*>(c.name);
    // Stops the test when no button has that name, since the pointer is used in the next lines.
    ASSERT_TRUE(button) << c.name;
    EXPECT_EQ(button->text(), c.text) << c.name;
    EXPECT_EQ(button->toolTip(), c.toolTip) << c.name;
    EXPECT_EQ(button->isCheckable(), c.checkable) << c.name;
    EXPECT_EQ(button->isChecked(), c.checked) << c.name;
  }

  // The order of the items is part of the check, because the orientation tests pass the combo box
  // index as the orientation number: 0 axial, 1 sagittal, 2 coronal.
  const struct
  {
    QComboBox* box;
    QStringList items;
    const char* toolTip;
  } boxes[] = {
      {panel->comboBox_Contents, {"DWI"}, "Image Source"},
      {panel->comboBox_Orientation, {"Axial", "Sagittal", "Coronal"}, "Orientation"},
      {panel->comboBox_Interpolation,
       {"None", "Nearest Neighbour", "Linear", "Cubic"},
       "Interpolation"},
  };
  for (const auto& c : boxes)
  {
    // The whole list is gathered before comparing, so a missing, extra or reordered entry fails
    // too.
    QStringList items;
    for (int i = 0; i < c.box->count(); ++i)
      items << c.box->itemText(i);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(c.box->toolTip(), c.toolTip);
  }
  EXPECT_EQ(panel->horizontalSlider_Gradient->toolTip(), "Gradient");
  EXPECT_EQ(panel->horizontalSlider_SliceIndex->toolTip(), "Slice index");
  EXPECT_EQ(panel->lineEdit_Gradient->toolTip(), "Gradient Index");
  EXPECT_EQ(panel->lineEdit_SliceIndex->toolTip(), "Slice Index");
  EXPECT_TRUE(panel->lineEdit_Gradient->isReadOnly());
  EXPECT_TRUE(panel->lineEdit_SliceIndex->isReadOnly());
  EXPECT_EQ(panel->doubleSpinBox->toolTip(), "Opacity");
  EXPECT_EQ(panel->doubleSpinBox->value(), 1.0);
  EXPECT_EQ(panel->doubleSpinBox->maximum(), 1.0);
  EXPECT_EQ(panel->doubleSpinBox->singleStep(), 0.1);
  EXPECT_EQ(panel->doubleSpinBox->decimals(), 2);
}

// The controls can be moved before there is an image. Their own values change, but the panel must
// send nothing on and keep its orientation.
TEST_F(ViewPanel, BeforeItsSetUpTheSlidersOrientationAndPlayDoNothing)
{
  QSignalSpy slices(panel, &ImageView2DPanelWithControls::indexchanged);
  QSignalSpy gradients(panel, &ImageView2DPanelWithControls::gradientchanged);
  QSignalSpy orientations(panel, &ImageView2DPanelWithControls::orientationchanged);
  // A slider clamps its value to its range, so the maximum is set first to make sure that 4 can be
  // reached.
  panel->horizontalSlider_SliceIndex->setMaximum(10);
  panel->horizontalSlider_SliceIndex->setValue(4);
  panel->horizontalSlider_Gradient->setMaximum(10);
  panel->horizontalSlider_Gradient->setValue(4);
  panel->comboBox_Orientation->setCurrentIndex(2);
  panel->toolButton_Play->click();
  panel->toolButton_GradientPlay->click();
  EXPECT_EQ(slices.size(), 0);
  EXPECT_EQ(gradients.size(), 0);
  EXPECT_EQ(orientations.size(), 0);
  EXPECT_FALSE(panel->IsSetup());
  // The combo box now stands at index 2, yet the panel still reports 0: the choice was not taken
  // over.
  EXPECT_EQ(panel->GetOrientation(), 0);
}

TEST_F(ViewPanel, SetUpShowsTheMiddleSliceInTheImagesRangeAtHalfItsLargestExtent)
{
  // The spy is created before the set-up because the slice signal is sent during it. Only the last
  // signal is examined below, so earlier ones are allowed.
  QSignalSpy slices(panel, &ImageView2DPanelWithControls::indexchanged);
  setup(0, 31, 1);
  EXPECT_TRUE(panel->IsSetup());
  EXPECT_EQ(panel->GetWindowID(), 1);
  EXPECT_EQ(panel->horizontalSlider_SliceIndex->minimum(), 0);
  EXPECT_EQ(panel->horizontalSlider_SliceIndex->maximum(), 59);
  // With slices 0 to 59 the middle is (59 + 1) / 2 = 30.
  EXPECT_EQ(panel->horizontalSlider_SliceIndex->value(), 30);
  EXPECT_EQ(panel->lineEdit_SliceIndex->text(), "30");
  EXPECT_EQ(panel->GetImageViewer2()->GetSlice(), 30);
  ASSERT_FALSE(slices.empty());
  EXPECT_EQ(slices.back().at(0).toInt(), 1);
  EXPECT_EQ(slices.back().at(1).toInt(), 30);
  // The ramp runs from 0 to 1000, hence window 1000 - 0 and level (0 + 1000) / 2 = 500.
  EXPECT_EQ(panel->GetImageViewer2()->GetColorWindow(), 1000.0);
  EXPECT_EQ(panel->GetImageViewer2()->GetColorLevel(), 500.0);
  EXPECT_TRUE(camera()->GetParallelProjection());
  EXPECT_DOUBLE_EQ(camera()->GetParallelScale(), 128.0);
  // 31 volumes are numbered from 0, so the last index is 30.
  EXPECT_EQ(panel->horizontalSlider_Gradient->maximum(), 30);
  EXPECT_EQ(panel->lineEdit_Gradient->text(), "0");
  EXPECT_FALSE(panel->GetImageViewer2()->GetImageActor()->GetInterpolate());

  // Explicit values are used as given. The id 7 is not kept but becomes 0, while the ids 1 and 2
  // used in other calls are kept.
  panel->Setup(image, 300, 120, 7, 0, 31, 7);
  EXPECT_EQ(panel->GetWindowID(), 0);
  EXPECT_EQ(panel->horizontalSlider_SliceIndex->value(), 7);
  EXPECT_EQ(panel->GetImageViewer2()->GetColorWindow(), 300.0);
  EXPECT_EQ(panel->GetImageViewer2()->GetColorLevel(), 120.0);
  // A level of 0 discards the given window of 300 as well, and the range of the image is used
  // again.
  panel->Setup(image, 300, 0, -1, 0, 31, 2);
  EXPECT_EQ(panel->GetImageViewer2()->GetColorWindow(), 1000.0);
}

// What the view must look like in one orientation: the direction the camera looks along, its up
// vector, and the last index of the slice range along that axis.
struct OrientationCase
{
  int orientation;
  double projection[3];
  double viewUp[3];
  int lastSlice;
};

TEST_F(ViewPanel, EachOrientationHasItsCameraSliceRangeAndMiddleSliceAtTheSameZoom)
{
  // Orientation 0 comes last because the set-up starts there. A combo box signals only a change of
  // index, so a first row of 0 would produce no turn and fail the count.
  const OrientationCase cases[] = {{1, {1, 0, 0}, {0, 0, 1}, 127},
                                   {2, {0, 1, 0}, {0, 0, 1}, 127},
                                   {0, {0, 0, 1}, {0, -1, 0}, 59}};
  setup(0, 31, 2);
  for (const OrientationCase& c : cases)
  {
    QSignalSpy turned(panel, &ImageView2DPanelWithControls::orientationchanged);
    // Going from orientation 1 to 2 leaves the middle slice at 64. The slider's own change signal
    // cannot be relied on there, so this checks that the slice is sent all the same.
    QSignalSpy slices(panel, &ImageView2DPanelWithControls::indexchanged);
    panel->comboBox_Orientation->setCurrentIndex(c.orientation);
    ASSERT_EQ(turned.size(), 1) << c.orientation;
    // The paired plane, turned to its first slice, always learns the new one.
    ASSERT_FALSE(slices.empty()) << c.orientation;
    // This is (127 + 1) / 2 = 64 for orientations 1 and 2, and (59 + 1) / 2 = 30 for orientation
    // 0.
    EXPECT_EQ(slices.back().at(1).toInt(), (c.lastSlice + 1) / 2);
    EXPECT_EQ(turned[0][0].toInt(), 2);
    EXPECT_EQ(turned[0][1].toInt(), c.orientation);
    EXPECT_EQ(panel->GetOrientation(), c.orientation);
    const double* projection = camera()->GetDirectionOfProjection();
    const double* up = camera()->GetViewUp();
    for (int axis = 0; axis < 3; ++axis)
    {
      // The camera computes these vectors in floating point, so they are compared within a small
      // tolerance.
      EXPECT_NEAR(projection[axis], c.projection[axis], 1e-9) << c.orientation;
      EXPECT_NEAR(up[axis], c.viewUp[axis], 1e-9) << c.orientation;
    }
    EXPECT_EQ(panel->horizontalSlider_SliceIndex->maximum(), c.lastSlice);
    EXPECT_EQ(panel->horizontalSlider_SliceIndex->value(), (c.lastSlice + 1) / 2);
    EXPECT_EQ(panel->lineEdit_SliceIndex->text(), QString::number((c.lastSlice + 1) / 2));
    EXPECT_DOUBLE_EQ(camera()->GetParallelScale(), 128.0) << c.orientation;
  }

  // The loop ended at orientation 0, so the set-up with 1 really moves the combo box.
  QSignalSpy turned(panel, &ImageView2DPanelWithControls::orientationchanged);
  panel->Setup(image, 0, 0, -1, 1, 31, 2); // the combo box follows without a signal
  EXPECT_EQ(panel->comboBox_Orientation->currentIndex(), 1);
  EXPECT_EQ(turned.size(), 0);
}

TEST_F(ViewPanel, TheSlidersShowTheirValueAndSendItWithTheWindowId)
{
  // Set-up comes before the spies so that its own signals are not counted. The new values 17 and
  // 12 differ from the 30 and 0 it leaves, so each slider changes exactly once.
  setup(0, 31, 1);
  QSignalSpy slices(panel, &ImageView2DPanelWithControls::indexchanged);
  QSignalSpy gradients(panel, &ImageView2DPanelWithControls::gradientchanged);
  panel->horizontalSlider_SliceIndex->setValue(17);
  panel->horizontalSlider_Gradient->setValue(12);
  EXPECT_EQ(panel->lineEdit_SliceIndex->text(), "17");
  EXPECT_EQ(panel->GetImageViewer2()->GetSlice(), 17);
  EXPECT_EQ(panel->lineEdit_Gradient->text(), "12");
  ASSERT_EQ(slices.size(), 1);
  EXPECT_EQ(slices[0][0].toInt(), 1);
  ASSERT_EQ(gradients.size(), 1);
  EXPECT_EQ(gradients[0][0].toInt(), 1);
  EXPECT_EQ(gradients[0][1].toInt(), 12);
}

// Visibility, opacity and interpolation signals carry the window id first and the state second.
// The link signals carry just the on or off state.
TEST_F(ViewPanel, TheOtherControlsSendTheirStateWithTheWindowId)
{
  setup(0, 31, 2);
  QSignalSpy visible(panel, &ImageView2DPanelWithControls::visible);
  QSignalSpy opacity(panel, &ImageView2DPanelWithControls::Opacity);
  QSignalSpy interpolation(panel, &ImageView2DPanelWithControls::interpolation);
  QSignalSpy windowLevel(panel, &ImageView2DPanelWithControls::SynWindowLevel);
  QSignalSpy content(panel, &ImageView2DPanelWithControls::SynContent);
  QSignalSpy orientation(panel, &ImageView2DPanelWithControls::SynOrientation);
  QSignalSpy interpolationLink(panel, &ImageView2DPanelWithControls::SynInterpolation);

  panel->toolButton_Visible->click();
  panel->doubleSpinBox->setValue(0.5);
  ASSERT_EQ(visible.size(), 1);
  EXPECT_EQ(visible[0][0].toInt(), 2);
  EXPECT_FALSE(visible[0][1].toBool());
  ASSERT_EQ(opacity.size(), 1);
  EXPECT_EQ(opacity[0][1].toDouble(), 0.5);

  // Each index differs from the one before, so each call sends a signal. Passing through 0 in
  // between shows the actor's interpolation going off and on again; indices 1 to 3 all switch it
  // on.
  for (int index : {2, 0, 3, 1})
  {
    panel->comboBox_Interpolation->setCurrentIndex(index);
    EXPECT_EQ(panel->GetImageViewer2()->GetImageActor()->GetInterpolate() != 0, index > 0);
  }
  EXPECT_EQ(secondArguments(interpolation), (std::vector<int>{2, 0, 3, 1}));

  // Only a real change is signalled. Window/level and orientation links start off and content and
  // interpolation links start on, so three of these four calls send a signal.
  panel->toggle_toolButton_windowlevel_Syn(true);
  panel->toggle_toolButton_content_Syn(true); // already on: no signal
  panel->toggle_toolButton_orientation_Syn(true);
  panel->toggle_toolButton_interpolation_Syn(false);
  ASSERT_EQ(windowLevel.size(), 1);
  EXPECT_TRUE(windowLevel[0][0].toBool());
  EXPECT_EQ(content.size(), 0);
  EXPECT_EQ(orientation.size(), 1);
  ASSERT_EQ(interpolationLink.size(), 1);
  EXPECT_FALSE(interpolationLink[0][0].toBool());
}

// Adds a VTK plane widget whose events reach the panel's slots through the VTK-to-Qt connector, so
// a test can act as the 3-D side of the pair.
class ViewPanelWithPlane : public ViewPanel
{
protected:
  void SetUp() override
  {
    // The base set-up must run first: it shows the host window that holds the panel and its
    // interactor.
    ViewPanel::SetUp();
    setup(0, 31, 0);
    plane->SetInteractor(panel->qvtkWidget->interactor());
    // The input has to be there before the orientation is set, because the widget places its plane
    // by the extent of the image. Orientation 2 is the z axis, matching the panel's orientation 0.
    plane->SetInputData(image);
    plane->SetPlaneOrientation(2);
    connections->Connect(
        plane, vtkCommand::InteractionEvent, panel,
        SLOT(SliceIndexChanged(vtkObject*, unsigned long, void*, void*, vtkCommand*)));
    connections->Connect(
        plane, vtkCommand::WindowLevelEvent, panel,
        SLOT(WindowLevelChanged(vtkObject*, unsigned long, void*, void*, vtkCommand*)));
  }

  // Members of this class are destroyed before those of the base, so the plane and its connections
  // are gone before the host deletes the panel that receives the events.
  vtkNew<vtkImagePlaneWidget> plane;
  vtkNew<vtkEventQtSlotConnect> connections;
};

TEST_F(ViewPanelWithPlane, ThePlanesSliceAndWholeWindowAndLevelReachTheView)
{
  QSignalSpy slices(panel, &ImageView2DPanelWithControls::indexchanged);
  QSignalSpy windowLevel(panel, &ImageView2DPanelWithControls::WindowLevel);
  plane->SetSliceIndex(17);
  // The event is raised by hand, in place of a mouse drag on the plane.
  plane->InvokeEvent(vtkCommand::InteractionEvent);
  EXPECT_EQ(panel->horizontalSlider_SliceIndex->value(), 17);
  EXPECT_EQ(panel->lineEdit_SliceIndex->text(), "17");
  EXPECT_EQ(panel->GetImageViewer2()->GetSlice(), 17);
  // Exactly one signal: moving the slider to follow the plane must not send the slice twice.
  EXPECT_EQ(secondArguments(slices), std::vector<int>{17});

  plane->SetWindowLevel(99.7, 40.2);
  plane->InvokeEvent(vtkCommand::WindowLevelEvent);
  // The fraction is cut off, not rounded: 99.7 becomes 99, where rounding would give 100. The
  // signal below carries the same whole numbers, window first and level second.
  EXPECT_EQ(panel->GetImageViewer2()->GetColorWindow(), 99.0);
  EXPECT_EQ(panel->GetImageViewer2()->GetColorLevel(), 40.0);
  ASSERT_EQ(windowLevel.size(), 1);
  EXPECT_EQ(windowLevel[0][0].toDouble(), 99.0);
  EXPECT_EQ(windowLevel[0][1].toDouble(), 40.0);
}

// What a play did, step by step: the value of each step, and how often the
// event loop had turned by then.
struct PlayRecord
{
  // Both lists grow together, so entry k of each belongs to the same step.
  std::vector<int> steps;
  std::vector<int> turnsAtStep;
};

// Button and slider are pointers to members, which lets one loop drive either play on the
// fixture's panel. The expected list includes the final return to the start value.
struct PlayCase
{
  const char* name;
  int orientation;
  int gradients;
  int start; // the slider's value before the play
  QToolButton* ImageView2DPanelWithControls::*button;
  QSlider* ImageView2DPanelWithControls::*slider;
  std::vector<int> expected;
};

// Each step is made from the event loop: the click returns at once, the loop
// turns (and so repaints) between one step and the next, and the slider
// comes back at the end.
TEST_F(ViewPanel, APlayStepsThroughItsSliderFromTheEventLoopAndComesBack)
{
  using P = ImageView2DPanelWithControls;
  // The play begins at 0 whatever the start value, runs to the last slice and then returns to 30,
  // which makes 61 changes in all.
  std::vector<int> slices = range(0, 59);
  slices.push_back(30);
  const PlayCase cases[] = {
      {"slices", 0, 31, 30, &P::toolButton_Play, &P::horizontalSlider_SliceIndex, slices},
      {"volumes",
       1,
       5,
       2,
       &P::toolButton_GradientPlay,
       &P::horizontalSlider_Gradient,
       {0, 1, 2, 3, 4, 2}},
  };
  int turns = 0;
  // A timer with interval 0 fires whenever the event loop gets round to it, so its count shows
  // whether the loop ran between two steps.
  QTimer loop;
  QObject::connect(&loop, &QTimer::timeout, [&turns] { ++turns; });
  loop.start(0);
  for (const PlayCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    setup(c.orientation, c.gradients, 0);
    QSlider* slider = panel->*c.slider;
    // The start value is set before the recorder is connected, so it does not appear among the
    // steps.
    slider->setValue(c.start);
    PlayRecord record;
    const QMetaObject::Connection noted = QObject::connect(slider, &QSlider::valueChanged,
                                                           [&](int value)
                                                           {
                                                             record.steps.push_back(value);
                                                             record.turnsAtStep.push_back(turns);
                                                           });
    (panel->*c.button)->click();
    // No step may happen inside the click itself; the first one waits for the event loop.
    EXPECT_TRUE(record.steps.empty());
    EXPECT_TRUE(panel->IsPlaying());
    EXPECT_EQ((panel->*c.button)->text(), QString::fromUtf8("\u25a0"));
    // Three minutes replace the default of 20 seconds, since each step of the slice play draws an
    // image.
    EXPECT_TRUE(zentrel::guitest::waitUntil([&] { return !panel->IsPlaying(); }, 180000));
    // The recorder refers to a record that ends with this pass. The next set-up moves the slice
    // slider again, from 30 to 64, and would otherwise write to a destroyed object.
    QObject::disconnect(noted);

    EXPECT_EQ(record.steps, c.expected);
    EXPECT_EQ(slider->value(), c.start);
    // Starts at 1 because each step is compared with the one before. An equal count would mean two
    // steps without a turn of the loop between them.
    for (std::size_t k = 1; k < record.turnsAtStep.size(); ++k)
      EXPECT_GT(record.turnsAtStep[k], record.turnsAtStep[k - 1]) << "step " << k;
  }
  EXPECT_EQ(panel->toolButton_Play->text(), "I>");
  EXPECT_EQ(panel->toolButton_GradientPlay->text(), "[]>");
}

TEST_F(ViewPanel, ASecondClickStopsThePlayWhereItIs)
{
  setup(0, 31, 0);
  std::vector<int> steps;
  QObject::connect(panel->horizontalSlider_SliceIndex, &QSlider::valueChanged,
                   [&](int value) { steps.push_back(value); });
  panel->toolButton_Play->click();
  // Five steps from 0 reach about slice 4, far from the end at 59, so the second click meets a
  // play that is still running.
  ASSERT_TRUE(zentrel::guitest::waitUntil([&] { return steps.size() >= 5; }));
  panel->toolButton_Play->click();
  EXPECT_FALSE(panel->IsPlaying());
  const std::size_t made = steps.size();
  const int stoppedAt = panel->horizontalSlider_SliceIndex->value();
  // The event loop runs during this wait, so a step still pending after the stop would show as an
  // extra entry.
  QTest::qWait(200);
  EXPECT_EQ(steps.size(), made);
  EXPECT_EQ(panel->horizontalSlider_SliceIndex->value(), stoppedAt);
  // Unlike a play that runs to its end, a stopped one does not return to the start value of 30.
  EXPECT_EQ(stoppedAt, steps.back());
  EXPECT_EQ(panel->toolButton_Play->text(), "I>");

  // A new image ends a play as well.
  panel->toolButton_GradientPlay->click();
  // Confirms that the play is running, as the check after the set-up would also pass if it had
  // never started.
  EXPECT_TRUE(panel->IsPlaying());
  setup(0, 31, 0);
  EXPECT_FALSE(panel->IsPlaying());
}
} // namespace
