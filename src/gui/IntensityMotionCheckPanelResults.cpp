/*
 * Shows the QC result as a tree, writes that tree as the QC-result file and loads such files back.
 * ResultUpdate is the centre: it builds the rows from qcResult and the protocol, keeps a copy in
 * resultFileRows, signals the views and writes the file, leaving early where the image or
 * diffusion check stopped the run. A default result fills qcResult itself and then takes the same
 * path. Loading goes the other way, from the file into tree and qcResult, and can pass the stored
 * decisions on to visual checking. Later decisions are folded into the kept copy, so that copy
 * must follow each change of result.
 */
#include "DialogSeam.h"
#include "IntensityMotionCheckPanel.h"
#include "QCResultFormat.h"
#include "XmlStreamReader.h"
#include "XmlStreamWriter.h"

#include <QFile>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QStringList>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <iostream>

namespace F = QCResultFormat;

// The result tree: filled from the QC result, written as the QC-result file,
// loaded back from such a file.

namespace
{
// The top row of the result summary under the visual-checking tree.
const QString kResultSummaryRow = QStringLiteral("QC Result");

// Column 0 holds the name, 1 the value and 2 the processing word. Empty texts are not set, so
// those cells stay untouched. The parent owns the new row.
QTreeWidgetItem* addRow(QTreeWidgetItem* parent, const QString& name, const QString& value = {},
                        const QString& processing = {})
{
  auto* row = new QTreeWidgetItem(parent);
  row->setText(0, name);
  if (!value.isEmpty())
    row->setText(1, value);
  if (!processing.isEmpty())
    row->setText(2, processing);
  return row;
}

// Uses the panel's own word for a failure, which is a separate constant from the F::fail that the
// overall verdicts are compared with.
QString informationWord(bool passed)
{
  return passed ? F::pass : F::failPanel;
}

// Only 0, 6 and -1 have a word: any other status leaves the row blank.
QString visualCheckingWord(int status)
{
  // The test keeps F::visualCheckingWord from being asked about a status that has no word.
  if (status == VC_INCLUDE || status == VC_EXCLUDE || status == VC_NO_CHANGE)
    return F::visualCheckingWord(status);
  return QString();
}

// A run stops at the image check only on a size or spacing failure whose
// own quit flag is set; a refused run (255) ends there as well.
bool imageCheckStopped(Protocol& protocol, QCResult& result)
{
  return result.Get_result() == RESULT_NOT_RUN || F::imageCheckStopped(protocol, result);
}

using F::diffusionCheckStopped;
using F::interlaceCheckStopped;
using F::sliceCheckStopped;

// Serves the interlace and the gradient records alike; the type needs only a GradientNum. The
// first match wins, and null means that the check left no record. The pointer goes into the
// vector, so it must not be kept across a change of it.
template <typename Record> const Record* recordOf(const std::vector<Record>& records, int gradient)
{
  const auto found =
      std::find_if(records.begin(), records.end(),
                   [gradient](const Record& r) { return r.GradientNum == gradient; });
  return found == records.end() ? nullptr : &*found;
}

void addMotionRows(QTreeWidgetItem* parent, const QString& prefix, double ax, double ay, double az,
                   double tx, double ty, double tz)
{
  // values and names are paired by position, angles before translations. With the prefix
  // "Interlace" the first row is InterlaceAngleX and the last InterlaceTranslationZ, so a change
  // of order must be made in both arrays.
  const double values[] = {ax, ay, az, tx, ty, tz};
  static const char* const names[] = {"AngleX",       "AngleY",       "AngleZ",
                                      "TranslationX", "TranslationY", "TranslationZ"};
  for (int k = 0; k < 6; ++k)
    addRow(parent, prefix + QLatin1String(names[k]), F::metric(values[k]));
}

// The first row below root, depth first, whose name starts with prefix.
QTreeWidgetItem* rowBelow(QTreeWidgetItem* root, const QString& prefix)
{
  for (int k = 0; k < root->childCount(); ++k)
  {
    QTreeWidgetItem* child = root->child(k);
    // A child is tested before its own children, so an outer row hides a match further down. The
    // root's own name is not tested.
    if (child->text(0).startsWith(prefix))
      return child;
    if (QTreeWidgetItem* found = rowBelow(child, prefix))
      return found;
  }
  return nullptr;
}

// The gradient index in the last four characters of a row's name, or -1.
int gradientOfRow(const QTreeWidgetItem* item)
{
  bool ok = false;
  // A name ending in "0012" gives 12. "SliceWiseCheck" ends in "heck", which is no number, and
  // gives -1; callers use that to pass over rows that stand for no gradient.
  const int index = item->text(0).right(4).toInt(&ok);
  return ok ? index : -1;
}
} // namespace

// ---------------------------------------------------------------------------
// Overall verdicts: the share of the gradients that reached a check and that
// it excluded, decided as the batch run decides it.

