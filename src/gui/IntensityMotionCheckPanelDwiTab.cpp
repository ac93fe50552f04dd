// The QC panel's DWI tab: the header of the DWI the panel holds, its
// gradient rows, and the choice of a gradient for the views.

#include "DwiFile.h"
#include "IntensityMotionCheckPanel.h"

#include <QLineEdit>
#include <QTreeWidgetItem>

#include <itkMetaDataObject.h>

#include <clocale>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>

namespace
{
// The C library's strtod() in the C locale, whatever locale the desktop runs
// in: leading blanks skipped, the longest numeric prefix, 0 without one.
double readNumberPrefix(const std::string& text)
{
  // Created on the first call and reused by later ones. In the C locale the decimal sign is a
  // point, so "1000.5" does not stop at 1000 on a desktop that writes a comma.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return strtod_l(text.c_str(), nullptr, cLocale);
}

// Three blank-separated numbers; those missing or unreadable read as 0.
CIntensityMotionCheck::GradientDirectionType readDirection(const std::string& text)
{
  std::istringstream numbers(text);
  // Keeps the point as decimal sign whatever the global C++ locale is.
  numbers.imbue(std::locale::classic());
  CIntensityMotionCheck::GradientDirectionType direction(0.0, 0.0, 0.0);
  // The first failure stops the reading, so "0.5 x 0.7" gives (0.5, 0, 0): the 0.7 behind the
  // unreadable part is not reached.
  numbers >> direction[0] >> direction[1] >> direction[2];
  return direction;
}

// The number formed by the last four characters of a row's tag: leading
// blanks skipped, up to the first character that is no digit; 0 without one.
int gradientNumberOfTag(const std::string& tag)
{
  // "DWMRI_gradient_0012" leaves "0012" and gives 12. A tag of four characters or fewer is used
  // whole.
  const std::string last = tag.size() > 4 ? tag.substr(tag.size() - 4) : tag;
  // With nothing but blanks the position is npos, which is beyond the size, so the loop does not
  // run and the result is 0.
  std::size_t at = last.find_first_not_of(' ');
  int number = 0;
  for (; at < last.size() && last[at] >= '0' && last[at] <= '9'; ++at)
    number = number * 10 + (last[at] - '0');
  return number;
}

// QString::number() ignores the desktop's locale, so 1.5 shows as "1.500000" everywhere.
QString fixed6(double value)
{
  return QString::number(value, 'f', 6);
}
} // namespace

// Drops the results of the previous DWI, empties the tab and then fills it from the image held
// now. The clearing stands before the test for an image, so a panel without a DWI ends with an
// empty tab and not with old values.
void IntensityMotionCheckPanel::UpdatePanelDWI()
{
  // Has to be asked before Clear(), which would make the answer false every time.
  const bool hadResult = !qcResult.GetIntensityMotionCheckResult().empty();
  qcResult.Clear();
  resultSource = ResultSource::None;
  resultFileRows.clear();
  resultFileName.clear();
  // The glyphs of the gradients kept belong to the DWI on screen.
  if (hadResult)
    emit UpdateOutputDWIDiffusionVectorActors();
  treeWidget_Results->clear();
  pushButton_DefaultQCResult->setEnabled(true);
  treeWidget_DiffusionInformation->clear();
  pushButton_DefaultProtocol->setEnabled(true);
  // Nothing of the previous DWI may stay in the tab.
  ClearDwiFields();
  if (!m_DwiOriginalImage)
    return;

  FillDwiGeometry();
  // The return value is not needed: the directions are collected before the checks for a b-value
  // and for seven gradients, so a DWI that fails those still gets its rows.
  GetGradientDirections(false);
  FillDiffusionTree();
  SizeColumnsToContents(treeWidget_DiffusionInformation);
  // Only logged here, so the header can still be looked at; the Default button is what refuses
  // such a DWI.
  if (GradientDirectionContainer->Size() != m_DwiOriginalImage->GetVectorLength())
    std::cout << "Bad DWI: mismatch between gradient image # and gradient vector #" << std::endl;
  FillMeasurementFrame();
  SelectSpace();
}

// Finds the fields by type on the first tab page, at any depth, so a line edit added to that page
// is cleared as well. Index -1 leaves the space box without a selection.
void IntensityMotionCheckPanel::ClearDwiFields()
{
  for (QLineEdit* field : tabWidgetm->widget(0)->findChildren<QLineEdit*>())
    field->clear();
  comboBox_Space->setCurrentIndex(-1);
}

