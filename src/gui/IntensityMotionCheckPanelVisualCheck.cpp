// Visual checking: the volumes of the QC'ed DWI, the user's decision on
// each, and the visually checked DWI.
#include "DialogSeam.h"
#include "IntensityMotionCheckPanel.h"
#include "PipelineOutputs.h"
#include "RunInputs.h"
#include "StagedFile.h"

#include <QFile>
#include <QSignalBlocker>
#include <QTreeWidgetItem>

#include <itkMetaDataObject.h>

#include <algorithm>
#include <iostream>
#include <sstream>

namespace
{
using DwiImageType = IntensityMotionCheckPanel::DwiImageType;
using DwiImagePointer = IntensityMotionCheckPanel::DwiImagePointer;

using DirectionContainer = IntensityMotionCheckPanel::GradientDirectionContainerType;

// The directions of the header's gradient keys, in the dictionary's sorted
// key order (volume order for four-digit numbers).
DirectionContainer::Pointer GradientsOfHeader(const DwiImageType* image, bool print)
{
  // A null image yields an empty container rather than a null pointer, so callers can ask for its
  // size without a test.
  auto directions = DirectionContainer::New();
  if (!image)
    return directions;
  const itk::MetaDataDictionary& header = image->GetMetaDataDictionary();
  for (const std::string& key : header.GetKeys())
  {
    std::string text;
    // The key may hold the text anywhere in its name; a matching key whose value is not a string
    // is skipped, which makes the container shorter than the number of keys.
    if (key.find("DWMRI_gradient") == std::string::npos || !itk::ExposeMetaData(header, key, text))
      continue;
    // Starting from zero, a text with fewer than three numbers leaves zeros in the remaining
    // components.
    DirectionContainer::Element direction(0.0);
    std::istringstream(text) >> direction[0] >> direction[1] >> direction[2];
    if (print)
      std::cout << "gradeints dir: " << direction[0] << " " << direction[1] << " " << direction[2]
                << std::endl;
    directions->push_back(direction);
  }
  return directions;
}

// An unknown status gives an empty string, which shows as a blank cell.
QString StatusWord(int status)
{
  switch (status)
  {
  case VC_INCLUDE:
    return IntensityMotionCheckPanel::tr("Include");
  case VC_EXCLUDE:
    return IntensityMotionCheckPanel::tr("Exclude");
  case VC_NO_CHANGE:
    return IntensityMotionCheckPanel::tr("NoChange");
  default:
    return QString();
  }
}

// Any other value counts as dropped, not just VC_EXCLUDE.
bool IsKeptByEye(int status)
{
  return status == VC_NO_CHANGE || status == VC_INCLUDE;
}

// Relies on the numeric order of the processing codes: those up to QC_EDDY_MOTION_CORRECTED keep
// the gradient, higher ones exclude it. A new code must be placed on the right side of that limit.
bool IsKeptByPipeline(int processing)
{
  return processing <= QC_EDDY_MOTION_CORRECTED;
}

QTreeWidgetItem* AddRow(QTreeWidgetItem* parent, const QString& name, const QString& value)
{
  auto* row = new QTreeWidgetItem(parent);
  row->setText(0, name);
  row->setText(1, value);
  return row;
}

// Pads with zeros, so 7 becomes "0007"; a number above 9999 keeps its full length and no longer
// sorts in volume order.
QString FourDigits(std::size_t number)
{
  return QStringLiteral("%1").arg(static_cast<qulonglong>(number), 4, 10, QLatin1Char('0'));
}

// The folder stays as it is: only the file name loses its extension and
// every "_QCed".
QString VisualCheckingFileName(const QString& dwiPath)
{
  // "/data/v1.2/scan_QCed.nhdr" becomes "/data/v1.2/scan_VC.nrrd". The dot is searched for in the
  // name alone, so one in a folder cuts nothing. Without a slash the index is -1, the whole path
  // is the name and the folder part is empty.
  const int separator = dwiPath.lastIndexOf(QLatin1Char('/'));
  QString name = dwiPath.mid(separator + 1);
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot >= 0)
    name.truncate(dot);
  name.remove(QStringLiteral("_QCed"));
  return dwiPath.left(separator + 1) + name + QStringLiteral("_VC.nrrd");
}

std::string GradientText(const vnl_vector_fixed<double, 3>& direction)
{
  return QString::asprintf("%9.6f    %9.6f    %9.6f", direction[0], direction[1], direction[2])
      .toStdString();
}

