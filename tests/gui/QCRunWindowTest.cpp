// A QC run from the main window's panel on the virtual display: the window
// stays open while the worker runs and shows the QC'ed DWI afterwards.

#include "QCRunWindowFixture.h"

#include "DwiArtefacts.h"
#include "DwiNrrdIo.h"

#include <QOpenGLWidget>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::qcruntest;
using ::testing::HasSubstr;

namespace
{
TEST_F(WindowRunningQC, TheWindowStaysOpenDuringARunAndShowsTheQCedDwi)
{
  auto dwi = zentrel::testing::makeDwi(zentrel::batchtest::phantom(2, 16));
  zentrel::testing::plantSliceDropout(dwi, 7, 8);
  zentrel::testing::writeDwi(dwi, path("dwi.nrrd"));
  zentrel::batchtest::ProtocolFile().on("SLICE_bCheck").write(path("protocol.xml"));
  openDwi(path("dwi.nrrd"));
  loadProtocol(path("protocol.xml"));
  ASSERT_TRUE(panel()->pushButton_RunPipeline->isEnabled());
  dialogs.calls.clear();

  bool closeRefused = false;
  bool openRefused = false;
  int ticksWhileRunning = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout,
                   [&]
                   {
                     if (!panel()->IsRunning())
                       return;
                     ++ticksWhileRunning;
                     if (!closeRefused)
                       closeRefused = !window->close() && window->isVisible();
                     if (!openRefused)
                     {
                       dialogs.fileAnswers.push_back(QString::fromStdString(path("dwi.nrrd")));
                       window->actionOpenDWINrrd->trigger();
                       openRefused = dialogs.fileAnswers.size() == 1;
                       dialogs.fileAnswers.clear();
                     }
                   });
  timer.start(1);
  const std::string out = runToEnd(120);
  timer.stop();

  EXPECT_GT(ticksWhileRunning, 0);
  EXPECT_TRUE(closeRefused);
  EXPECT_TRUE(openRefused);
  std::vector<std::string> warnings;
  for (const auto& call : dialogs.calls)
    warnings.push_back(call.text.toStdString());
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("A QC run is in progress.")));
  EXPECT_THAT(out, HasSubstr("Slice-wise check:\t\t"));
  EXPECT_THAT(window->statusBar()->currentMessage().toStdString(),
              ::testing::Not(HasSubstr("checking")));

  // The views show the QC'ed DWI: one volume fewer.
  ASSERT_TRUE(panel()->GetDwiOutputImage());
  EXPECT_EQ(panel()->GetDwiOutputImage()->GetVectorLength(), 17u);
  ASSERT_TRUE(window->ShownDwi());
  EXPECT_EQ(window->ShownDwi()->GetVectorLength(), 17u);
  EXPECT_EQ(panel()->GetQCResult().GetIntensityMotionCheckResult()[7].processing,
            QC_EXCLUDE_SLICECHECK);
  // The result tab after the run: the volumes to check, then the run's
  // outcome and verdicts, every text whole.
  panel()->tabWidgetm->setCurrentIndex(2);
  QTreeWidget* results = panel()->treeWidget_Results;
  ASSERT_EQ(results->topLevelItemCount(), 2);
  EXPECT_EQ(results->topLevelItem(1)->text(0), "QC Result");
  EXPECT_EQ(zentrel::guitest::str(zentrel::guitest::textsCutShort(results).join(" | ")), "");
  EXPECT_THAT(window->statusBar()->currentMessage().toStdString(), HasSubstr("QC Result: "));
  EXPECT_TRUE(zentrel::guitest::saveArtefact(window->grab().toImage(), "qc_run_result_tree"));
  EXPECT_TRUE(zentrel::guitest::saveArtefact(results->grab().toImage(), "qc_run_result_tree_only"));
  EXPECT_TRUE(window->close());
}
// During a run nothing on screen changes but the busy bar: its redraws, many
// a second, do not recompose the window with its views, which a software
// renderer pays for in CPU time taken from the run.
TEST_F(WindowRunningQC, TheBusyBarRedrawsWithoutRecomposingTheViews)
{
  auto dwi = zentrel::testing::makeDwi(zentrel::batchtest::phantom(2, 16));
  zentrel::testing::writeDwi(dwi, path("dwi.nrrd"));
  openDwi(path("dwi.nrrd"));
  panel()->tabWidgetm->setCurrentWidget(panel()->tab_Protocol);
  QTest::qWait(200);
  int compositions = 0;
  for (int n = 1; n <= 3; ++n)
    QObject::connect(view(n)->qvtkWidget, &QOpenGLWidget::aboutToCompose,
                     [&compositions] { ++compositions; });
  QObject::connect(window->qvtkWidget, &QOpenGLWidget::aboutToCompose,
                   [&compositions] { ++compositions; });

  panel()->StartProgressSlot();
  QTest::qWait(100);
  const int atStart = compositions;
  int barPaints = 0;
  struct PaintCounter : QObject
  {
    int& paints;
    explicit PaintCounter(int& paints) : paints(paints) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
      paints += event->type() == QEvent::Paint ? 1 : 0;
      return false;
    }
  } counter(barPaints);
  panel()->progressBar2->installEventFilter(&counter);
  QTest::qWait(1000);
  panel()->StopProgressSlot();

  EXPECT_GT(barPaints, 3) << "the busy bar is not animated";
  EXPECT_LE(compositions - atStart, 1) << "the views were recomposed for the busy bar";
}
} // namespace
