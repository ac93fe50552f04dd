// The QC panel's DWI tab: the header fields and gradient rows of the DWI the
// panel holds, the reading of the header, and a gradient row sent to the views.

#include "DwiNrrdIo.h"
#include "IntensityMotionCheckPanel.h"
#include "SharedData.h"

#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidgetItem>

#include <itkMetaDataObject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using ::testing::HasSubstr;

namespace
{
using DwiImage = IntensityMotionCheckPanel::DwiImageType;
using Keys = std::vector<std::pair<std::string, std::string>>;
using Frame = std::vector<std::vector<double>>;

// A small DWI of volumes components with exactly the given text keys.
DwiImage::Pointer dwiWith(unsigned volumes, const Keys& keys, const Frame& frame = {})
{
  auto dwi = DwiImage::New();
  // Three different sizes, spacings and origins, so that swapped axes show up in the fields.
  DwiImage::SizeType size = {{5, 4, 3}};
  dwi->SetRegions(DwiImage::RegionType(size));
  // The vector length must be set before Allocate, which sizes the buffer by it: 5 * 4 * 3 voxels
  // of 33 volumes take 1980 values.
  dwi->SetVectorLength(volumes);
  dwi->Allocate();
  itk::VariableLengthVector<unsigned short> voxel(volumes);
  voxel.Fill(7);
  dwi->FillBuffer(voxel);
  const double spacing[3] = {1.5, 2.0, 2.5};
  const double origin[3] = {-10.25, 4.0, 0.5};
  dwi->SetSpacing(spacing);
  dwi->SetOrigin(origin);
  DwiImage::DirectionType direction;
  direction.SetIdentity();
  // A quarter turn in the plane. Entries (0, 1) and (1, 0) differ in sign, so a transposed matrix
  // would be noticed.
  direction(0, 0) = 0.0;
  direction(0, 1) = 1.0;
  direction(1, 0) = -1.0;
  direction(1, 1) = 0.0;
  dwi->SetDirection(direction);
  itk::MetaDataDictionary& header = dwi->GetMetaDataDictionary();
  for (const auto& [key, value] : keys)
    itk::EncapsulateMetaData<std::string>(header, key, value);
  // The frame is stored as nested vectors, not as text, because ITK hands a value back only under
  // the type it was stored with. An empty frame leaves the key out altogether.
  if (!frame.empty())
    itk::EncapsulateMetaData<Frame>(header, "NRRD_measurement frame", frame);
  return dwi;
}

std::string gradientKey(int n)
{
  // Padded with zeros to four digits, 7 giving DWMRI_gradient_0007, so that the dictionary's text
  // order is also the order of the numbers.
  return QString("DWMRI_gradient_%1").arg(n, 4, 10, QChar('0')).toStdString();
}

// A b-value and count gradient keys numbered 0 to count - 1: a baseline, then
// the axes in turn.
Keys dwiKeys(int count, const char* bValue = "1000")
{
  Keys keys;
  // A null bValue leaves the key out, which the panel treats differently from a text without a
  // number.
  if (bValue)
    keys.emplace_back("DWMRI_b-value", bValue);
  const char* directions[] = {"1 0 0", "0 1 0", "0 0 1"};
  // Gradient 1 takes the first axis, and gradient 4 takes it again, as (4 - 1) % 3 is 0.
  for (int n = 0; n < count; ++n)
    keys.emplace_back(gradientKey(n), n == 0 ? "0 0 0" : directions[(n - 1) % 3]);
  return keys;
}

// Gives each test a fresh panel. Tests usually build a DWI in memory, pass it through show and
// then read the widgets; those about the stored values also ask the panel's getters.
class DwiTab : public ::testing::Test
{
protected:
  // Hands the DWI to the panel as the main window does.
  void show(DwiImage::Pointer dwi)
  {
    // The image comes from memory, so no file of this name has to exist. UpdatePanelDWI goes last
    // because it fills the tab from the image set before it.
    panel->SetFileName("/data/case.nhdr");
    panel->SetName("/data/case.nhdr");
    panel->SetDWIImage(dwi);
    panel->UpdatePanelDWI();
  }