// A key that is absent, or holds a type other than T, leaves the target dictionary as it was.
template <typename T>
void CopyKey(const itk::MetaDataDictionary& from, itk::MetaDataDictionary& to,
             const std::string& key)
{
  T value;
  if (itk::ExposeMetaData(from, key, value))
    itk::EncapsulateMetaData(to, key, value);
}

// A DWI of the kept volumes of source, in ascending order, with the
// measurement frame, modality and b-value of source and the kept volumes'
// directions renumbered from 0.
DwiImagePointer KeptVolumes(const DwiImageType* source, const std::vector<bool>& kept,
                            const DirectionContainer* dirs)
{
  // The caller must supply one flag per volume in kept and a direction for each kept volume in
  // dirs; neither is checked here.
  const unsigned n = source->GetVectorLength();
  const auto k = static_cast<unsigned>(std::count(kept.begin(), kept.end(), true));
  auto image = DwiImageType::New();
  image->CopyInformation(source);
  image->SetRegions(source->GetLargestPossibleRegion());
  // The length is set after CopyInformation, which takes over the component count of source, and
  // before Allocate, which sizes the buffer by it.
  image->SetVectorLength(k);
  image->Allocate();

  const std::size_t voxels = source->GetLargestPossibleRegion().GetNumberOfPixels();
  const unsigned short* in = source->GetBufferPointer();
  unsigned short* out = image->GetBufferPointer();
  // The values of one voxel lie side by side, so in moves on by n per voxel while out moves only
  // for kept volumes. With n = 4 and volumes 0, 2 and 3 kept, each voxel copies in[0], in[2] and
  // in[3], filling exactly k = 3 values.
  for (std::size_t v = 0; v < voxels; ++v, in += n)
    for (unsigned i = 0; i < n; ++i)
      if (kept[i])
        *out++ = in[i];

  const itk::MetaDataDictionary& header = source->GetMetaDataDictionary();
  itk::MetaDataDictionary dictionary;
  CopyKey<std::vector<std::vector<double>>>(header, dictionary, "NRRD_measurement frame");
  CopyKey<std::string>(header, dictionary, "modality");
  CopyKey<std::string>(header, dictionary, "DWMRI_b-value");
  // The key number and the volume number run apart: if volumes 0, 2 and 3 are kept, the keys 0000,
  // 0001 and 0002 carry the directions of 0, 2 and 3.
  unsigned next = 0;
  for (unsigned i = 0; i < n; ++i)
    if (kept[i])
      itk::EncapsulateMetaData<std::string>(dictionary,
                                            "DWMRI_gradient_" + FourDigits(next++).toStdString(),
                                            GradientText(dirs->ElementAt(i)));
  image->SetMetaDataDictionary(dictionary);
  return image;
}
} // namespace

// Gives the record indices behind one volume of the QC'ed DWI. An entry out of range gives an
// empty list and indices outside the records are dropped, so callers can index the records without
// further tests.
std::vector<int> IntensityMotionCheckPanel::RecordsOfEntry(std::size_t entry) const
{
  std::vector<int> records;
  if (entry >= t_Original_ForcedConformance_Mapping.size())
    return records;
  // The cast is there because the getter is not const; nothing but the size is read.
  const auto count =
      static_cast<int>(const_cast<QCResult&>(qcResult).GetIntensityMotionCheckResult().size());
  for (int original : t_Original_ForcedConformance_Mapping[entry].index_original)
    if (original >= 0 && original < count)
      records.push_back(original);
  return records;
}

void IntensityMotionCheckPanel::Set_Original_ForcedConformance_Mapping()
{
  // Rebuilds the mapping from the records' QCIndex, one entry per output volume. Records with
  // QCIndex 0, 0, 1 and -1 give entry 0 the originals 0 and 1 and entry 1 the original 2; the last
  // record belongs to no volume. With no QC'ed DWI the mapping stays empty.
  t_Original_ForcedConformance_Mapping.clear();
  if (!m_DwiOutputImage)
    return;
  const auto& records = qcResult.GetIntensityMotionCheckResult();
  const int volumes = static_cast<int>(m_DwiOutputImage->GetVectorLength());
  for (int i = 0; i < volumes; ++i)
  {
    m_Original_ForcedConformance_Mapping entry;
    entry.index_ForcedConformance = i;
    for (std::size_t j = 0; j < records.size(); ++j)
      if (records[j].QCIndex == i)
        entry.index_original.push_back(static_cast<int>(j));
    t_Original_ForcedConformance_Mapping.push_back(std::move(entry));
  }
}

