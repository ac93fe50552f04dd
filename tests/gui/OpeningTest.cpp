// Opening a DWI into the views on phantom files: what a cancelled dialog, an
// unreadable file and the "_QCed" question leave, the road after a QC run and
// the visual-check road, a second DWI after changes to the views, and the
// glyph sets of the protocol and of the gradients kept.

#include "DwiNrrdIo.h"
#include "ViewsFixture.h"

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLineEdit>
#include <QSlider>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolButton>

#include <vtkCamera.h>
#include <vtkImagePlaneWidget.h>
#include <vtkPropAssembly.h>
#include <vtkPropCollection.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using namespace zentrel::guitest;
using ::testing::HasSubstr;

namespace
{
namespace fixture = zentrel::testing;

// Writes its files anew for each test and opens them through the scripted dialogs. "first" and
// "second" differ in size and number of volumes, so every figure on screen tells which of them is
// shown.
class PhantomDwis : public WindowWithViews
{
protected:
  // The files are all written before the window is shown, so a test can start by opening one.
  void SetUp() override
  {
    ASSERT_TRUE(scratch.isValid());
    fixture::DwiParameters first; // 48 x 48 x 16, 3 baselines and 30 directions
    write(first, "first.nrrd");
    fixture::DwiParameters second;
    second.size = {40, 36, 12};
    // One baseline placed first and 12 directions: 13 volumes, of which 12 have a glyph.
    second.gradients = fixture::makeGradientTable({1, 12, 1, fixture::BaselinePlacement::First});
    write(second, "second.nrrd");
    // The same DWI under two names that differ only in case, as the question about QCed files
    // depends on the spelling.
    write(second, "case_QCed.nrrd");
    write(second, "case_qced.nrrd");
    // A folder with the telling name around a plainly named file, to see whether the whole path is
    // looked at.
    QDir(scratch.path()).mkdir("folder_QCed.nrrd");
    write(second, "folder_QCed.nrrd/plain.nrrd");
    fixture::DwiParameters one;
    one.size = {32, 32, 8};
    // A single zero gradient makes a DWI of one baseline volume, the smallest that can be opened.
    one.gradients = {fixture::makeGradient(0, 0, 0)};
    write(one, "one.nrrd");
    QFile broken(path("broken.nrrd"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // The header announces three dimensions but gives two sizes, so it contradicts itself before
    // any data is reached.
    broken.write("NRRD0004\ntype: ushort\ndimension: 3\nsizes: 4 4\n\n");
    broken.close();
    showWindow();
  }

  void write(const fixture::DwiParameters& parameters, const char* name)
  {
    fixture::writeDwi(fixture::makeDwi(parameters), path(name).toStdString());
  }

  QString path(const char* name) const { return scratch.filePath(name); }

  // What the window and the panel show, to see that nothing changed.
  struct Shown
  {
    bool loaded;
    QString title;
    // The image addresses are kept only to compare identity, never to read through. An equal DWI
    // loaded again would count as a change.
    const void* dwi;
    const void* panelDwi;
    QString sizeX;
    int rows;
  };

  // Reads the window and the panel separately, since each holds its own pointer to the DWI and one
  // could change without the other.
  Shown shown() const
  {
    return {window->IsDwiLoaded(),
            window->windowTitle(),
            window->ShownDwi(),
            panel()->GetDwiOriginalImage().GetPointer(),
            panel()->lineEdit_SizeX->text(),
            panel()->treeWidget_DiffusionInformation->topLevelItemCount()};
  }

  // Compares field by field, so a failure names what changed. Call shown() before the step under
  // test and hand its result in here.
  void expectUnchanged(const Shown& before) const
  {
    const Shown after = shown();
    EXPECT_EQ(after.loaded, before.loaded);
    EXPECT_EQ(after.title, before.title);
    EXPECT_EQ(after.dwi, before.dwi);
    EXPECT_EQ(after.panelDwi, before.panelDwi);
    EXPECT_EQ(after.sizeX, before.sizeX);
    EXPECT_EQ(after.rows, before.rows);
  }

  int count(const DialogCall& call, const char* kind) const { return call.kind == kind ? 1 : 0; }
  // Counts the recorded dialogs of one kind since the list was last cleared, so questions,
  // warnings and file dialogs can be told apart.
  int calls(const char* kind) const
  {
    int n = 0;
    for (const DialogCall& call : dialogs.calls)
      n += count(call, kind);
    return n;
  }

  QTemporaryDir scratch;
};

// The plain case that the other tests build on: one file dialog, no question, and the same image
// object in the window and the panel.
TEST_F(PhantomDwis, TheOpenRoadAsksForANrrdFileAndShowsIt)
{
  open(path("first.nrrd"));
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].kind, "open");
  EXPECT_EQ(dialogs.calls[0].title, "Open nrrd DWI");
  // For a file dialog the recorded text is the folder it starts in.
  EXPECT_EQ(dialogs.calls[0].text, QDir::currentPath());
  EXPECT_EQ(dialogs.calls[0].filter, "Nrrd Files (*.nhdr *.nrrd)");
  EXPECT_TRUE(window->IsDwiLoaded());
  EXPECT_EQ(window->windowTitle(), "Zentrel Tools(Qt4) - " + path("first.nrrd"));
  EXPECT_EQ(panel()->GetDwiOriginalImage().GetPointer(), window->ShownDwi());
  EXPECT_EQ(panel()->lineEdit_SizeX->text(), "48");
  // 3 baselines and 30 directions are 33 volumes, numbered 0 to 32.
  EXPECT_EQ(view(1)->GetHorizontalSlider_Gradient()->maximum(), 32);
  // Baselines have no direction to draw, so 30 of the 33 volumes have a glyph.
  EXPECT_EQ(window->DwiGlyphs()->GetParts()->GetNumberOfItems(), 30);
}

// Cancels once with nothing loaded and once with a DWI on screen, then tries a broken file. Beyond
// the recorded state it compares pixels, which would show a view that was cleared or redrawn
// differently.
TEST_F(PhantomDwis, ACancelledDialogOrAnUnreadableFileLeavesTheDwiOnScreen)
{
  ::testing::internal::CaptureStdout();
  // A null string stands for a dialog that was cancelled.
  open(QString());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Dwi file name not set"));
  EXPECT_FALSE(window->IsDwiLoaded());

  open(path("first.nrrd"));
  const Shown before = shown();
  const QImage view1 = grab2D(1);
  ::testing::internal::CaptureStdout();
  window->actionOpenDWINrrd->trigger(); // no answer: cancelled
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Dwi file name not set"));
  expectUnchanged(before);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  open(path("broken.nrrd"));
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  expectUnchanged(before);
  // Up to one pixel in a thousand may differ between two grabs of the same picture.
  EXPECT_LT(changedShare(view1, grab2D(1)), 0.001);

  // The views still answer: the DWI is still the one shown.
  view(2)->GetHorizontalSlider_Gradient()->setValue(5);
  // The slider of view 2 was moved, yet view 1 is compared: the views share the gradient, so the
  // change has to arrive there as well.
  EXPECT_GT(changedShare(view1, grab2D(1)), 0.01);
}

struct UnreadableCase
{
  const char* name;
  const char* file;
  const char* reason; // a part of what the user is told
};

// A DWI that cannot be read, or that gives no gradient to each volume, is
// told in a box and in the status bar; the DWI on screen stays.
TEST_F(PhantomDwis, AnUnreadableDwiIsToldInABoxAndTheStatusBar)
{
  // The first DWI's data cut short.
  QFile::copy(path("first.nrrd"), path("truncated.nrrd"));
  QFile truncated(path("truncated.nrrd"));
  // Half the file still holds the whole header, which stands at its start, so the reading fails
  // only at the data.
  ASSERT_TRUE(truncated.resize(truncated.size() / 2));
  // A DWI without its gradient keys.
  auto keyless = fixture::makeDwi(fixture::DwiParameters());
  // A reference into the image, so erasing keys here changes what is written below.
  itk::MetaDataDictionary& header = keyless->GetMetaDataDictionary();
  // GetKeys() returns a list of its own, which erasing does not disturb. The rfind() from position
  // 0 is a test for the prefix: the gradient keys go and the others stay.
  for (const std::string& key : header.GetKeys())
    if (key.rfind("DWMRI_gradient_", 0) == 0)
      header.Erase(key);
  fixture::writeDwi(keyless, path("keyless.nrrd").toStdString());

  open(path("first.nrrd"));
  const Shown before = shown();
  // The three files fail at different stages: the header, the amount of data, and the gradients of
  // a file that is otherwise complete.
  const UnreadableCase cases[] = {
      {"a broken header", "broken.nrrd", ""},
      {"truncated data", "truncated.nrrd", "where its sizes need"},
      {"no gradient keys", "keyless.nrrd", "0 gradient keys"},
  };
  for (const UnreadableCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Emptied for each row, so that the count of warnings below belongs to this file alone.
    dialogs.calls.clear();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    open(path(c.file));
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    expectUnchanged(before);
    ASSERT_EQ(calls("warning"), 1);
    const DialogCall& box = dialogs.calls.back();
    EXPECT_EQ(box.title, "Open DWI");
    EXPECT_THAT(str(box.text), HasSubstr("Cannot open the DWI " + str(path(c.file)) + ": "));
    EXPECT_THAT(str(box.text), HasSubstr(c.reason));
    EXPECT_THAT(str(box.text), HasSubstr("The DWI on screen stays."));
    // Box and status bar must carry the same text word for word, so the reason can still be read
    // after the box is closed.
    EXPECT_EQ(window->statusBar()->currentMessage(), box.text);
    EXPECT_THAT(err, HasSubstr("Error: Cannot open the DWI"));
  }
}

// A path inside the scratch folder, and whether opening it must bring up the question first.
struct QCedNameCase
{
  const char* name;
  bool asks;
};

TEST_F(PhantomDwis, ANameHoldingQCedNrrdAsksFirstAndAClosedBoxChangesNothing)
{
  open(path("first.nrrd"));
  const Shown before = shown();
  // The match is case-sensitive and covers the whole path, so the folder's name is enough to ask.
  // The row that does not ask has to stay last: it replaces the DWI that the other rows expect
  // unchanged.
  const QCedNameCase cases[] = {
      {"case_QCed.nrrd", true}, {"folder_QCed.nrrd/plain.nrrd", true}, {"case_qced.nrrd", false}};
  for (const QCedNameCase& c : cases)
  {
    dialogs.calls.clear();
    open(path(c.name));
    ASSERT_EQ(calls("choice"), c.asks ? 1 : 0) << c.name;
    if (!c.asks)
    {
      EXPECT_EQ(window->windowTitle(), "Zentrel Tools(Qt4) - " + path(c.name));
      continue;
    }
    // No choice answer is queued, which counts as closing the box without an answer.
    const DialogCall& question = dialogs.calls.back();
    EXPECT_EQ(question.title, "");
    EXPECT_EQ(question.text, " You are loading QCed file! Two options for loaded QCed file: 1) "
                             "Visual checking 2) Running again. Do you want to continue ?");
    EXPECT_EQ(dialogs.choiceButtons.back(), QStringList({"Yes", "No"}));
    expectUnchanged(before);
  }
}

TEST_F(PhantomDwis, NoAsksForAnotherFileAgainToAnyDepth)
{
  open(path("first.nrrd"));
  const Shown before = shown();
  dialogs.calls.clear();
  // Two files and two refusals: each No opens the file dialog again, and the third dialog finds no
  // answer left and is cancelled. That makes three file dialogs and two questions.
  dialogs.fileAnswers = {path("case_QCed.nrrd"), path("case_QCed.nrrd")};
  dialogs.choiceAnswers = {"No", "No"};
  ::testing::internal::CaptureStdout();
  window->actionOpenDWINrrd->trigger();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Dwi file name not set"));
  EXPECT_EQ(calls("open"), 3);
  EXPECT_EQ(calls("choice"), 2);
  expectUnchanged(before);

  // This time the file named after the refusal needs no question, so it is loaded and ends the
  // chain.
  dialogs.fileAnswers = {path("case_QCed.nrrd"), path("second.nrrd")};
  dialogs.choiceAnswers = {"No"};
  window->actionOpenDWINrrd->trigger();
  EXPECT_EQ(window->windowTitle(), "Zentrel Tools(Qt4) - " + path("second.nrrd"));
}

TEST_F(PhantomDwis, YesShowsTheQCedDwiForVisualChecking)
{
  open(path("first.nrrd"));
  // Puts a result for the 33 volumes in place and reports it as loaded. Without it, the checks
  // below that the result is gone would pass on a fresh window too.
  panel()->GetQCResult().GetIntensityMotionCheckResult().resize(33);
  emit panel()->LoadQCResult(true);
  dialogs.choiceAnswers = {"Yes"};
  open(path("case_QCed.nrrd"));
  EXPECT_EQ(window->windowTitle(), "Zentrel Tools(Qt4) - " + path("case_QCed.nrrd"));
  ASSERT_TRUE(window->ShownDwi());
  // 1 baseline and 12 directions, in place of the 33 volumes shown before.
  EXPECT_EQ(window->ShownDwi()->GetVectorLength(), 13u);
  EXPECT_EQ(panel()->GetDwiOriginalImage().GetPointer(), window->ShownDwi());
  // For visual checking the opened DWI serves as both the original and the output of the panel,
  // and all three pointers name one image.
  EXPECT_EQ(panel()->GetDwiOutputImage().GetPointer(), window->ShownDwi());
  // The panel's name is the file name without its folder.
  EXPECT_EQ(panel()->GetDwiName(), "case_QCed.nrrd");
  EXPECT_EQ(panel()->lineEdit_SizeX->text(), "40");
  // The old result belonged to another DWI, so both the flag and the entries must have been
  // dropped.
  EXPECT_FALSE(window->IsQCResultLoaded());
  EXPECT_TRUE(panel()->GetQCResult().GetIntensityMotionCheckResult().empty());
  EXPECT_EQ(window->DwiGlyphs()->GetParts()->GetNumberOfItems(), 12);
}

// The counterpart to the Yes answer: here only the window's views change to the QCed DWI, while
// the panel keeps the DWI that was checked, its result and the glyphs.
TEST_F(PhantomDwis, TheRoadAfterARunShowsTheQCedDwiAndKeepsTheResultAndTheGlyphs)
{
  open(path("first.nrrd"));
  panel()->GetQCResult().GetIntensityMotionCheckResult().resize(33);
  emit panel()->LoadQCResult(true);
  ::testing::internal::CaptureStderr();
  // An empty name is only reported, and the 33 volumes shown so far remain.
  emit panel()->SignalLoadQCedDWI(QString());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "QCed DWI name is not set.\n");
  EXPECT_EQ(window->ShownDwi()->GetVectorLength(), 33u);