namespace
{
using F::ExcludedCounts;
using F::excludedCounts;

// One protocol value, the interlace correlation threshold for gradients, is the limit for all
// three overall checks. Changing it in the interlace section therefore moves the slice-wise and
// gradient-wise verdicts too.
bool passes(Protocol& protocol, int excluded, int examined)
{
  return F::verdict(excluded, examined,
                    protocol.GetInterlaceCheckProtocol().correlationThresholdGradient) == F::pass;
}
} // namespace

void IntensityMotionCheckPanel::f_overallSliceWiseCheck()
{
  const ExcludedCounts c = excludedCounts(qcResult);
  // The slice check is the first of the three, so every gradient counts as examined.
  qcResult.GetOverallQCResult().SWCk = passes(protocol, c.slice, c.total);
}

void IntensityMotionCheckPanel::f_overallInterlaceWiseCheck()
{
  const ExcludedCounts c = excludedCounts(qcResult);
  // Gradients excluded by the slice check did not reach this one and are taken out of the total:
  // with 60 gradients, 4 excluded by slices and 3 here, the share is 3 of 56.
  qcResult.GetOverallQCResult().IWCk = passes(protocol, c.interlace, c.total - c.slice);
}

void IntensityMotionCheckPanel::f_overallGradientWiseCheck()
{
  const ExcludedCounts c = excludedCounts(qcResult);
  // Both earlier exclusions are taken out. In the same example, 60 - 4 - 3 leaves 53 gradients
  // examined.
  qcResult.GetOverallQCResult().GWCk =
      passes(protocol, c.gradient, c.total - c.slice - c.interlace);
}

// ---------------------------------------------------------------------------
// Filling the tree

void IntensityMotionCheckPanel::AddInformationRows(QTreeWidgetItem* parent,
                                                   const QStringList& names,
                                                   const std::vector<bool>& passed)
{
  // names and passed are paired by position and the index is not checked, so passed needs at least
  // as many entries as names.
  for (int k = 0; k < names.size(); ++k)
    addRow(parent, names[k], informationWord(passed[static_cast<std::size_t>(k)]));
}

// Rebuilds the tree from qcResult. Returns true only when the result file was written: a run
// stopped at the image or diffusion check, a file the user chose to keep and a failed write all
// give false.
bool IntensityMotionCheckPanel::ResultUpdate()
{
  bResultTreeEditable = false;
  // The rows below are the program's, no edits of the user.
  QSignalBlocker programRows(treeWidget_Results);
  treeWidget_Results->clear();

  QTreeWidgetItem* root = treeWidget_Results->invisibleRootItem();
  // The order counts: Match_NameDwiQC looks for the DWI name in the first child of the first top
  // row, so this row comes first and "file name" is its first child.
  QTreeWidgetItem* imageRow = addRow(root, QStringLiteral("ImageInformation"));
  QTreeWidgetItem* diffusionRow = addRow(root, QStringLiteral("DiffusionInformation"));
  QTreeWidgetItem* dwiCheck = addRow(root, QStringLiteral("DWI Check"));
  addRow(imageRow, QStringLiteral("file name"), DwiName);
  // The result itself records which DWI it belongs to, besides the row shown.
  qcResult.GetImageInformationCheckResult().info = DwiName;

  const ImageInformationCheckResult& image = qcResult.GetImageInformationCheckResult();
  // A refused run must not pass as "not checked", even with the image check switched off; the
  // second condition sends it on to the stopped branch.
  if (!protocol.GetImageProtocol().bCheck && qcResult.Get_result() != RESULT_NOT_RUN)
    imageRow->setText(1, F::infoNotCheckedPanel);
  else if (imageCheckStopped(protocol, qcResult))
  {
    imageRow->setText(1, F::failPipelineTerminated);
    imageRow->setText(2, QStringLiteral("Finish QC Processing"));
    // The rows are kept for the summary even though the run ended here. The return leaves
    // "DiffusionInformation" and "DWI Check" without children, writes no file and sends no
    // signals.
    KeepResultFileRows();
    SizeColumnsToContents(treeWidget_Results);
    return false;
  }
  else
    AddInformationRows(
        imageRow, {"origin", "size", "space", "spacedirection", "spacing"},
        {image.origin, image.size, image.space, image.spacedirection, image.spacing});

  const DiffusionInformationCheckResult& diffusion = qcResult.GetDiffusionInformationCheckResult();
  // Needs no test for a refused run: that result has already left at the image check.
  if (!protocol.GetDiffusionProtocol().bCheck)
    diffusionRow->setText(1, F::infoNotCheckedPanel);
  else if (diffusionCheckStopped(protocol, qcResult))
  {
    diffusionRow->setText(1, F::failPipelineTerminated);
    diffusionRow->setText(2, QStringLiteral("Finish QC Processing"));
    KeepResultFileRows();
    SizeColumnsToContents(treeWidget_Results);
    return false;
  }
  else
    AddInformationRows(diffusionRow, {"b value", "gradient", "measurementFrame"},
                       {diffusion.b, diffusion.gradient, diffusion.measurementFrame});

  // The batch words, with "NA" where an earlier check stopped the run.
  const F::OverallWords words = F::overallWords(protocol, qcResult, F::Writer::Batch);
  // An empty word means that the run did not get as far as this check.
  const auto shown = [](const QString& word) { return word.isEmpty() ? F::notApplicable : word; };
  // The stored verdict is worked out only where the check has a pass or fail to show. With any
  // other word the flag in qcResult keeps its value.
  if (words.slice == F::pass || words.slice == F::fail)
    f_overallSliceWiseCheck();
  if (words.interlace == F::pass || words.interlace == F::fail)
    f_overallInterlaceWiseCheck();
  if (words.gradient == F::pass || words.gradient == F::fail)
    f_overallGradientWiseCheck();
  addRow(dwiCheck, QStringLiteral("SliceWiseCheck"), shown(words.slice));
  addRow(dwiCheck, QStringLiteral("InterlaceWiseCheck"), shown(words.interlace));
  addRow(dwiCheck, QStringLiteral("GradientWiseCheck"), shown(words.gradient));
  // The row appears only when a fallback was recorded; otherwise the tree has no BaselineAverage
  // line.
  if (!qcResult.GetBaselineAverageFallback().isEmpty())
    addRow(dwiCheck, QStringLiteral("BaselineAverage"), F::baselineAverageFallbackWord(qcResult));

  const int gradients = static_cast<int>(qcResult.GetIntensityMotionCheckResult().size());
  for (int n = 0; n < gradients; ++n)
    AddGradientRows(dwiCheck, n);
  programRows.unblock();
  // Copied before the signals below are sent, so the copy holds exactly the rows built here,
  // whatever a receiver does with the tree.
  KeepResultFileRows();
  SizeColumnsToContents(treeWidget_Results);

  bResultTreeEditable = false;
  emit UpdateOutputDWIDiffusionVectorActors();
  emit LoadQCResult(true);
  // The outcome is held back until the end, because the sphere signal and the visual-checking
  // state have to follow a failed write as well.
  const bool written = WriteResultTreeFile();
  emit SignalActivateSphere();
  // A run that stopped before its save left no QC'ed DWI to check by eye.
  if (bRunInProgress)
    bSaveVisualCheckingAfterRun = m_DwiOutputImage != nullptr;
  else
    pushButton_SaveVisualChecking->setEnabled(true);
  return written;
}