void IntensityMotionCheckPanel::Set_VCStatus()
{
  Clear_VC_Status();
  // A run that stopped early handed over no QC'ed DWI: nothing to check.
  if (!m_DwiOutputImage)
    return;
  // This mapping comes from the worker's driver, not from the panel's own
  // t_Original_ForcedConformance_Mapping.
  const auto mapping =
      myIntensityThread.GetIntensityMotionCheck()->get_Original_ForcedConformance_Mapping();
  const auto& records = qcResult.GetIntensityMotionCheckResult();
  for (std::size_t p = 0; p < mapping.size(); ++p)
  {
    const std::vector<int>& originals = mapping[p].index_original;
    VC_STATUS status;
    status.index = static_cast<int>(p);
    if (!originals.empty())
    {
      // Entry 0 can stand for several merged baselines and takes the status of the last one:
      // originals 0, 5 and 9 read record 9. The result tree also ends up showing the last one, so
      // the two agree.
      const int original = p == 0 ? originals.back() : originals.front();
      if (original >= 0 && static_cast<std::size_t>(original) < records.size())
        status.VC_status = records[original].VisualChecking;
    }
    // An entry without a usable original is still added, because later code matches statuses to
    // volumes by position and compares their counts.
    VC_Status.push_back(status);
  }
  // The statuses just read are the starting point, so nothing counts as unsaved until the user
  // decides something.
  MarkVisualCheckingSaved();
}

void IntensityMotionCheckPanel::MarkVisualCheckingSaved()
{
  savedVC_Status = VC_Status;
}

// Compares values, not edits: a decision changed and then changed back leaves nothing to save.
bool IntensityMotionCheckPanel::HasUnsavedVisualChecking() const
{
  if (VC_Status.size() != savedVC_Status.size())
    return true;
  for (std::size_t i = 0; i < VC_Status.size(); ++i)
    if (VC_Status[i].VC_status != savedVC_Status[i].VC_status)
      return true;
  return false;
}

void IntensityMotionCheckPanel::QCedResultUpdate()
{
  std::cout << "Signal QCedResultUpdate" << std::endl;
  // The rows below are the program's, no edits of the user.
  QSignalBlocker programRows(treeWidget_Results);
  treeWidget_Results->clear();
  auto* dwiCheck = new QTreeWidgetItem(treeWidget_Results);
  dwiCheck->setText(0, tr("DWI Check"));

  // Kept in a member because VisualCheckingDwi later takes the directions of the kept volumes from
  // it.
  GradientDirectionContainer_ConformanceImg = GradientsOfHeader(m_DwiOutputImage, true);

  const auto& records = qcResult.GetIntensityMotionCheckResult();
  const auto& directions = *GradientDirectionContainer_ConformanceImg;
  for (std::size_t i = 0; i < t_Original_ForcedConformance_Mapping.size(); ++i)
  {
    auto* gradient = AddRow(dwiCheck, QStringLiteral("gradient_") + FourDigits(i), QString());
    QString direction;
    // A volume without a gradient key of its own still gets its rows, with the direction left
    // blank.
    if (i < directions.size())
      direction = QStringLiteral("%1 %2 %3")
                      .arg(directions[i][0], 0, 'f', 6)
                      .arg(directions[i][1], 0, 'f', 6)
                      .arg(directions[i][2], 0, 'f', 6);
    // The order of these rows matters: SetVisualCheckingStatus finds the visual check as child 1
    // of the gradient and the status as child 0 of that.
    AddRow(gradient, tr("Dir"), direction);
    auto* check = AddRow(gradient, tr("Visual Check"), QString());
    auto* status = AddRow(check, QStringLiteral("VC_Status_") + FourDigits(i), QString());

    const std::vector<int>& originals = t_Original_ForcedConformance_Mapping[i].index_original;
    // The first volume lists every original merged into it, the others at most their first one.
    const std::size_t shown =
        i == 0 ? originals.size() : std::min<std::size_t>(1, originals.size());
    for (std::size_t o = 0; o < shown; ++o)
    {
      const int original = originals[o];
      // Written once per original shown, so for a merged baseline the last valid record decides
      // the word.
      if (original >= 0 && static_cast<std::size_t>(original) < records.size())
        status->setText(1, StatusWord(records[original].VisualChecking));
      AddRow(gradient, tr("Original_Index"), QString::number(original));
    }
  }
  AddResultSummary();
  SizeColumnsToContents(treeWidget_Results);
}