  ::testing::internal::CaptureStdout();
  emit panel()->SignalLoadQCedDWI(path("case_QCed.nrrd"));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("Loading automatically QCed DWI in GMainWindow: " +
                        path("case_QCed.nrrd").toStdString() + " ... done \n"));
  EXPECT_EQ(window->windowTitle(), "Zentrel Tools(Qt4) - " + path("case_QCed.nrrd"));
  EXPECT_EQ(window->ShownDwi()->GetVectorLength(), 13u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(view(n)->GetHorizontalSlider_Gradient()->maximum(), 12) << n;
  // The panel keeps the DWI that was checked and its results.
  EXPECT_EQ(panel()->lineEdit_SizeX->text(), "48");
  EXPECT_EQ(panel()->GetDwiOriginalImage()->GetVectorLength(), 33u);
  EXPECT_TRUE(window->IsQCResultLoaded());
  EXPECT_EQ(panel()->GetQCResult().GetIntensityMotionCheckResult().size(), 33u);
  // Still the 30 directions of the DWI that was checked, not the 12 of the one now in the views.
  EXPECT_EQ(window->DwiGlyphs()->GetParts()->GetNumberOfItems(), 30);
}

// The lower limit of the volume count: the sliders must have a range of exactly 0 to 0.
TEST_F(PhantomDwis, ADwiOfOneVolumeGivesTheViewsOneVolume)
{
  open(path("one.nrrd"));
  ASSERT_TRUE(window->IsDwiLoaded());
  for (int n = 1; n <= 3; ++n)
  {
    EXPECT_EQ(view(n)->GetNumberOfGradients(), 1) << n;
    EXPECT_EQ(view(n)->GetHorizontalSlider_Gradient()->maximum(), 0) << n;
  }
  // The only gradient is zero, so the assembly exists but is empty, and its menu entry is enabled
  // nevertheless.
  EXPECT_EQ(window->DwiGlyphs()->GetParts()->GetNumberOfItems(), 0);
  EXPECT_TRUE(window->actionFrom_DWI->isEnabled());
}

