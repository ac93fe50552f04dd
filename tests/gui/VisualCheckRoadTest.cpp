// The visual-check road through the main window after a run: the decisions
// come from the include/exclude question, the save writes the chosen volumes.

#include "ViewsFixture.h"
#include "VisualCheckSupport.h"

#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace zentrel::guitest;

namespace
{
class VisualCheckRoad : public WindowWithViews
{
protected:
  void SetUp() override
  {
    showWindow();
    open(files.dwiPath());
    dialogs.fileAnswers.push_back(files.protocolPath());
    panel()->OpenXML();
    RunAndHandOver(*panel());
  }

  // The double-click on a status row asks the main window, whose question
  // the seam answers.
  void decide(int volume, const char* answer)
  {
    dialogs.choiceAnswers.push_back(answer);
    emit panel()->currentGradientChanged_VC(volume);
  }

  int originalOf(int volume) const
  {
    return panel()->GetOriginal_ForcedConformance_Mapping()[volume].index_original.front();
  }

  VisualCheckScratch files;
};

TEST_F(VisualCheckRoad, TheChosenVolumesAreSavedWithTheirGradientKeys)
{
  ASSERT_EQ(window->ShownDwi()->GetVectorLength(), kQCedVolumes);
  ASSERT_EQ(panel()->GetVC_Status().size(), kQCedVolumes);

  decide(5, "Exclude");
  decide(0, "Exclude"); // the merged baseline
  decide(9, "Exclude");
  decide(9, "Include");
  EXPECT_EQ(dialogs.choiceButtons.back(), QStringList({"Include", "Exclude", "NoChange"}));
  EXPECT_TRUE(panel()->pushButton_SaveVisualChecking->isEnabled());

  const auto& records = panel()->GetQCResult().GetIntensityMotionCheckResult();
  for (int baseline : {0, 1, 2})
    EXPECT_EQ(records[baseline].VisualChecking, VC_EXCLUDE) << baseline;
  EXPECT_EQ(records[originalOf(5)].VisualChecking, VC_EXCLUDE);
  EXPECT_EQ(records[originalOf(9)].VisualChecking, VC_INCLUDE);
  EXPECT_EQ(records[kDropped].VisualChecking, VC_NO_CHANGE);
  panel()->treeWidget_Results->expandAll();
  saveArtefact(window->grab().toImage(), "visual_check_decisions");

  const QString target = files.path("dwi_VC.nrrd");
  dialogs.fileAnswers.push_back(target);
  panel()->pushButton_SaveVisualChecking->click();
  ASSERT_TRUE(panel()->IsVisualCheckingDwiSaved());

  const auto qced = DwiFile::ReadDwiFile(files.qcedPath().toStdString());
  const auto checked = DwiFile::ReadDwiFile(target.toStdString());
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->GetVectorLength(), kQCedVolumes - 2);
  unsigned k = 0;
  for (unsigned v = 0; v < kQCedVolumes; ++v)
  {
    if (v == 0 || v == 5)
      continue;
    SCOPED_TRACE(v);
    EXPECT_EQ(VolumeValues(checked, k), VolumeValues(qced, v));
    const std::string key = QString::asprintf("DWMRI_gradient_%04u", v).toStdString();
    const std::string newKey = QString::asprintf("DWMRI_gradient_%04u", k).toStdString();
    std::istringstream was(HeaderText(qced->GetMetaDataDictionary(), key));
    std::istringstream is(HeaderText(checked->GetMetaDataDictionary(), newKey));
    for (int axis = 0; axis < 3; ++axis)
    {
      double a = 0, b = 1;
      was >> a;
      is >> b;
      EXPECT_NEAR(a, b, 5e-7) << axis;
    }
    ++k;
  }
  EXPECT_EQ(CountGradientKeys(checked->GetMetaDataDictionary()), static_cast<int>(k));
}
} // namespace