void IntensityMotionCheckPanel::SetVisualCheckingStatus(int index, int status)
{
  // The records belong to the worker during a run.
  if (IsRunning() || index < 0)
    return;
  const std::vector<int> originals = RecordsOfEntry(static_cast<std::size_t>(index));
  // A volume with no record behind it cannot carry a decision, and the front element read next
  // needs a list that is not empty.
  if (originals.empty())
    return;
  auto& records = qcResult.GetIntensityMotionCheckResult();
  // The pipeline's verdict on the first original stands for the whole entry in the tests at the
  // end.
  const int processing = records[originals.front()].processing;

  for (VC_STATUS& entry : VC_Status)
    if (entry.index == index)
      entry.VC_status = status;

  QString gradientText;
  const bool known = status == VC_INCLUDE || status == VC_EXCLUDE || status == VC_NO_CHANGE;
  if (status == VC_INCLUDE)
    gradientText = tr("INCLUDE_MANUALLY");
  else if (status == VC_EXCLUDE)
    gradientText = tr("EXCLUDE_MANUALLY");
  if (known)
  {
    // A merged baseline's decision holds for every baseline it stands for.
    for (int original : originals)
      records[original].VisualChecking = status;
    // The decision's texts are the program's, no edits of the user.
    const QSignalBlocker programRows(treeWidget_Results);
    // Row and entry share an index because QCedResultUpdate adds one row per entry in order. The
    // tree may be empty or shorter, in which case the records still take the decision and no row
    // is touched.
    QTreeWidgetItem* dwiCheck = treeWidget_Results->topLevelItem(0);
    QTreeWidgetItem* gradient = dwiCheck ? dwiCheck->child(index) : nullptr;
    if (gradient)
    {
      gradient->setText(1, gradientText);
      QTreeWidgetItem* check = gradient->child(1);
      if (check && check->child(0))
        check->child(0)->setText(1, StatusWord(status));
    }
  }

  // Both tests compare the decision's number with the same limit as the processing codes. The save
  // button is switched on when a decision overturns the pipeline's verdict; a decision that agrees
  // leaves the button as it is.
  const bool excludesKept = status > QC_EDDY_MOTION_CORRECTED && IsKeptByPipeline(processing);
  const bool includesExcluded =
      status >= 0 && status <= QC_EDDY_MOTION_CORRECTED && !IsKeptByPipeline(processing);
  if (excludesKept || includesExcluded)
    pushButton_SaveVisualChecking->setEnabled(true);
}

void IntensityMotionCheckPanel::on_pushButton_SaveVisualChecking_clicked()
{
  std::cout << "VC_Status.size(): " << VC_Status.size() << std::endl;
  for (const VC_STATUS& entry : VC_Status)
    std::cout << "index:" << entry.index << " "
              << " VC_Status: " << entry.VC_status << std::endl;
  SaveVisualCheckingResult();
}

bool IntensityMotionCheckPanel::SaveVisualCheckingResult()
{
  // The records and the QC'ed DWI belong to the worker during a run.
  if (IsRunning())
  {
    emit status(tr("The visual check cannot be saved while a QC run is in progress."));
    return false;
  }
  // Every answer comes before any file is written: a cancel writes nothing.
  const QString fileName = DialogSeam::current().getSaveFileName(
      this, tr("Save Visual Checking DWI File As"), VisualCheckingFileName(DwiFilePath),
      tr("nrrd Files (*.nrrd)"), {});
  if (fileName.isEmpty())
  {
    std::cout << "Visual Checking DWI file name NOT set" << std::endl;
    return false;
  }
  std::cout << "Save Visual Checking DWI into file: " << fileName.toStdString() << std::endl;
  // May ask the user about the share of lost gradients, so it too has to come before the first
  // write. Null means refused or declined, and the reason for a refusal has already been shown.
  const DwiImagePointer checked = VisualCheckingDwi();
  if (!checked)
    return false;
  QString why;
  // A result loaded from a file is saved from its own rows, so the decisions must be folded into
  // them before those rows are written.
  if (resultSource == ResultSource::File && !FoldDecisionsIntoResultFileRows(why))
  {
    RefuseVisualCheckingWrite(why + QLatin1Char(' ') + tr("Nothing is saved."));
    return false;
  }

  // Off during the write so that it cannot be started twice, and on again whatever the outcome, so
  // that a failed save can be repeated.
  pushButton_SaveVisualChecking->setEnabled(false);
  const bool saved = WriteResultFileAndDwi(checked, QFile::encodeName(fileName).toStdString());
  pushButton_SaveVisualChecking->setEnabled(true);
  // After a failure the decisions still count as unsaved.
  if (saved)
    MarkVisualCheckingSaved();
  // The tree is rebuilt from the records after a failed save as well.
  QCedResultUpdate();
  emit UpdateOutputDWIDiffusionVectorActors();
  return saved;
}