TEST_F(PhantomDwis, ASecondDwiBringsThePlanesAndViewsBackToTheirStart)
{
  open(path("first.nrrd"));
  // Each of these steps changes one setting that the second DWI has to reset: orientation, slice,
  // opacity, visibility and gradient.
  view(1)->GetComboBox_Orientation()->setCurrentIndex(2);
  view(2)->horizontalSlider_SliceIndex->setValue(3);
  view(3)->doubleSpinBox->setValue(0.3);
  view(2)->toolButton_Visible->click();
  view(1)->GetHorizontalSlider_Gradient()->setValue(9);
  // Views count from 1 and planes from 0, so hiding through view 2 disables plane 1. This makes
  // sure that there is something to bring back.
  ASSERT_FALSE(window->PlaneWidget(1)->GetEnabled());

  open(path("second.nrrd"));
  // VTK numbers the orientations 0, 1 and 2 for planes across x, y and z, so plane 0 cuts across
  // z, plane 1 across x and plane 2 across y.
  const int orientations[3] = {2, 0, 1};
  // The middle slice along each plane's axis. The second DWI is 40 x 36 x 12, so z gives 12 / 2 =
  // 6, x gives 40 / 2 = 20 and y gives 36 / 2 = 18.
  const int slices[3] = {6, 20, 18};
  for (int id = 0; id < 3; ++id)
  {
    vtkImagePlaneWidget* plane = window->PlaneWidget(id);
    EXPECT_EQ(plane->GetPlaneOrientation(), orientations[id]) << id;
    EXPECT_EQ(plane->GetSliceIndex(), slices[id]) << id;
    EXPECT_EQ(plane->GetTexturePlaneProperty()->GetOpacity(), 1.0) << id;
    EXPECT_TRUE(plane->GetEnabled()) << id;
    EXPECT_EQ(view(id + 1)->GetComboBox_Orientation()->currentIndex(), id) << id;
    EXPECT_EQ(view(id + 1)->horizontalSlider_SliceIndex->value(), slices[id]) << id;
    EXPECT_EQ(view(id + 1)->GetHorizontalSlider_Gradient()->value(), 0) << id;
  }
  EXPECT_EQ(panel()->lineEdit_SizeX->text(), "40");
  EXPECT_EQ(window->DwiGlyphs()->GetParts()->GetNumberOfItems(), 12);

  // The second DWI's window/level connections, once each.
  const double before = window->PlaneWidget(0)->GetWindow();
  dragWindowLevel(1, 50, 0);
  EXPECT_NE(window->PlaneWidget(0)->GetWindow(), before);
  // After the drag in view 1 the plane in the 3-D scene has to hold the same window as the 2-D
  // view.
  EXPECT_EQ(window->PlaneWidget(0)->GetWindow(), view(1)->GetImageViewer2()->GetColorWindow());
}