  // Runs the panel's own reading and returns what it printed.
  std::string printedBy(const std::function<void()>& action)
  {
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one capture of standard output at a time, so an action must not call
    // printedBy itself.
    action();
    return ::testing::internal::GetCapturedStdout();
  }

  // Column 0 holds the key and column 1 its value. After show, row 0 is the b-value and gradient n
  // stands in row n + 1.
  QTreeWidget* tree() const { return panel->treeWidget_DiffusionInformation; }
  QString tag(int row) const { return tree()->topLevelItem(row)->text(0); }
  QString value(int row) const { return tree()->topLevelItem(row)->text(1); }

  // Declared before the panel, whose initializer takes its address.
  QMainWindow window;
  IntensityMotionCheckPanel* panel = new IntensityMotionCheckPanel(&window);
};

TEST_F(DwiTab, ShowsTheGeometryTheBValueAndOneRowPerGradient)
{
  // Not symmetric: the 0.25 in the second row and third column must reach field 23, not 32.
  const Frame frame = {{0.5, 0.0, 0.0}, {0.0, 1.0, 0.25}, {0.0, 0.0, -1.0}};
  Keys keys = dwiKeys(33);
  keys.emplace_back("NRRD_space", "left-posterior-superior");
  show(dwiWith(33, keys, frame));

  EXPECT_EQ(panel->lineEdit_SizeX->text(), "5");
  EXPECT_EQ(panel->lineEdit_SizeY->text(), "4");
  EXPECT_EQ(panel->lineEdit_SizeZ->text(), "3");
  EXPECT_EQ(panel->lineEdit_OriginX->text(), "-10.250000");
  EXPECT_EQ(panel->lineEdit_OriginZ->text(), "0.500000");
  EXPECT_EQ(panel->lineEdit_SpacingY->text(), "2.000000");
  // The direction fields leave the spacing out: this entry shows 1, although the spacing along the
  // second axis is 2.
  EXPECT_EQ(panel->lineEdit_SpaceDir12->text(), "1.000000");
  EXPECT_EQ(panel->lineEdit_SpaceDir21->text(), "-1.000000");
  EXPECT_EQ(panel->lineEdit_SpaceDir33->text(), "1.000000");
  EXPECT_EQ(panel->lineEdit_MeasurementFrame11->text(), "0.500000");
  EXPECT_EQ(panel->lineEdit_MeasurementFrame23->text(), "0.250000");
  EXPECT_EQ(panel->lineEdit_MeasurementFrame33->text(), "-1.000000");
  EXPECT_EQ(panel->comboBox_Space->currentIndex(), 3);

  // One b-value row and 33 gradient rows.
  ASSERT_EQ(tree()->topLevelItemCount(), 34);
  EXPECT_EQ(tag(0), "DWMRI_b-value");
  EXPECT_EQ(value(0), "1000");
  EXPECT_EQ(tag(1), "DWMRI_gradient_0000");
  EXPECT_EQ(tag(33), "DWMRI_gradient_0032");
  // Row 2 is gradient 1, the text "1 0 0", shown with six decimals and padded into columns.
  EXPECT_EQ(value(2), "  1.000000   0.000000   0.000000");
  EXPECT_EQ(panel->GetB0(), 1000.0);
  EXPECT_EQ(panel->GetGradientDirectionContainer()->Size(), 33u);
}

TEST_F(DwiTab, ShowingADwiClearsTheResultsAndOffersTheDefaults)
{
  // Leaves traces of an earlier check in the result list, the result value and the results tree,
  // so that each has something to lose when the DWI is shown.
  QCResult& result = panel->GetQCResult();
  result.GetIntensityMotionCheckResult().resize(3);
  result.Set_result(0x10);
  new QTreeWidgetItem(panel->treeWidget_Results, QStringList("old result"));
  show(dwiWith(8, dwiKeys(8)));
  EXPECT_TRUE(result.GetIntensityMotionCheckResult().empty());
  EXPECT_EQ(result.Get_result(), 0);
  EXPECT_EQ(panel->treeWidget_Results->topLevelItemCount(), 0);
  EXPECT_TRUE(panel->pushButton_DefaultQCResult->isEnabled());
  EXPECT_TRUE(panel->pushButton_DefaultProtocol->isEnabled());
}

TEST_F(DwiTab, RowsAreNumberedByPositionAndAClickSendsThePosition)
{
  Keys keys = {{"DWMRI_b-value", "1000"}};
  // The key numbers jump from 6 to 9, so the eighth gradient has position 7 but key number 9. Its
  // row must be named and sent by position.
  for (int n : {0, 1, 2, 3, 4, 5, 6, 9})
    keys.emplace_back(gradientKey(n), "0.6 0.8 0");
  show(dwiWith(8, keys));
  ASSERT_EQ(tree()->topLevelItemCount(), 9);
  EXPECT_EQ(tag(8), "DWMRI_gradient_0007");

  QSignalSpy sent(panel, &IntensityMotionCheckPanel::currentGradient);
  // Emitting the tree's own signal stands in for a mouse click, so the window need not be visible.
  emit tree()->itemClicked(tree()->topLevelItem(8), 1);
  // One signal for each of the three views: the view's number, then the gradient's.
  ASSERT_EQ(sent.size(), 3);
  for (int window = 0; window < 3; ++window)
  {
    EXPECT_EQ(sent[window][0].toInt(), window);
    EXPECT_EQ(sent[window][1].toInt(), 7);
  }
}

struct TagCase
{
  const char* tag;
  int gradient; // -1: nothing sent
};

TEST_F(DwiTab, AGradientRowSendsTheNumberOfItsLastFourCharacters)
{
  // The last four characters are read as a leading number: "0003" of 10003 gives 3, blanks before
  // the 5 are skipped, "12ab" stops at 12 and "ent_" gives 0. The start of the tag must match in
  // case too, or nothing is sent.
  const TagCase cases[] = {
      {"DWMRI_gradient_0012", 12}, {"DWMRI_gradient_10003", 3}, {"DWMRI_gradient   5", 5},
      {"DWMRI_gradient_12ab", 12}, {"DWMRI_gradient_", 0},      {"DWMRI_b-value", -1},
      {"DWMRI_Gradient_0004", -1},
  };
  for (const TagCase& c : cases)
  {
    auto* row = new QTreeWidgetItem(tree(), QStringList(c.tag));
    // A new spy for each case starts its count at zero, while the rows of earlier cases stay in
    // the tree.
    QSignalSpy sent(panel, &IntensityMotionCheckPanel::currentGradient);
    emit tree()->itemClicked(row, 0);
    if (c.gradient < 0)
    {
      // Nothing was sent, so the checks below would read past the end of the list.
      EXPECT_EQ(sent.size(), 0) << c.tag;
      continue;
    }
    ASSERT_EQ(sent.size(), 3) << c.tag;
    EXPECT_EQ(sent[2][0].toInt(), 2) << c.tag;
    EXPECT_EQ(sent[2][1].toInt(), c.gradient) << c.tag;
  }
}

TEST_F(DwiTab, MovingTheCurrentRowSendsItsGradientAndEmptyingTheTreeSendsNothing)
{
  show(dwiWith(8, dwiKeys(8)));
  QSignalSpy sent(panel, &IntensityMotionCheckPanel::currentGradient);
  // Row 4 holds gradient 3, because the b-value takes row 0.
  tree()->setCurrentItem(tree()->topLevelItem(4));
  ASSERT_EQ(sent.size(), 3);
  EXPECT_EQ(sent[0][1].toInt(), 3);
  tree()->setCurrentItem(tree()->topLevelItem(0)); // the b-value row
  // The count is still that of the move before, so the b-value row added nothing.
  EXPECT_EQ(sent.size(), 3);

  // A gradient row has to be current before the second show: emptying the tree can then move the
  // current row, which must not reach the views. Clearing the spy leaves only what the refill
  // sends.
  tree()->setCurrentItem(tree()->topLevelItem(5));
  sent.clear();
  show(dwiWith(8, dwiKeys(8)));
  EXPECT_EQ(sent.size(), 0);
}

TEST_F(DwiTab, EveryOpenClearsTheFieldsAndADwiWithoutAFrameShowsTheIdentity)
{
  const Frame frame = {{0.0, -1.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 2.0}};
  Keys keys = dwiKeys(8);
  keys.emplace_back("NRRD_space", "right-anterior-superior");
  show(dwiWith(8, keys, frame));
  EXPECT_EQ(panel->lineEdit_MeasurementFrame12->text(), "-1.000000");
  EXPECT_EQ(panel->comboBox_Space->currentIndex(), 5);

  // This header has neither a frame nor a space, so an old value in these fields could only come
  // from the first DWI.
  show(dwiWith(8, dwiKeys(8)));
  const char* identity[3][3] = {{"1.000000", "0.000000", "0.000000"},
                                {"0.000000", "1.000000", "0.000000"},
                                {"0.000000", "0.000000", "1.000000"}};
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c)
    {
      // The fields are found by object name, r = 1 and c = 2 giving lineEdit_MeasurementFrame12. A
      // misspelt name yields null, hence the assertion before the text is read.
      const auto* field =
          panel->findChild<QLineEdit*>(QString("lineEdit_MeasurementFrame%1%2").arg(r).arg(c));
      ASSERT_TRUE(field);
      EXPECT_EQ(field->text(), identity[r - 1][c - 1]) << r << c;
    }
  // The image's own axes, with or without a frame.
  EXPECT_EQ(panel->lineEdit_SpaceDir12->text(), "1.000000");
  EXPECT_EQ(panel->comboBox_Space->currentIndex(), -1);
  EXPECT_EQ(panel->comboBox_Space->currentText(), "");
}