// clone() copies a row with all its children, so the kept rows survive when the visible tree is
// cleared or refilled. The old copies are dropped first, or results would pile up.
void IntensityMotionCheckPanel::KeepResultFileRows()
{
  resultFileRows.clear();
  for (int k = 0; k < treeWidget_Results->topLevelItemCount(); ++k)
    resultFileRows.addTopLevelItem(treeWidget_Results->topLevelItem(k)->clone());
}

// Puts the current visual-checking decisions into the kept rows, from which WriteResultFileRows
// then writes. On false, why holds the reason and no row has been changed.
bool IntensityMotionCheckPanel::FoldDecisionsIntoResultFileRows(QString& why)
{
  QTreeWidgetItem* dwiCheck = nullptr;
  for (int k = 0; k < resultFileRows.topLevelItemCount() && !dwiCheck; ++k)
    if (resultFileRows.topLevelItem(k)->text(0) == QLatin1String("DWI Check"))
      dwiCheck = resultFileRows.topLevelItem(k);
  // The verdict rows have the same parent as the gradient rows, so the name prefix sorts them out.
  std::vector<QTreeWidgetItem*> gradientRows;
  for (int k = 0; dwiCheck && k < dwiCheck->childCount(); ++k)
    if (dwiCheck->child(k)->text(0).startsWith(QLatin1String("gradient_")))
      gradientRows.push_back(dwiCheck->child(k));

  const auto& records = qcResult.GetIntensityMotionCheckResult();
  // Rows and records are paired by position and not by the number in the name, so their counts
  // must agree. A copy without a "DWI Check" row has no gradient rows and ends here as soon as
  // there is a record.
  if (gradientRows.size() != records.size())
  {
    why = tr("The QC result loaded from %1 has %2 gradient rows for %3 gradients.")
              .arg(resultFileName)
              .arg(gradientRows.size())
              .arg(records.size());
    return false;
  }
  // Every row is found before one changes: a result is written whole or not.
  std::vector<QTreeWidgetItem*> statusRows;
  for (std::size_t n = 0; n < gradientRows.size(); ++n)
  {
    // Searched in depth, because the status row sits one level down, under "Visual Check".
    QTreeWidgetItem* status = rowBelow(gradientRows[n], QStringLiteral("VC_Status_"));
    if (!status)
    {
      why = tr("The QC result loaded from %1 has no visual-checking row for %2.")
                .arg(resultFileName, gradientRows[n]->text(0));
      return false;
    }
    statusRows.push_back(status);
  }
  // A status without a word empties the cell, so an older decision does not linger in the file.
  for (std::size_t n = 0; n < statusRows.size(); ++n)
    statusRows[n]->setText(1, visualCheckingWord(records[n].VisualChecking));
  return true;
}