TEST_F(PhantomDwis, WithoutADwiTheGradientSlotsOnlySaySo)
{
  // The signals are wrapped in functions so that each is sent inside its own capture. The
  // comparison is exact, so a slot that printed twice or went on to do more printing would fail.
  for (const auto& send :
       std::vector<std::function<void()>>{[&] { emit panel()->currentGradient(0, 3); },
                                          [&] { emit window->currentGradient_VC_Include(1, 3); },
                                          [&] { emit window->currentGradient_VC_Exclude(2, 3); }})
  {
    ::testing::internal::CaptureStdout();
    send();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " No DWINrrd image file is open \n");
  }
}

TEST_F(PhantomDwis, TheProtocolGlyphsDrawEveryNonZeroVectorAndKeepTheCamera)
{
  open(path("first.nrrd"));
  window->tabWidget->setCurrentIndex(1);
  vtkCamera* camera = window->Renderer3D()->GetActiveCamera();
  // Moves the camera off its default, otherwise a rebuild that reset it could go unnoticed.
  camera->Azimuth(30);
  const double* position = camera->GetPosition();
  // GetPosition() points into the camera itself, so the numbers are copied. Comparing through the
  // pointer later would compare the camera with itself.
  const double kept[3] = {position[0], position[1], position[2]};

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A zero vector, two unit vectors and one holding a NaN. Only the zero vector is left out; NaN
  // compares unequal to zero, so it counts as a vector and three parts are expected.
  panel()->GetProtocol().GetDiffusionProtocol().gradients = {
      Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(nan, 0, 0), Vector3d(0, 0.6, 0.8)};
  emit panel()->ProtocolChanged();
  EXPECT_EQ(window->ProtocolGlyphs()->GetParts()->GetNumberOfItems(), 3);
  // Building the glyphs enables their entry but does not show them; that waits until the entry is
  // checked.
  EXPECT_FALSE(window->ProtocolGlyphs()->GetVisibility());
  EXPECT_TRUE(window->actionFrom_Protocol->isEnabled());
  EXPECT_TRUE(window->actionFrom_Protocol->isCheckable());
  EXPECT_FALSE(window->actionFrom_Protocol->isChecked());
  for (int axis = 0; axis < 3; ++axis)
    EXPECT_EQ(camera->GetPosition()[axis], kept[axis]);

  window->actionFrom_Protocol->trigger();
  EXPECT_TRUE(window->ProtocolGlyphs()->GetVisibility());
  const QImage glyphs = grab3D();
  EXPECT_TRUE(saveArtefact(glyphs, "phantom-3d-protocol-glyphs"));
  // Counts pixels bright in both green and blue. The background's grey of about 89 is well below
  // 150, so it adds none.
  EXPECT_GT(countPixels(glyphs, [](QRgb p) { return qBlue(p) > 150 && qGreen(p) > 150; }), 50);

  // A rebuild while the entry is on shows the new glyphs at once.
  panel()->GetProtocol().GetDiffusionProtocol().gradients = {Vector3d(0, 0, 1)};
  emit panel()->ProtocolChanged();
  // One and not four: a rebuild replaces the earlier glyphs instead of adding to them.
  EXPECT_EQ(window->ProtocolGlyphs()->GetParts()->GetNumberOfItems(), 1);
  EXPECT_TRUE(window->ProtocolGlyphs()->GetVisibility());
}