bool IntensityMotionCheckPanel::WriteResultFileAndDwi(DwiImagePointer checked,
                                                      const std::string& fileName)
{
  // The result file as it was, put back when the DWI cannot be written: the
  // two files are saved together or not at all.
  const QString resultName = QCResultFileName();
  StagedFile previousResult(QFile::encodeName(resultName).toStdString());
  // Nothing has been changed yet, so giving up here costs nothing. A result file that did not
  // exist before needs no copy, only the reservation.
  if (!previousResult.IsReserved() ||
      (previousResult.FinalExisted() && !previousResult.CopyFinal()))
  {
    RefuseVisualCheckingWrite(tr("The QC result file %1 cannot be kept while it is saved: %2. "
                                 "Nothing is saved.")
                                  .arg(resultName, QString::fromStdString(previousResult.Why())));
    return false;
  }
  QString why;
  // Rows loaded from a file go back through WriteResultFileRows, which can give a reason;
  // otherwise ResultUpdate writes the result, and its failure gets the general text below.
  if (resultSource == ResultSource::File ? !WriteResultFileRows(why) : !ResultUpdate())
  {
    if (why.isEmpty())
      why = tr("The QC result file %1 cannot be written.").arg(resultName);
    RefuseVisualCheckingWrite(why + QLatin1Char(' ') + tr("Nothing is saved."));
    return false;
  }
  // The DWI goes last: if it fails, the small result file can be restored from its copy.
  bDwi_VisualCheckLoad = WriteVisualCheckingDwi(checked, fileName);
  if (bDwi_VisualCheckLoad)
  {
    // The same pointer means that no volume was dropped.
    if (checked != m_DwiOutputImage)
      std::cout << "QC dwi Savd" << std::endl;
    return true;
  }
  // Either the copy replaces the newly written result file or, where there was none before, the
  // new file is removed.
  const bool putBack =
      previousResult.FinalExisted() ? previousResult.Commit() : QFile::remove(resultName);
  if (!putBack)
    RefuseVisualCheckingWrite(tr("The QC result file %1 could not be put back as it was: %2")
                                  .arg(resultName, QString::fromStdString(previousResult.Why())));
  // The save has failed even when the result file was put back successfully.
  return false;
}

void IntensityMotionCheckPanel::RefuseVisualCheckingWrite(const QString& why)
{
  std::cerr << "Error: " << why.toStdString() << std::endl;
  emit status(why);
  DialogSeam::current().warning(this, tr("Attention"), why);
}

bool IntensityMotionCheckPanel::WriteVisualCheckingDwi(DwiImagePointer image,
                                                       const std::string& fileName)
{
  // The names of the original DWI, the loaded DWI and the run's output DWI are all registered as
  // inputs before the outputs object is built with them.
  RunInputs inputs;
  inputs.AddDwi(DwiFileName);
  inputs.AddDwi(QFile::encodeName(DwiFilePath).toStdString());
  inputs.AddDwi(myIntensityThread.GetIntensityMotionCheck()->GetOutputDWIFileName());
  Protocol* noProtocol = nullptr;
  PipelineOutputs outputs(noProtocol, DwiFileName, inputs);
  if (outputs.WriteDwi(image, fileName))
    return true;
  const QString text = tr("Error: Cannot write file %1").arg(QFile::decodeName(fileName.c_str()));
  emit status(text);
  DialogSeam::current().warning(this, tr("Attention"), text);
  return false;
}