struct SpaceCase
{
  const char* space; // null: no key
  int item;
};

TEST_F(DwiTab, TheSpaceSelectsTheItemOfExactlyItsText)
{
  // One panel runs through all cases. The first text that matches no item follows one that
  // selected item 0, so it also shows that an old selection is dropped.
  const SpaceCase cases[] = {{"left-posterior-superior", 3},
                             {"right-anterior-superior", 5},
                             {"left-anterior-inferior", 0},
                             {"Left-Posterior-Superior", -1},
                             {"scanner-xyz", -1},
                             {nullptr, -1}};
  for (const SpaceCase& c : cases)
  {
    Keys keys = dwiKeys(8);
    if (c.space)
      keys.emplace_back("NRRD_space", c.space);
    show(dwiWith(8, keys));
    EXPECT_EQ(panel->comboBox_Space->currentIndex(), c.item) << (c.space ? c.space : "none");
  }
}

TEST_F(DwiTab, TooFewGradientsFillTheTreeButFailTheReading)
{
  // Six volumes and six gradients agree with each other, so the minimum of seven is the only rule
  // broken.
  const std::string printed = printedBy([&] { show(dwiWith(6, dwiKeys(6))); });
  EXPECT_THAT(printed, HasSubstr("Gradient Images Less than 7"));
  EXPECT_EQ(tree()->topLevelItemCount(), 7);
  EXPECT_FALSE(panel->GetGradientDirections(false));
  // The container is filled although the reading returns false, so callers must go by the return
  // value and not by its size.
  EXPECT_EQ(panel->GetGradientDirectionContainer()->Size(), 6u);
}