// Appends the kept result below whatever the tree shows at the moment. Adds nothing when there is
// no result or no kept row.
void IntensityMotionCheckPanel::AddResultSummary()
{
  if (resultSource == ResultSource::None || resultFileRows.topLevelItemCount() == 0)
    return;
  QTreeWidgetItem* summary = addRow(treeWidget_Results->invisibleRootItem(), kResultSummaryRow);
  if (resultSource == ResultSource::Run)
  {
    // The first pair supplies the value of the summary row itself and the others become its
    // children, so the list must not be empty.
    const auto rows = RunOutcomeRows();
    summary->setText(1, rows.front().second);
    for (std::size_t k = 1; k < rows.size(); ++k)
      addRow(summary, rows[k].first, rows[k].second);
  }
  else
  {
    summary->setText(1, resultSource == ResultSource::File ? tr("Loaded") : tr("Default result"));
    addRow(summary, tr("QC result file"), resultFileName);
  }
  for (int k = 0; k < resultFileRows.topLevelItemCount(); ++k)
  {
    // Cloned once more, since an item can belong to one tree only and the kept rows are still
    // needed for writing the file.
    QTreeWidgetItem* rows = resultFileRows.topLevelItem(k)->clone();
    // Attached before it is expanded: setExpanded has no effect on an item that is in no tree.
    summary->addChild(rows);
    // The verdicts of the checks and of every gradient at a glance.
    rows->setExpanded(rows->text(0) == QLatin1String("DWI Check"));
  }
  summary->setExpanded(true);
}

void IntensityMotionCheckPanel::SizeColumnsToContents(QTreeWidget* tree)
{
  // The view measures only the rows it shows: every row is shown for the
  // measure, then the rows are folded as they were.
  std::vector<QTreeWidgetItem*> expanded;
  // The pointers stay valid to the end of the function, because folding and unfolding neither adds
  // nor removes rows.
  for (QTreeWidgetItemIterator it(tree); *it; ++it)
    if ((*it)->isExpanded())
      expanded.push_back(*it);
  // With -1 the header measures all rows rather than just those in the visible area.
  tree->header()->setResizeContentsPrecision(-1);
  tree->expandAll();
  for (int column = 0; column < tree->columnCount(); ++column)
    tree->resizeColumnToContents(column);
  // Everything is folded first, so that opening the noted rows restores the former state exactly.
  tree->collapseAll();
  for (QTreeWidgetItem* item : expanded)
    item->setExpanded(true);
}

// Builds the subtree of one gradient. index must be below the number of records, as it is used
// unchecked.
void IntensityMotionCheckPanel::AddGradientRows(QTreeWidgetItem* dwiCheck, int index)
{
  const GradientIntensityMotionCheckResult& g =
      qcResult.GetIntensityMotionCheckResult()[static_cast<std::size_t>(index)];
  // The processing word goes into column 2 with the value left blank;
  // on_treeWidget_Results_itemChanged later reads an edit from that same column.
  QTreeWidgetItem* row =
      addRow(dwiCheck, F::gradientEntryName(index), {}, F::processingWord(g.processing));
  addRow(row, QStringLiteral("OriginalDir"), F::direction(g.OriginalDir));
  addRow(row, QStringLiteral("ReplacedDir"), F::direction(g.ReplacedDir));
  addRow(row, QStringLiteral("CorrectedDir"), F::direction(g.CorrectedDir));

  // No check has run for a default result, so the three check rows stay blank and there is no
  // QC_Index row. Returning here also keeps AddCheckRows from printing words for checks that did
  // not take place.
  if (bLoadDefaultQC)
  {
    addRow(row, QStringLiteral("SliceWiseCheck"));
    addRow(row, QStringLiteral("InterlaceWiseCheck"));
    addRow(row, QStringLiteral("GradientWiseCheck"));
    QTreeWidgetItem* visual = addRow(row, QStringLiteral("Visual Check"));
    addRow(visual, F::visualCheckEntryName(index), QStringLiteral("Include"));
    return;
  }
  AddCheckRows(row, index);
  addRow(row, QStringLiteral("QC_Index"), QString::number(g.QCIndex));
  QTreeWidgetItem* visual = addRow(row, QStringLiteral("Visual Check"));
  addRow(visual, F::visualCheckEntryName(index), visualCheckingWord(g.VisualChecking));
}