// Needs an image; UpdatePanelDWI has tested for one before the call.
void IntensityMotionCheckPanel::FillDwiGeometry()
{
  const DwiImageType* image = m_DwiOriginalImage;
  const auto size = image->GetLargestPossibleRegion().GetSize();
  QLineEdit* const sizes[3] = {lineEdit_SizeX, lineEdit_SizeY, lineEdit_SizeZ};
  QLineEdit* const origins[3] = {lineEdit_OriginX, lineEdit_OriginY, lineEdit_OriginZ};
  QLineEdit* const spacings[3] = {lineEdit_SpacingX, lineEdit_SpacingY, lineEdit_SpacingZ};
  for (unsigned axis = 0; axis < 3; ++axis)
  {
    sizes[axis]->setText(QString::number(size[axis]));
    origins[axis]->setText(fixed6(image->GetOrigin()[axis]));
    spacings[axis]->setText(fixed6(image->GetSpacing()[axis]));
  }
}

// Shows what GetGradientDirections() left in b0, readb0 and the container, so that call has to
// come first. The rows are created with the tree as parent, which owns them and deletes them on
// clear().
void IntensityMotionCheckPanel::FillDiffusionTree()
{
  auto* bValueRow = new QTreeWidgetItem(treeWidget_DiffusionInformation);
  bValueRow->setText(0, tr("DWMRI_b-value"));
  // Without a b-value key the row shows none, not the previous DWI's.
  if (readb0)
    bValueRow->setText(1, QString::number(b0, 'f', 0));
  for (unsigned i = 0; i < GradientDirectionContainer->Size(); ++i)
  {
    const auto& direction = GradientDirectionContainer->ElementAt(i);
    auto* row = new QTreeWidgetItem(treeWidget_DiffusionInformation);
    // Rows are numbered by position in the container, not by the number in the header's key. The
    // four padded digits are what gradientNumberOfTag() reads back: position 7 becomes
    // "DWMRI_gradient_0007" and returns as 7.
    row->setText(0, QStringLiteral("DWMRI_gradient_%1").arg(i, 4, 10, QLatin1Char('0')));
    // Each number is padded on the left to ten characters, so 0.5 takes two blanks before
    // "0.500000".
    row->setText(1, QStringLiteral("%1 %2 %3")
                        .arg(direction[0], 10, 'f', 6)
                        .arg(direction[1], 10, 'f', 6)
                        .arg(direction[2], 10, 'f', 6));
  }
}

// The image's axis directions and the measurement frame; a header without a
// frame shows the identity, which is what the pipeline takes for it.
void IntensityMotionCheckPanel::FillMeasurementFrame()
{
  QLineEdit* const directions[3][3] = {
      {lineEdit_SpaceDir11, lineEdit_SpaceDir12, lineEdit_SpaceDir13},
      {lineEdit_SpaceDir21, lineEdit_SpaceDir22, lineEdit_SpaceDir23},
      {lineEdit_SpaceDir31, lineEdit_SpaceDir32, lineEdit_SpaceDir33}};
  QLineEdit* const frames[3][3] = {
      {lineEdit_MeasurementFrame11, lineEdit_MeasurementFrame12, lineEdit_MeasurementFrame13},
      {lineEdit_MeasurementFrame21, lineEdit_MeasurementFrame22, lineEdit_MeasurementFrame23},
      {lineEdit_MeasurementFrame31, lineEdit_MeasurementFrame32, lineEdit_MeasurementFrame33}};
  const auto& direction = m_DwiOriginalImage->GetDirection();
  const Matrix3d frame = DwiFile::MeasurementFrame(m_DwiOriginalImage);
  for (unsigned row = 0; row < 3; ++row)
    for (unsigned column = 0; column < 3; ++column)
    {
      // In ITK the columns of the direction matrix are the axis directions, so a row of fields
      // shows one component of all three axes.
      directions[row][column]->setText(fixed6(direction(row, column)));
      frames[row][column]->setText(fixed6(frame(row, column)));
    }
}

void IntensityMotionCheckPanel::SelectSpace()
{
  std::string space;
  itk::ExposeMetaData<std::string>(m_DwiOriginalImage->GetMetaDataDictionary(), "NRRD_space",
                                   space);
  // findText() returns -1 when no entry matches, and the box then shows no selection.
  comboBox_Space->setCurrentIndex(comboBox_Space->findText(
      QString::fromStdString(space), Qt::MatchExactly | Qt::MatchCaseSensitive));
}

bool IntensityMotionCheckPanel::GetGradientDirections()
{
  return GetGradientDirections(true);
}