TEST_F(DwiTab, AHeaderWithoutABValueKeepsTheStoredValueButShowsNone)
{
  // Stores 700 first, so that the next header, which has no b-value, has an old value to leave in
  // place.
  show(dwiWith(8, dwiKeys(8, "700")));
  EXPECT_EQ(panel->GetB0(), 700.0);
  const std::string printed = printedBy([&] { show(dwiWith(8, dwiKeys(8, nullptr))); });
  EXPECT_THAT(printed, HasSubstr("BValue not specified in header file"));
  EXPECT_FALSE(panel->GetGradientDirections(false));
  EXPECT_EQ(panel->GetB0(), 700.0);
  EXPECT_EQ(tag(0), "DWMRI_b-value");
  // The row stays with an empty value, which keeps gradient n in row n + 1. GetB0 alone cannot
  // tell that the key was missing.
  EXPECT_EQ(value(0), "");
  EXPECT_EQ(tree()->topLevelItemCount(), 9);
}

struct BValueCase
{
  const char* text;
  double value;
};

TEST_F(DwiTab, TheBValueIsTheNumberTheTextStartsWith)
{
  // Blanks in front are skipped and reading stops at the first character that does not fit, so
  // "1000 s/mm2" gives 1000. A text without a number sets 0, unlike a missing key; "none" follows
  // 2000, so that 0 cannot be left over.
  const BValueCase cases[] = {
      {"1000", 1000.0}, {"  850.5", 850.5}, {"1000 s/mm2", 1000.0}, {"2e3", 2000.0}, {"none", 0.0}};
  for (const BValueCase& c : cases)
  {
    show(dwiWith(8, dwiKeys(8, c.text)));
    EXPECT_EQ(panel->GetB0(), c.value) << c.text;
  }
}