// Follows the checks in the order slice, interlace, gradient. The three rows exist in every case;
// a check that is switched off leaves its word blank, and a stop in one check marks the later ones
// as not applicable.
void IntensityMotionCheckPanel::AddCheckRows(QTreeWidgetItem* gradientRow, int index)
{
  const int code =
      qcResult.GetIntensityMotionCheckResult()[static_cast<std::size_t>(index)].processing;
  QTreeWidgetItem* slice = addRow(gradientRow, QStringLiteral("SliceWiseCheck"));
  QTreeWidgetItem* interlace = addRow(gradientRow, QStringLiteral("InterlaceWiseCheck"));
  QTreeWidgetItem* gradient = addRow(gradientRow, QStringLiteral("GradientWiseCheck"));

  if (protocol.GetSliceCheckProtocol().bCheck)
  {
    slice->setText(2, code == QC_EXCLUDE_SLICECHECK ? F::checkExclude : F::checkInclude);
    // Slices are listed only for a gradient that this check excluded. Each one adds two sibling
    // rows, number and correlation, which belong together only by their order.
    if (code == QC_EXCLUDE_SLICECHECK)
      for (const SliceWiseCheckResult& s : qcResult.GetSliceWiseCheckResult())
        if (s.GradientNum == index)
        {
          addRow(slice, QStringLiteral("Slice#"), QString::number(s.SliceNum));
          addRow(slice, QStringLiteral("Correlation"), F::metric(s.Correlation));
        }
  }
  if (sliceCheckStopped(protocol, qcResult))
  {
    interlace->setText(2, F::notApplicable);
    gradient->setText(2, F::notApplicable);
    return;
  }

  if (protocol.GetInterlaceCheckProtocol().bCheck)
  {
    // code names the check that excluded the gradient. One lost to the slice check did not reach
    // this check, while one excluded later, by the gradient check, still counts as included here.
    interlace->setText(2, code == QC_EXCLUDE_INTERLACECHECK ? F::checkExclude
                          : code == QC_EXCLUDE_SLICECHECK   ? F::notApplicable
                                                            : F::checkInclude);
    // Without a record the row keeps its word but gets no figures.
    if (const InterlaceWiseCheckResult* r = recordOf(qcResult.GetInterlaceWiseCheckResult(), index))
    {
      addMotionRows(interlace, QStringLiteral("Interlace"), r->AngleX, r->AngleY, r->AngleZ,
                    r->TranslationX, r->TranslationY, r->TranslationZ);
      addRow(interlace, QStringLiteral("InterlaceMetric(MI)"), F::metric(r->Metric));
      addRow(interlace,
             index == 0 ? QStringLiteral("InterlaceCorrelation_Baseline")
                        : QStringLiteral("InterlaceCorrelation"),
             F::metric(r->Correlation));
    }
  }

  if (interlaceCheckStopped(protocol, qcResult))
  {
    gradient->setText(2, F::notApplicable);
    return;
  }
  if (protocol.GetGradientCheckProtocol().bCheck)
  {
    // A gradient lost to either earlier check was not examined here, so it shows as not applicable
    // rather than included.
    const bool excludedEarlier = code == QC_EXCLUDE_SLICECHECK || code == QC_EXCLUDE_INTERLACECHECK;
    gradient->setText(2, code == QC_EXCLUDE_GRADIENTCHECK ? F::checkExclude
                         : excludedEarlier                ? F::notApplicable
                                                          : F::checkInclude);
    if (const GradientWiseCheckResult* r = recordOf(qcResult.GetGradientWiseCheckResult(), index))
    {
      addMotionRows(gradient, QStringLiteral("Gradient"), r->AngleX, r->AngleY, r->AngleZ,
                    r->TranslationX, r->TranslationY, r->TranslationZ);
      addRow(gradient, QStringLiteral("GradientMetric(MI)"), F::metric(r->MutualInformation));
    }
  }
}

// ---------------------------------------------------------------------------
// Default result

void IntensityMotionCheckPanel::DefaultProcess()
{
  // Builds a result as if every volume had been accepted: one record per volume, with the three
  // directions equal. Clearing first drops the records of an earlier result.
  qcResult.Clear();
  const unsigned int volumes = m_DwiOriginalImage ? m_DwiOriginalImage->GetVectorLength() : 0;
  // Stops at the shorter of the two counts, so neither is read past its end. Without an image,
  // volumes is 0 and the result stays empty.
  for (unsigned int i = 0; i < volumes && i < GradientDirectionContainer->Size(); ++i)
  {
    const GradientDirectionContainerType::Element& d = GradientDirectionContainer->ElementAt(i);
    GradientIntensityMotionCheckResult record;
    record.processing = QC_INCLUDE;
    record.OriginalDir = {d[0], d[1], d[2]};
    record.ReplacedDir = record.OriginalDir;
    record.CorrectedDir = record.OriginalDir;
    // No decision yet: the edits of the processing words decide.
    record.VisualChecking = VC_NO_CHANGE;
    qcResult.GetIntensityMotionCheckResult().push_back(record);
  }
  // Left empty here; ResultUpdate fills in the DWI name.
  qcResult.GetImageInformationCheckResult().info.clear();
}