// One gradient's result: the pipeline's code, the decision by eye, whether its corrected direction
// is zero, and whether a glyph is expected.
struct KeptCase
{
  int processing;
  int visualChecking;
  bool zero;
  bool kept;
};

// Both rebuilds of the kept glyphs, after a run and after a decision by eye,
// show the decisions: right after a run there are none, and the pipeline's
// set shows.
TEST_F(PhantomDwis, TheKeptGlyphsShowThePipelinesSetAsTheEyeDecidedIt)
{
  // A decision by eye wins over the pipeline, both ways. Without one, included and
  // motion-corrected gradients are drawn, averaged baselines and excluded ones are not. A zero
  // direction draws nothing even when included.
  const KeptCase cases[] = {
      {QC_INCLUDE, VC_NO_CHANGE, false, true},
      {QC_EDDY_MOTION_CORRECTED, VC_NO_CHANGE, false, true},
      {QC_BASELINE_AVERAGED, VC_NO_CHANGE, false, false},
      {QC_EXCLUDE_GRADIENTCHECK, VC_INCLUDE, false, true},
      {QC_INCLUDE, VC_EXCLUDE, false, false},
      {QC_EDDY_MOTION_CORRECTED, VC_EXCLUDE, false, false},
      {QC_EXCLUDE_SLICECHECK, VC_NO_CHANGE, false, false},
      {QC_INCLUDE, VC_NO_CHANGE, true, false}, // a baseline draws none
  };
  // A reference to the panel's own list, so the entries pushed below are what the window reads
  // when it rebuilds.
  std::vector<GradientIntensityMotionCheckResult>& results =
      panel()->GetQCResult().GetIntensityMotionCheckResult();
  int kept = 0;
  for (const KeptCase& c : cases)
  {
    GradientIntensityMotionCheckResult result;
    result.processing = c.processing;
    result.VisualChecking = c.visualChecking;
    // 0.6 and 0.8 make a vector of length 1, since 0.36 + 0.64 = 1.
    result.CorrectedDir = c.zero ? Direction{0, 0, 0} : Direction{0.6, 0.0, 0.8};
    results.push_back(result);
    kept += c.kept ? 1 : 0;
  }
  ::testing::internal::CaptureStdout();
  emit panel()->UpdateOutputDWIDiffusionVectorActors();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("processing: 2"));
  // Three of the eight rows are kept: the first two and the one that was excluded by the pipeline
  // but included by eye.
  EXPECT_EQ(window->IncludedGlyphs()->GetParts()->GetNumberOfItems(), kept);
  EXPECT_TRUE(window->actionIncluded->isEnabled());
  EXPECT_TRUE(window->actionIncluded->isCheckable());
  EXPECT_FALSE(window->IncludedGlyphs()->GetVisibility());

  // The second rebuild works on the same results, so it must come to the same number and not add
  // to the glyphs already there.
  window->UpdateOutputDWIDiffusionVectorActors_VC();
  EXPECT_EQ(window->IncludedGlyphs()->GetParts()->GetNumberOfItems(), kept);
}
} // namespace