TEST_F(DwiTab, AGradientCountUnlikeTheVolumesIsReportedAndTheTabFilledAllTheSame)
{
  // Nine volumes but only eight gradient keys.
  const std::string printed = printedBy([&] { show(dwiWith(9, dwiKeys(8))); });
  EXPECT_THAT(printed,
              HasSubstr("Bad DWI: mismatch between gradient image # and gradient vector #"));
  // The rows follow the gradient keys, 1 + 8, and not the nine volumes, which would give ten.
  EXPECT_EQ(tree()->topLevelItemCount(), 9);
  EXPECT_EQ(panel->lineEdit_SizeX->text(), "5");
}

TEST_F(DwiTab, GradientsAreReadWithTheirMissingNumbersAsZero)
{
  Keys keys = dwiKeys(8);
  // Entry 0 is the b-value, so entry 2 is gradient 1 and appears in row 2. Only 0.5 can be read;
  // the other two numbers become 0.
  keys[2].second = "0.5 abc";
  show(dwiWith(8, keys));
  EXPECT_EQ(value(2), "  0.500000   0.000000   0.000000");
  EXPECT_EQ(tree()->topLevelItemCount(), 9);
}

TEST_F(DwiTab, WithoutADwiTheReadingSaysSoAndAnUnreadableFileLeavesTheImage)
{
  // Nothing has been shown yet, so the panel has neither a DWI nor a file name to load one from.
  std::string printed = printedBy([&] { EXPECT_FALSE(panel->GetGradientDirections(false)); });
  EXPECT_THAT(printed, HasSubstr("Dwi file name not set"));
  EXPECT_THAT(printed, HasSubstr("DWI load error, no Gradient Direction Loaded"));

  QTemporaryDir scratch;
  // The scratch folder is new and empty, so this file cannot exist. The failed load must leave the
  // panel without an image.
  panel->SetFileName(scratch.filePath("missing.nhdr"));
  printed = printedBy([&] { EXPECT_FALSE(panel->LoadDwiImage()); });
  EXPECT_THAT(printed, HasSubstr("Loading in IntensityMotionCheckPanel:"));
  EXPECT_FALSE(panel->IsDwiLoaded());
  EXPECT_FALSE(panel->GetDwiOriginalImage());
}

TEST_F(DwiTab, TheFallbackReaderLoadsTheFileNamedAndTellsItsSize)
{
  QTemporaryDir scratch;
  const QString path = scratch.filePath("phantom.nrrd");
  zentrel::testing::DwiParameters parameters;
  // A size unlike that of dwiWith, so the printed dimensions can only come from this file.
  parameters.size = {12, 10, 4};
  zentrel::testing::writeDwi(zentrel::testing::makeDwi(parameters), path.toStdString());

  // Only the name is set. With no DWI in the panel, GetGradientDirections loads the file itself
  // before it reads the gradients.
  panel->SetFileName(path);
  const std::string printed = printedBy([&] { EXPECT_TRUE(panel->GetGradientDirections()); });
  EXPECT_THAT(printed, HasSubstr("Done \n"));
  EXPECT_THAT(printed, HasSubstr("Image Dimension3: 12 10 4\n"));
  EXPECT_THAT(printed, HasSubstr("Pixel Vector Length: 33\n"));
  EXPECT_THAT(printed, HasSubstr("b Value: 1000\n"));
  EXPECT_THAT(printed, HasSubstr("DWI image gradient count: 33\n"));
  EXPECT_TRUE(panel->IsDwiLoaded());
  EXPECT_EQ(panel->GetGradientDirectionContainer()->Size(), 33u);
  // The tab is filled only when the main window hands the DWI over.
  EXPECT_EQ(tree()->topLevelItemCount(), 0);
}
} // namespace