void IntensityMotionCheckPanel::on_pushButton_DefaultQCResult_clicked()
{
  if (RefuseResultChangeDuringRun())
    return;
  // This flag changes what ResultUpdate does: gradient rows take the short form, and an existing
  // result file is replaced only after a question.
  bLoadDefaultQC = true;
  const unsigned int volumes = m_DwiOriginalImage ? m_DwiOriginalImage->GetVectorLength() : 0;
  // One direction is needed per volume, since DefaultProcess pairs them by index.
  if (volumes != GradientDirectionContainer->Size())
  {
    std::cout << "Bad DWI: mismatch between gradient image # and gradient vector #" << std::endl;
    DialogSeam::current().critical(
        this, tr("BAD DWI !"),
        tr("Bad DWI: mismatch between gradient image # and gradient vector # !"));
    return;
  }
  DefaultProcess();
  resultSource = ResultSource::DefaultResult;
  // The message claims a written file, so it is shown only when the write succeeded.
  if (ResultUpdate())
  {
    const QString text = tr("Default result written to %1: every gradient included, no check run.")
                             .arg(resultFileName);
    std::cout << text.toLocal8Bit().constData() << std::endl;
    emit status(text);
  }
  // Has to come after ResultUpdate, which turns editing off. From here on an edited processing
  // word changes its record.
  bResultTreeEditable = true;
  // Also after ResultUpdate, which can enable this button.
  pushButton_SaveVisualChecking->setEnabled(false);
  emit UpdateOutputDWIDiffusionVectorActors();
}

// ---------------------------------------------------------------------------
// Writing the result file

QString IntensityMotionCheckPanel::QCResultFileName() const
{
  // Without a slash lastIndexOf gives -1, so the name starts at 0. For "/data/sub01_QCed.nrrd" it
  // starts at 6, and the result is "/data/sub01_XMLQCResult.xml".
  const int nameStart = DwiFilePath.lastIndexOf(QLatin1Char('/')) + 1;
  QString name = DwiFilePath.mid(nameStart);
  // The dot is looked for in the name alone, so one in a directory does no harm. Only the last
  // extension goes: "a.b.nrrd" becomes "a.b".
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot >= 0)
    name.truncate(dot);
  // Makes a DWI and its QC'ed output lead to the same result file.
  name.remove(QStringLiteral("_QCed"));
  return DwiFilePath.left(nameStart) + name + QStringLiteral("_XMLQCResult.xml");
}

bool IntensityMotionCheckPanel::MayWriteResultFile(const QString& fileName)
{
  // A default result stands for no check at all: it never replaces a
  // file unasked.
  if (!bLoadDefaultQC || !QFile::exists(fileName))
    return true;
  // No is preset, and any answer other than Yes keeps the file.
  const QMessageBox::StandardButton answer = DialogSeam::current().question(
      this, tr("Default Result"),
      tr("The QC result file %1 exists. Replace it with the default result?").arg(fileName),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer == QMessageBox::Yes)
    return true;
  const QString text =
      tr("The QC result file %1 was kept; the default result is not saved.").arg(fileName);
  std::cout << text.toLocal8Bit().constData() << std::endl;
  emit status(text);
  return false;
}

void IntensityMotionCheckPanel::SavingTreeWidgetResult_XmlFile()
{
  WriteResultTreeFile();
}

// Writes the visible tree under the name derived from the DWI. False means that the user kept the
// old file or that the write failed; both are told through the status signal.
bool IntensityMotionCheckPanel::WriteResultTreeFile()
{
  const QString name = QCResultFileName();
  lineEdit_Result->setText(name);
  if (!MayWriteResultFile(name))
    return false;
  XmlStreamWriter writer(treeWidget_Results);
  writer.setProtocol(&protocol);
  if (!writer.writeXml(name))
  {
    emit status(tr("Cannot write the QC result file %1: %2").arg(name, writer.errorString()));
    return false;
  }
  // Set after a successful write only, so that it does not name a file that was refused or could
  // not be written.
  resultFileName = name;
  return true;
}

// Writes the kept rows instead of the visible tree, which may show something else by now. It asks
// no question before replacing the file and leaves it to the caller to report why.
bool IntensityMotionCheckPanel::WriteResultFileRows(QString& why)
{
  const QString name = QCResultFileName();
  lineEdit_Result->setText(name);
  XmlStreamWriter writer(&resultFileRows);
  writer.setProtocol(&protocol);
  if (!writer.writeXml(name))
  {
    // The writer has told the reason on standard error.
    why = tr("The QC result file %1 cannot be written.").arg(name);
    return false;
  }
  resultFileName = name;
  return true;
}

void IntensityMotionCheckPanel::SavingTreeWidgetResult_XmlFile_Default()
{
  // The suffix is added to the whole file name with its extension kept: "a.nrrd" gives
  // "a.nrrd_XMLQCResult_Default.xml". resultFileName is not changed by this write.
  const QString name =
      QFile::decodeName(DwiFileName.c_str()) + QStringLiteral("_XMLQCResult_Default.xml");
  lineEdit_Result->setText(name);
  XmlStreamWriter writer(treeWidget_Results);
  writer.setProtocol(&protocol);
  if (!writer.writeXml(name))
    emit status(tr("Cannot write the QC result file %1: %2").arg(name, writer.errorString()));
}

// ---------------------------------------------------------------------------
// Rows