// Builds the image to save from the user's decisions, without writing anything. It returns
// m_DwiOutputImage itself when every volume is kept, a new image when some are dropped, and null
// when there is nothing to save or the user declines. The refusals come before the question, so
// the user is not asked about a save that cannot happen.
IntensityMotionCheckPanel::DwiImagePointer IntensityMotionCheckPanel::VisualCheckingDwi()
{
  const std::size_t kept = static_cast<std::size_t>(
      std::count_if(VC_Status.begin(), VC_Status.end(),
                    [](const VC_STATUS& entry) { return IsKeptByEye(entry.VC_status); }));
  std::cout << "num_gradeints_left: " << kept << std::endl;

  // Cleared first, so that each early return below leaves no visually checked DWI marked as
  // available.
  bDwi_VisualCheckLoad = false;
  if (!m_DwiOutputImage)
  {
    RefuseVisualCheckingWrite(tr("There is no QC'ed DWI to save."));
    return nullptr;
  }
  const std::size_t volumes = m_DwiOutputImage->GetVectorLength();
  // Statuses are matched to volumes by position, so a differing count would drop the wrong
  // volumes.
  if (VC_Status.size() != volumes)
  {
    RefuseVisualCheckingWrite(
        tr("The visual check holds %1 statuses for the %2 volumes of the QC'ed DWI; nothing is "
           "saved.")
            .arg(VC_Status.size())
            .arg(volumes));
    return nullptr;
  }
  if (kept == 0)
  {
    RefuseVisualCheckingWrite(tr("Every volume is excluded; no DWI is saved."));
    return nullptr;
  }
  // Directions matter only when volumes are dropped and the header is rebuilt; a complete set
  // keeps the existing image with its own header.
  if (kept < volumes && (!GradientDirectionContainer_ConformanceImg ||
                         GradientDirectionContainer_ConformanceImg->size() < volumes))
  {
    RefuseVisualCheckingWrite(
        tr("The QC'ed DWI has no gradient direction for every volume; nothing is saved."));
    return nullptr;
  }

  // The share is taken of all records, so gradients the pipeline excluded count as lost, and
  // merged baselines count as one kept volume. With 65 records and a tolerance of 0.1, 60 kept
  // give a loss of about 0.077 and no question, while 58 give about 0.108 and ask. Without records
  // the division is skipped.
  const std::size_t records = qcResult.GetIntensityMotionCheckResult().size();
  if (bProtocol && records > 0)
  {
    const float left = static_cast<float>(kept) / static_cast<float>(records);
    if (1.0 - left >= protocol.GetBadGradientPercentageTolerance())
    {
      const QMessageBox::StandardButton answer = DialogSeam::current().question(
          this, tr("Attention"),
          tr("Bad gradients number is greater than that in protocol, save anyway?"),
          QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::NoButton);
      // No, Cancel and a closed dialog all end the save.
      if (answer != QMessageBox::Yes)
        return nullptr;
    }
  }

  // The image is shared, not copied, so the caller must not modify it.
  if (kept == volumes)
    return m_DwiOutputImage;
  std::vector<bool> keep;
  for (const VC_STATUS& entry : VC_Status)
    keep.push_back(IsKeptByEye(entry.VC_status));
  return KeptVolumes(m_DwiOutputImage, keep, GradientDirectionContainer_ConformanceImg);
}

// Writes the DWI alone: unlike SaveVisualCheckingResult it leaves the QC result file untouched and
// does not mark the decisions as saved.
bool IntensityMotionCheckPanel::GenerateOutput_VisualCheckingResult2(std::string filename)
{
  const DwiImagePointer checked = VisualCheckingDwi();
  if (!checked)
    return false;
  bDwi_VisualCheckLoad = WriteVisualCheckingDwi(checked, filename);
  if (bDwi_VisualCheckLoad && checked != m_DwiOutputImage)
    std::cout << "QC dwi Savd" << std::endl;
  return bDwi_VisualCheckLoad;
}

bool IntensityMotionCheckPanel::GenerateCheckOutputImage(const std::string& filename)
{
  return GenerateCheckOutputImage(m_DwiOriginalImage, filename);
}