namespace
{
// The multi-planar view's one-image variants, which no control of the window
// calls: one volume of the DWI shown, through the single bridge, in all three
// planes (one lookup table) and all three 2-D views.
TEST_F(PhantomDwis, TheOneImageVariantsShowOneVolumeInAllThreePlanesAndViews)
{
  open(path("first.nrrd"));
  window->UpdateImagePlaneWidgets(0);
  // The second argument is the number of volumes, which the views must report below although they
  // are given a single image.
  window->UpdateImageView2DWindows(0, 33);

  // Taken from the first plane as the reference. The others are compared by address, so a separate
  // copy with equal content would fail.
  vtkDataSet* shown = window->PlaneWidget(0)->GetInput();
  ASSERT_TRUE(shown);
  for (int id = 0; id < 3; ++id)
  {
    EXPECT_EQ(window->PlaneWidget(id)->GetInput(), shown) << id;
    EXPECT_EQ(window->PlaneWidget(id)->GetLookupTable(), window->PlaneWidget(1)->GetLookupTable());
    EXPECT_EQ(view(id + 1)->GetImageViewer2()->GetInput(), shown) << id;
    EXPECT_EQ(view(id + 1)->GetComboBox_Orientation()->currentIndex(), id) << id;
    EXPECT_EQ(view(id + 1)->GetNumberOfGradients(), 33) << id;
  }
  // Turned so that no plane is seen edge on.
  vtkCamera* camera = window->MprRenderer()->GetActiveCamera();
  camera->Azimuth(35);
  camera->Elevation(25);
  // Fits the scene into the view again after the turn, so that all three outlines are inside the
  // picture.
  window->MprRenderer()->ResetCamera();
  const QImage grab = grabMpr();
  EXPECT_TRUE(saveArtefact(grab, "phantom-mpr-one-image"));
  // One test for each plane's outline, in red, green and blue. Demanding one strong channel and
  // two weak ones keeps out grey pixels, whose channels are about equal.
  const std::function<bool(QRgb)> outlines[3] = {
      [](QRgb p) { return qRed(p) > 120 && qGreen(p) < 60 && qBlue(p) < 60; },
      [](QRgb p) { return qGreen(p) > 120 && qRed(p) < 60 && qBlue(p) < 60; },
      [](QRgb p) { return qBlue(p) > 120 && qRed(p) < 60 && qGreen(p) < 60; }};
  for (const auto& outline : outlines)
    EXPECT_GT(countPixels(grab, outline), 30);
  // The planes' slices of the head: grey levels other than the background's.
  const int head =
      countPixels(grab, [](QRgb p) { return qRed(p) == qGreen(p) && std::abs(grey(p) - 89) > 30; });
  // More than a fiftieth of the picture, 2 percent, has to differ from the background by over 30
  // grey levels, so empty planes with only their outlines would fail.
  EXPECT_GT(head, grab.width() * grab.height() / 50);
  // An evenly coloured picture has a deviation of 0, so the limit of 10 asks for a visible image
  // in each 2-D view.
  for (int n = 1; n <= 3; ++n)
    EXPECT_GT(greyFigures(grab2D(n)).deviation, 10.0) << n;

  // The next DWI gives each plane its own window and level again.
  open(path("second.nrrd"));
  // Opening a DWI must undo the sharing set up above, otherwise a change of window or level in one
  // plane would alter the others too.
  EXPECT_NE(window->PlaneWidget(0)->GetLookupTable(), window->PlaneWidget(1)->GetLookupTable());
  EXPECT_NE(window->PlaneWidget(0)->GetLookupTable(), window->PlaneWidget(2)->GetLookupTable());
  EXPECT_NE(window->PlaneWidget(0)->GetInput(), window->PlaneWidget(1)->GetInput());
}
} // namespace