void IntensityMotionCheckPanel::on_treeWidget_Results_itemChanged(QTreeWidgetItem* item, int)
{
  // Rows set by the program while editing is off must not count as decisions of the user.
  if (!bResultTreeEditable || !item)
    return;
  const int index = gradientOfRow(item);
  auto& records = qcResult.GetIntensityMotionCheckResult();
  // A row name can end in a number that has no record; such a row is ignored.
  if (index < 0 || index >= static_cast<int>(records.size()))
    return;
  // Upper and lower case are treated alike. Any text other than "exclude", an empty one included,
  // brings the gradient back in.
  const bool exclude = item->text(2).toLower() == QLatin1String("exclude");
  records[static_cast<std::size_t>(index)].processing = exclude ? QC_EXCLUDE_MANUALLY : QC_INCLUDE;
  emit UpdateOutputDWIDiffusionVectorActors();
}

void IntensityMotionCheckPanel::on_treeWidget_Results_currentItemChanged(QTreeWidgetItem*,
                                                                         QTreeWidgetItem* previous)
{
  // Column 2 is the one with the processing word; its editor would otherwise stay open on the row
  // just left.
  if (previous)
    treeWidget_Results->closePersistentEditor(previous, 2);
}

void IntensityMotionCheckPanel::on_treeWidget_Results_itemDoubleClicked(QTreeWidgetItem* item, int)
{
  if (!item)
    return;
  // The rows of the result summary only show the result.
  const QTreeWidgetItem* top = item;
  // Climbs to the top row, because a summary holds copies of the gradient rows with the same names
  // and only their ancestor tells them apart.
  while (top->parent())
    top = top->parent();
  if (top->text(0) == kResultSummaryRow)
    return;
  const QString name = item->text(0);
  const int index = gradientOfRow(item);
  if (index < 0)
    return;
  // A gradient row moves three windows, 0 to 2, to its gradient. A status row sends the
  // visual-checking signal instead, and other numbered rows do nothing.
  if (name.left(9) == QLatin1String("gradient_"))
  {
    for (int window = 0; window < 3; ++window)
      emit currentGradient(window, index);
  }
  else if (name.left(10) == QLatin1String("VC_Status_"))
    emit currentGradientChanged_VC(index);
}

bool IntensityMotionCheckPanel::Search_index(int index, std::vector<int> list)
{
  return std::find(list.begin(), list.end(), index) != list.end();
}

// ---------------------------------------------------------------------------
// Loading a result file

void IntensityMotionCheckPanel::on_toolButton_ResultFileOpen_clicked()
{
  if (RefuseResultChangeDuringRun())
    return;
  // Whatever could be saved belonged to the result about to be replaced.
  pushButton_SaveVisualChecking->setEnabled(false);
  // Lets Match_NameDwiQC compare the name again for the new file.
  bMatchNameQCResult_DwiFile = false;
  OpenXML_ResultFile();
  emit SignalActivateSphere();
}

void IntensityMotionCheckPanel::OpenXML_ResultFile()
{
  // Repeated here because Match_DwiQC calls this function without going through the button.
  if (RefuseResultChangeDuringRun())
    return;
  const QString name = DialogSeam::current().getOpenFileName(
      this, tr("Select QC Report Result"), lineEdit_Result->text(), tr("xml Files (*.xml)"),
      QFileDialog::Options());
  // Up to this point nothing has changed, so cancelling keeps the result on screen.
  if (name.isEmpty())
    return;
  lineEdit_Result->setText(name);
  // A loaded result is a result of its own: full form, rows not editable.
  bResultTreeEditable = false;
  bLoadDefaultQC = false;
  // Stays None until the read succeeds; after a failed read AddResultSummary then has nothing to
  // show.
  resultSource = ResultSource::None;
  resultFileRows.clear();
  resultFileName.clear();
  // The rows the reader adds are no edits, so the tree sends no signals meanwhile.
  QSignalBlocker programRows(treeWidget_Results);
  treeWidget_Results->clear();
  qcResult.Clear();

  XmlStreamReader reader(treeWidget_Results);
  reader.setQCRESULT(&qcResult);
  const bool read = reader.readFile_QCResult(name, 2);
  // Done before the result of the read is tested, so that both ways out leave the tree with its
  // signals on.
  programRows.unblock();
  if (!read)
  {
    const QString text = tr("Cannot read the QC result file %1.").arg(name);
    emit status(text);
    DialogSeam::current().warning(this, tr("Load QC Result"), text);
    return;
  }
  resultSource = ResultSource::File;
  resultFileName = name;
  KeepResultFileRows();
  SizeColumnsToContents(treeWidget_Results);
  const auto& records = qcResult.GetIntensityMotionCheckResult();
  std::cout << " ***** " << std::endl;
  std::cout << " this->GetQCResult().GetIntensityMotionCheckResult().size()" << records.size()
            << std::endl;
  for (std::size_t i = 0; i < records.size(); ++i)
    std::cout << "gradient " << i << " visual checking " << records[i].VisualChecking << std::endl;

  // The answer is the position in the list: 0 passes the result on to visual checking and 1 is
  // Cancel.
  const int answer =
      DialogSeam::current().choose(nullptr, tr("Warnning!"), tr("Visualization QCed Report?"),
                                   {tr("Passed_QCedResult"), tr("Cancel")});
  if (answer == 0)
    PassQCResultToVisualChecking();
  // The result on screen is the one loaded, for the views and the glyphs.
  emit UpdateOutputDWIDiffusionVectorActors();
  emit LoadQCResult(true);
  if (answer == 0)
    return;
  if (answer == 1)
  {
    emit SignalActivateSphere();
    return;
  }
  // Only a box left without an answer checks the file against the DWI: the
  // QC'ed result of a DWI differs from it by what the QC removed.
  if (bDwiLoaded)
  {
    Match_DwiQC();
    // bMatch_DwiQC is true when the numbers of gradients differ, so the names are compared only
    // when the numbers agree.
    if (!bMatch_DwiQC)
      Match_NameDwiQC();
    bMatchNameQCResult_DwiFile = true;
  }
}