// Rebuilds the container, b0 and readb0 from the header on each call, loading the DWI first if
// needed. It returns true only with a b-value and at least seven directions. bDisplay affects the
// log alone.
bool IntensityMotionCheckPanel::GetGradientDirections(bool bDisplay)
{
  if (!bDwiLoaded)
    LoadDwiImage();
  if (!bDwiLoaded || !m_DwiOriginalImage)
  {
    std::cout << "DWI load error, no Gradient Direction Loaded" << std::endl;
    bGetGradientDirections = false;
    return false;
  }

  // Emptied first, because the entries are appended and a second call would otherwise double them.
  GradientDirectionContainer->Initialize();
  readb0 = false;
  const itk::MetaDataDictionary header = m_DwiOriginalImage->GetMetaDataDictionary();
  std::string text;
  for (const std::string& key : header.GetKeys())
  {
    // Entries that are not strings, such as the measurement frame's vectors, are passed over.
    if (!itk::ExposeMetaData<std::string>(header, key, text))
      continue;
    if (key.find("DWMRI_gradient") != std::string::npos)
    {
      // The current size serves as the next id, so ids run from 0 without gaps. The keys come in
      // sorted order, and zero-padded numbers therefore keep their sequence: 0002 before 0010.
      GradientDirectionContainer->InsertElement(GradientDirectionContainer->Size(),
                                                readDirection(text));
    }
    else if (key.find("DWMRI_b-value") != std::string::npos)
    {
      readb0 = true;
      b0 = readNumberPrefix(text);
    }
  }

  if (!readb0)
  {
    std::cout << "BValue not specified in header file" << std::endl;
    return false;
  }
  // Baselines count too, as each gradient key adds one entry: one baseline and six directions are
  // just enough.
  if (GradientDirectionContainer->Size() < 7)
  {
    std::cout << "Gradient Images Less than 7" << std::endl;
    bGetGradientDirections = false;
    return false;
  }
  if (bDisplay)
  {
    std::cout << "b Value: " << b0 << std::endl;
    std::cout << "DWI image gradient count: " << m_DwiOriginalImage->GetVectorLength() << std::endl;
  }
  bGetGradientDirections = true;
  return true;
}

// Reads into a local pointer and replaces the panel's image only on success. After a failure the
// old image is still held but bDwiLoaded is false, so callers have to test the flag as well as the
// pointer.
bool IntensityMotionCheckPanel::LoadDwiImage()
{
  if (DwiFileName.empty())
  {
    std::cout << "Dwi file name not set" << std::endl;
    bDwiLoaded = false;
    return false;
  }
  std::cout << "Loading in IntensityMotionCheckPanel:" << DwiFileName << " ... " << std::flush;
  DwiImagePointer image = DwiFile::ReadDwiFile(DwiFileName);
  if (!image)
  {
    bDwiLoaded = false;
    return false;
  }
  std::cout << "Done " << std::endl;
  m_DwiOriginalImage = image;
  bDwiLoaded = true;
  const auto size = image->GetLargestPossibleRegion().GetSize();
  std::cout << "Image Dimension" << 3 << ": " << size[0] << " " << size[1] << " " << size[2]
            << std::endl;
  std::cout << "Pixel Vector Length: " << image->GetVectorLength() << std::endl;
  return true;
}

void IntensityMotionCheckPanel::Clear_VC_Status()
{
  VC_Status.clear();
  savedVC_Status.clear();
}

// The b-value row has no "gradient" in its tag and sends nothing. For a gradient row the same
// number goes to windows 0, 1 and 2.
void IntensityMotionCheckPanel::EmitGradientOfRow(const QTreeWidgetItem* item)
{
  const std::string tag = item->text(0).toLocal8Bit().toStdString();
  if (tag.find("gradient") == std::string::npos)
    return;
  const int gradient = gradientNumberOfTag(tag);
  for (int window = 0; window < 3; ++window)
    emit currentGradient(window, gradient);
}

// Covers a click on the row that is already current, for which currentItemChanged is not sent. A
// click on another row runs both handlers and sends the same gradient twice.
void IntensityMotionCheckPanel::on_treeWidget_DiffusionInformation_itemClicked(
    QTreeWidgetItem* item, int)
{
  if (item)
    EmitGradientOfRow(item);
}

void IntensityMotionCheckPanel::on_treeWidget_DiffusionInformation_currentItemChanged(
    QTreeWidgetItem* current, QTreeWidgetItem*)
{
  // Null while the tree is emptied.
  if (current)
    EmitGradientOfRow(current);
}