bool IntensityMotionCheckPanel::GenerateCheckOutputImage(DwiImagePointer dwi,
                                                         const std::string& filename)
{
  const auto& records = qcResult.GetIntensityMotionCheckResult();
  // Volumes, directions and records are read with the same index below, so the three counts must
  // agree.
  if (!dwi || dwi->GetVectorLength() != records.size() ||
      GradientDirectionContainer->size() != records.size())
  {
    RefuseVisualCheckingWrite(
        tr("The DWI does not hold one volume per QC result; nothing is saved."));
    return false;
  }
  std::vector<bool> keep;
  // The user's decision overrides the pipeline in both directions: a kept gradient goes only on
  // VC_EXCLUDE, and an excluded one returns only on VC_INCLUDE.
  for (const GradientIntensityMotionCheckResult& record : records)
    keep.push_back(IsKeptByPipeline(record.processing) ? record.VisualChecking != VC_EXCLUDE
                                                       : record.VisualChecking == VC_INCLUDE);
  if (std::find(keep.begin(), keep.end(), true) == keep.end())
  {
    RefuseVisualCheckingWrite(tr("Every volume is excluded; no DWI is saved."));
    return false;
  }
  // The panel's QC'ed DWI is replaced before the write, so it stays replaced even when the file
  // cannot be written.
  m_DwiOutputImage = KeptVolumes(dwi, keep, GradientDirectionContainer);
  return WriteVisualCheckingDwi(m_DwiOutputImage, filename);
}

// Applies the same override rule from the lists of included and excluded indices instead of the
// records' statuses. It changes only the image in memory, and a mismatch or an empty selection
// returns false without a message.
bool IntensityMotionCheckPanel::GenerateOutput_VisualCheckingResult()
{
  const auto& records = qcResult.GetIntensityMotionCheckResult();
  if (!m_DwiOriginalImage || m_DwiOriginalImage->GetVectorLength() != records.size() ||
      GradientDirectionContainer->size() != records.size())
    return false;
  const auto listed = [](const std::vector<int>& list, int j)
  { return std::find(list.begin(), list.end(), j) != list.end(); };
  std::vector<bool> keep;
  for (std::size_t j = 0; j < records.size(); ++j)
  {
    const int original = static_cast<int>(j);
    keep.push_back(IsKeptByPipeline(records[j].processing)
                       ? !listed(index_listVCExcluded, original)
                       : listed(index_listVCIncluded, original));
  }
  if (std::find(keep.begin(), keep.end(), true) == keep.end())
    return false;
  m_DwiOutputImage = KeptVolumes(m_DwiOriginalImage, keep, GradientDirectionContainer);
  return true;
}

bool IntensityMotionCheckPanel::GenerateOutput_VisualCheckingResult(std::string filename)
{
  // The images and the mapping read below belong to the worker's driver, which must not be read
  // during a run.
  if (IsRunning())
    return false;
  const CIntensityMotionCheck* driver = myIntensityThread.GetIntensityMotionCheck();
  const DwiImagePointer working = driver->Getm_DwiForcedConformanceImage();
  const auto mapping = driver->get_Original_ForcedConformance_Mapping();
  // The helper accepts a null image, so the null test can wait for the next condition, where it
  // comes first and guards the size query.
  const auto directions = GradientsOfHeader(working, false);
  if (!working || working->GetVectorLength() != mapping.size() ||
      directions->size() != mapping.size())
  {
    RefuseVisualCheckingWrite(
        tr("The QC'ed DWI does not match its gradient mapping; nothing is saved."));
    return false;
  }
  std::vector<bool> keep;
  // A volume goes as soon as one of its originals is on the excluded list: a merged baseline of 0,
  // 5 and 9 is dropped if 5 is listed. A volume with no originals is kept, and the list of
  // included indices plays no part, since this image is filtered by exclusions alone.
  for (const auto& entry : mapping)
    keep.push_back(std::none_of(entry.index_original.begin(), entry.index_original.end(),
                                [this](int original)
                                {
                                  return std::find(index_listVCExcluded.begin(),
                                                   index_listVCExcluded.end(),
                                                   original) != index_listVCExcluded.end();
                                }));
  if (std::find(keep.begin(), keep.end(), true) == keep.end())
  {
    RefuseVisualCheckingWrite(tr("Every volume is excluded; no DWI is saved."));
    return false;
  }
  // The directions come from the working image's own header, so they match its volumes rather than
  // those of the original DWI.
  m_DwiOutputImage = KeptVolumes(working, keep, directions);
  return WriteVisualCheckingDwi(m_DwiOutputImage, filename);
}