// Gives each gradient of the mapping the decision stored for the original it came from. Without a
// DWI it reports the fact and changes nothing.
void IntensityMotionCheckPanel::PassQCResultToVisualChecking()
{
  if (!bDwiLoaded)
  {
    std::cerr << "No DWI Image Loaded for Visual Checking." << std::endl;
    return;
  }
  // Mapping and statuses are both emptied before they are filled, so no entry of an earlier result
  // is left among the new ones.
  t_Original_ForcedConformance_Mapping.clear();
  Set_Original_ForcedConformance_Mapping();
  Clear_VC_Status();
  const auto& records = qcResult.GetIntensityMotionCheckResult();
  for (std::size_t k = 0; k < t_Original_ForcedConformance_Mapping.size(); ++k)
  {
    const std::vector<int>& originals = t_Original_ForcedConformance_Mapping[k].index_original;
    int status = VC_NO_CHANGE;
    if (!originals.empty())
    {
      // Entry 0 takes the last of its originals and the others take their first: {0, 5, 9} at k =
      // 0 reads record 9, while {3} at k = 1 reads record 3.
      const int original = k == 0 ? originals.back() : originals.front();
      // The mapping comes from a file: an index past its records has no status.
      if (original >= 0 && original < static_cast<int>(records.size()))
        status = records[static_cast<std::size_t>(original)].VisualChecking;
    }
    // Each mapping entry gets a status, VC_NO_CHANGE if nothing was found, so position k in
    // VC_Status matches position k in the mapping.
    VC_Status.push_back({static_cast<int>(k), status});
  }
  // The statuses come from a file and not from the user, so they are marked as saved before the
  // view is updated.
  MarkVisualCheckingSaved();
  QCedResultUpdate();
}

void IntensityMotionCheckPanel::Match_DwiQC()
{
  bMatch_DwiQC = false;
  // No container counts as zero directions, which agrees with a result that has no records.
  const std::size_t directions =
      GradientDirectionContainer ? GradientDirectionContainer->Size() : 0;
  if (qcResult.GetIntensityMotionCheckResult().size() == directions)
    return;
  // Set on a difference, not on agreement; the caller relies on this to skip the comparison of
  // names.
  bMatch_DwiQC = true;
  const int answer = DialogSeam::current().choose(
      nullptr, tr("IMPORTANT ERROR"),
      tr("The dwi file and QCResult have different number of gradients"),
      {tr("Ok"), tr("Load new QCResult")});
  // "Ok" keeps the loaded result and announces it again. Closing the box without a choice does
  // neither this nor a new load.
  if (answer == 0)
    emit LoadQCResult(true);
  else if (answer == 1)
    OpenXML_ResultFile();
}

void IntensityMotionCheckPanel::Match_NameDwiQC()
{
  // The name is compared once per opened file: the flag is set after the check and reset by the
  // button that opens a result.
  if (bMatchNameQCResult_DwiFile)
    return;
  // A tree without its "file name" row names no DWI: it cannot match.
  QTreeWidgetItem* top = treeWidget_Results->topLevelItem(0);
  const QString inFile = top && top->childCount() > 0 ? top->child(0)->text(1) : QString();
  // Both names are compared as local 8-bit text, so they have to agree in that encoding.
  if (top && top->childCount() > 0 && inFile.toLocal8Bit() == DwiName.toLocal8Bit())
    return;
  const int answer = DialogSeam::current().choose(
      nullptr, tr("WARNING"), tr("The Dwi file name is not matched with the QCResult information"),
      {tr("Ok"), tr("Load new QCResult"), tr("Load new Dwi")});
  // Another result is loaded through the button's handler and not through OpenXML_ResultFile,
  // because the handler also resets the flag that would skip the comparison for the new file.
  if (answer == 0)
    emit LoadQCResult(true);
  else if (answer == 1)
    on_toolButton_ResultFileOpen_clicked();
  else if (answer == 2)
    emit SignalLoadDwiFile();
}
