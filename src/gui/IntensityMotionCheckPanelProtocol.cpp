// The QC panel's protocol tab: the protocol tree built from the Protocol,
// its editing, and the protocol files it is loaded from and saved to.
#include "IntensityMotionCheckPanel.h"

#include "DialogSeam.h"
#include "XmlStreamReader.h"
#include "XmlStreamWriter.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryFile>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <iostream>
#include <sstream>

namespace
{
// Column 1 texts of the protocol tree.
QString text(const std::string& member)
{
  // std::string members are taken as UTF-8, which is how fromStdString reads them.
  return QString::fromStdString(member);
}

// The words are not passed through tr(): the cells are also what a save starts from, so they must
// not change with the language of the interface.
QString yesNo(bool flag)
{
  return flag ? QStringLiteral("Yes") : QStringLiteral("No");
}

// Takes the widest signed type, so that the narrower integer members can all be passed without an
// overload for each.
QString integer(long long number)
{
  return QString::number(number);
}

// Fixed notation without an exponent: 0.3 shows as "0.3000" and 0.00004 as "0.0000". Used for
// tolerances, thresholds and scales.
QString fixed4(double number)
{
  return QString::number(number, 'f', 4);
}

// Two more decimals than fixed4, for directions, spacings and matrix entries: a component of
// 1/sqrt(2) shows as "0.707107".
QString fixed6(double number)
{
  return QString::number(number, 'f', 6);
}

QString threeFixed6(const Vector3d& v)
{
  // Passing the three strings to one arg call fills the places in a single pass. The parts are
  // joined by a comma and a blank, unlike those of gradient() below.
  return QStringLiteral("%1, %2, %3").arg(fixed6(v[0]), fixed6(v[1]), fixed6(v[2]));
}

// A template because the image size and the filter radii need not share a type: it asks for
// operator[] with elements that convert to long long.
template <typename Vector> QString threeIntegers(const Vector& v)
{
  return QStringLiteral("%1, %2, %3").arg(integer(v[0]), integer(v[1]), integer(v[2]));
}

// Row by row, as the protocol file holds it.
QString matrix(const Matrix3d& m)
{
  // Blanks part the numbers within a row and commas part the rows, so the identity starts
  // "1.000000 0.000000 0.000000, 0.000000 1.000000". m(0, 1) is therefore the second number, not
  // the fourth.
  return QStringLiteral("%1 %2 %3, %4 %5 %6, %7 %8 %9")
      .arg(fixed6(m(0, 0)), fixed6(m(0, 1)), fixed6(m(0, 2)), fixed6(m(1, 0)), fixed6(m(1, 1)),
           fixed6(m(1, 2)), fixed6(m(2, 0)), fixed6(m(2, 1)), fixed6(m(2, 2)));
}

// Puts two members into one cell: true with the suffix "_x.nrrd" gives "Yes, _x.nrrd". The comma
// and blank stay when the suffix is empty.
QString flagAndSuffix(bool flag, const std::string& suffix)
{
  return (flag ? QStringLiteral("Yes, ") : QStringLiteral("No, ")) + text(suffix);
}

// Blanks alone part the components, so this is not interchangeable with threeFixed6: swapping them
// would change the cell text that a save is given.
QString gradient(const Vector3d& g)
{
  return QStringLiteral("%1 %2 %3").arg(fixed6(g[0]), fixed6(g[1]), fixed6(g[2]));
}

QString spaceWord(int code)
{
  // A code without a word comes back as a null pointer. It is tested here so that the cell still
  // says something instead of staying empty.
  const char* word = Protocol::spaceWord(code);
  return word ? QString::fromLatin1(word) : QStringLiteral("SPACE_UNKNOWN");
}

QString methodWord(int code)
{
  static const char* const words[] = {"wls", "lls", "ml", "nls"};
  // The code is the index into words, so 0 is "wls" and 3 is "nls". The range is tested before the
  // array is read; -1 or 4 shows "lls", the same word as code 1.
  return QString::fromLatin1(code >= 0 && code < 4 ? words[code] : "lls");
}

// In the stream's own format, whatever an earlier print left on std::cout.
void printMatrix(const Matrix3d& m)
{
  // A new string stream starts with default precision and flags, which is what keeps earlier
  // settings of std::cout out of the numbers.
  std::ostringstream lines;
  for (unsigned row = 0; row < 3; ++row)
    lines << m(row, 0) << " " << m(row, 1) << " " << m(row, 2) << "\n";
  // The last matrix row already ends in a newline, so std::endl adds an empty line after the
  // matrix and flushes it.
  std::cout << lines.str() << std::endl;
}

// Appends rows: top-level rows, and the rows of the section last begun.
class ProtocolTreeRows
{
public:
  // The tree is borrowed and must outlive this object. The rows belong to the tree, so the helper
  // itself can be a short-lived local.
  explicit ProtocolTreeRows(QTreeWidget* tree) : tree(tree) {}

  // Each call starts a new section and makes it the parent for the child() calls that follow. Call
  // it before the first child(): while section is null, add() would place a child at the top
  // level.
  void top(const char* key, const QString& value) { section = add(nullptr, key, value); }
  void child(const char* key, const QString& value) { add(section, key, value); }
  void child(const QString& key, const QString& value) { add(section, key, value); }

private:
  QTreeWidgetItem* add(QTreeWidgetItem* parent, const QString& key, const QString& value)
  {
    // An item built with a parent is appended to that parent and owned by it, so the order of the
    // calls is the order of the rows. The invisible root stands in for a null parent, which makes
    // the row a top-level one.
    auto* row = new QTreeWidgetItem(parent ? parent : tree->invisibleRootItem());
    row->setText(0, key);
    row->setText(1, value);
    return row;
  }

  QTreeWidget* tree;
  QTreeWidgetItem* section = nullptr;
};

// These values belong to no check, so each is a top row without children.
void addTopLevelRows(ProtocolTreeRows& rows, Protocol& p)
{
  rows.top("QC_QCOutputDirectory", text(p.GetQCOutputDirectory()));
  rows.top("QC_QCedDWIFileNameSuffix", text(p.GetQCedDWIFileNameSuffix()));
  rows.top("QC_reportFileNameSuffix", text(p.GetReportFileNameSuffix()));
  rows.top("QC_badGradientPercentageTolerance", fixed4(p.GetBadGradientPercentageTolerance()));
  rows.top("QC_reportType", integer(p.GetReportType()));
}

// The pattern of the section functions: the switch of the section is the top row, and its other
// members hang below it. The top() call has to stay first, or the children would land under the
// section before.
void addImageRows(ProtocolTreeRows& rows, const ImageProtocol& s)
{
  rows.top("IMAGE_bCheck", yesNo(s.bCheck));
  rows.child("IMAGE_space", spaceWord(s.space));
  rows.child("IMAGE_directions", matrix(s.spacedirection));
  rows.child("IMAGE_size", threeIntegers(s.size));
  rows.child("IMAGE_spacing", threeFixed6(s.spacing));
  rows.child("IMAGE_origin", threeFixed6(s.origin));
  rows.child("IMAGE_bCrop", yesNo(s.bCrop));
  rows.child("IMAGE_croppedDWIFileNameSuffix", text(s.croppedDWIFileNameSuffix));
  rows.child("IMAGE_reportFileNameSuffix", text(s.reportFileNameSuffix));
  rows.child("IMAGE_reportFileMode", integer(s.reportFileMode));
  rows.child("IMAGE_bQuitOnCheckSpacingFailure", yesNo(s.bQuitOnCheckSpacingFailure));
  rows.child("IMAGE_bQuitOnCheckSizeFailure", yesNo(s.bQuitOnCheckSizeFailure));
}

// The one section whose number of rows depends on the data: it grows by a row for each gradient.
void addDiffusionRows(ProtocolTreeRows& rows, const DiffusionProtocol& s)
{
  rows.top("DIFFUSION_bCheck", yesNo(s.bCheck));
  // A side effect of showing the tree: each rebuild also prints the frame to standard output.
  printMatrix(s.measurementFrame);
  rows.child("DIFFUSION_measurementFrame", matrix(s.measurementFrame));
  rows.child("DIFFUSION_DWMRI_bValue", fixed4(s.bValue));
  // The index is padded with zeros to four digits, so i = 7 gives DIFFUSION_DWMRI_gradient_0007.
  // The cast picks one arg overload whatever type size_t is on the platform. An empty list adds no
  // row.
  for (std::size_t i = 0; i < s.gradients.size(); ++i)
    rows.child(QStringLiteral("DIFFUSION_DWMRI_gradient_%1")
                   .arg(static_cast<qulonglong>(i), 4, 10, QLatin1Char('0')),
               gradient(s.gradients[i]));
  rows.child("DIFFUSION_bUseDiffusionProtocol", yesNo(s.bUseDiffusionProtocol));
  rows.child("DIFFUSION_diffusionReplacedDWIFileNameSuffix",
             text(s.diffusionReplacedDWIFileNameSuffix));
  rows.child("DIFFUSION_reportFileNameSuffix", text(s.reportFileNameSuffix));
  rows.child("DIFFUSION_reportFileMode", integer(s.reportFileMode));
  rows.child("DIFFUSION_bQuitOnCheckFailure", yesNo(s.bQuitOnCheckFailure));
}

void addDenoisingRows(ProtocolTreeRows& rows, const DenoisingLMMSE& s)
{
  rows.top("DENOISING_bCheck", yesNo(s.bCheck));
  rows.child("DENOISING_Path", text(s.LMMSECommand));
  rows.child("DENOISING_ParameterSet", text(s.ParameterSet));
  rows.child("DENOISING_NumIter", integer(s.NumIter));
  rows.child("DENOISING_Est_Radius", threeIntegers(s.Est_Radius));
  rows.child("DENOISING_Filter_Radius", threeIntegers(s.Filter_Radius));
  rows.child("DENOISING_Min_VoxelNum_Filter", integer(s.Min_VoxelNum_Filter));
  rows.child("DENOISING_Min_VoxelNum_Est", integer(s.Min_VoxelNum_Est));
  rows.child("DENOISING_MinNoiseSTD", integer(s.MinNoiseSTD));
  rows.child("DENOISING_MaxNoiseSTD", integer(s.MaxNoiseSTD));
  rows.child("DENOISING_HistogramResolution", fixed6(s.HistogramResolution));
  rows.child("DENOISING_AbsoluteValue", yesNo(s.AbsoluteValue));
}

void addSliceRows(ProtocolTreeRows& rows, const SliceCheckProtocol& s)
{
  rows.top("SLICE_bCheck", yesNo(s.bCheck));
  rows.child("SLICE_bSubregionalCheck", yesNo(s.bSubregionalCheck));
  rows.child("SLICE_subregionalCheckRelaxationFactor", fixed4(s.subregionalCheckRelaxationFactor));
  rows.child("SLICE_checkTimes", integer(s.checkTimes));
  rows.child("SLICE_headSkipSlicePercentage", fixed4(s.headSkipSlicePercentage));
  rows.child("SLICE_tailSkipSlicePercentage", fixed4(s.tailSkipSlicePercentage));
  rows.child("SLICE_correlationDeviationThresholdbaseline",
             fixed4(s.correlationDeviationThresholdbaseline));
  rows.child("SLICE_correlationDeviationThresholdgradient",
             fixed4(s.correlationDeviationThresholdgradient));
  rows.child("SLICE_outputDWIFileNameSuffix", text(s.outputDWIFileNameSuffix));
  rows.child("SLICE_reportFileNameSuffix", text(s.reportFileNameSuffix));
  rows.child("SLICE_reportFileMode", integer(s.reportFileMode));
  rows.child("SLICE_excludedDWINrrdFileNameSuffix", text(s.excludedDWINrrdFileNameSuffix));
  rows.child("SLICE_bQuitOnCheckFailure", yesNo(s.bQuitOnCheckFailure));
}

void addInterlaceRows(ProtocolTreeRows& rows, const InterlaceCheckProtocol& s)
{
  rows.top("INTERLACE_bCheck", yesNo(s.bCheck));
  rows.child("INTERLACE_correlationThresholdBaseline", fixed4(s.correlationThresholdBaseline));
  // This value reaches beyond the interlace section: passes() in the results code hands it to the
  // verdict of the slice-wise, interlace-wise and gradient-wise checks alike.
  rows.child("INTERLACE_correlationThresholdGradient", fixed4(s.correlationThresholdGradient));
  rows.child("INTERLACE_correlationDeviationBaseline", fixed4(s.correlationDeviationBaseline));
  rows.child("INTERLACE_correlationDeviationGradient", fixed4(s.correlationDeviationGradient));
  rows.child("INTERLACE_translationThreshold", fixed4(s.translationThreshold));
  rows.child("INTERLACE_rotationThreshold", fixed4(s.rotationThreshold));
  rows.child("INTERLACE_outputDWIFileNameSuffix", text(s.outputDWIFileNameSuffix));
  rows.child("INTERLACE_reportFileNameSuffix", text(s.reportFileNameSuffix));
  rows.child("INTERLACE_reportFileMode", integer(s.reportFileMode));
  rows.child("INTERLACE_excludedDWINrrdFileNameSuffix", text(s.excludedDWINrrdFileNameSuffix));
  rows.child("INTERLACE_bQuitOnCheckFailure", yesNo(s.bQuitOnCheckFailure));
}

void addBaselineRows(ProtocolTreeRows& rows, const BaselineAverageProtocol& s)
{
  rows.top("BASELINE_bAverage", yesNo(s.bAverage));
  // Shown as its number, unlike DTI_method, whose code methodWord turns into a word.
  rows.child("BASELINE_averageMethod", integer(s.averageMethod));
  rows.child("BASELINE_stopThreshold", fixed4(s.stopThreshold));
  rows.child("BASELINE_outputDWIFileNameSuffix", text(s.outputDWIFileNameSuffix));
  rows.child("BASELINE_reportFileNameSuffix", text(s.reportFileNameSuffix));
  rows.child("BASELINE_reportFileMode", integer(s.reportFileMode));
}

void addEddyMotionRows(ProtocolTreeRows& rows, const EddyMotionCorrectionProtocol& s)
{
  rows.top("EDDYMOTION_bCorrect", yesNo(s.bCorrect));
  rows.child("EDDYMOTION_numberOfBins", integer(s.numberOfBins));
  rows.child("EDDYMOTION_numberOfSamples", integer(s.numberOfSamples));
  // The scales and the step length go through fixed4, so a step of 0.1 shows as "0.1000"; the
  // counts around them stay whole numbers.
  rows.child("EDDYMOTION_translationScale", fixed4(s.translationScale));
  rows.child("EDDYMOTION_stepLength", fixed4(s.stepLength));
  rows.child("EDDYMOTION_relaxFactor", fixed4(s.relaxFactor));
  rows.child("EDDYMOTION_maxNumberOfIterations", integer(s.maxNumberOfIterations));
  rows.child("EDDYMOTION_outputDWIFileNameSuffix", text(s.outputDWIFileNameSuffix));
  rows.child("EDDYMOTION_reportFileNameSuffix", text(s.reportFileNameSuffix));
  rows.child("EDDYMOTION_reportFileMode", integer(s.reportFileMode));
}

void addGradientRows(ProtocolTreeRows& rows, const GradientCheckProtocol& s)
{
  rows.top("GRADIENT_bCheck", yesNo(s.bCheck));
  // The key is spelled differently from the member. It is part of the tree handed to
  // XmlStreamWriter, so changing it here changes what the writer is given, not just a label.
  rows.child("GRADIENT_translationThrehshold", fixed4(s.translationThreshold));
  rows.child("GRADIENT_rotationThreshold", fixed4(s.rotationThreshold));
  rows.child("GRADIENT_outputDWIFileNameSuffix", text(s.outputDWIFileNameSuffix));
  rows.child("GRADIENT_reportFileNameSuffix", text(s.reportFileNameSuffix));
  rows.child("GRADIENT_reportFileMode", integer(s.reportFileMode));
  rows.child("GRADIENT_excludedDWINrrdFileNameSuffix", text(s.excludedDWINrrdFileNameSuffix));
  rows.child("GRADIENT_bQuitOnCheckFailure", yesNo(s.bQuitOnCheckFailure));
}

// The prefix keeps these rows apart from the DENOISING_ ones, which also have Path, ParameterSet,
// Est_Radius and Filter_Radius.
void addJointDenoisingRows(ProtocolTreeRows& rows, const DenoisingJointLMMSE& s)
{
  rows.top("JOINDENOISING_bCheck", yesNo(s.bCheck));
  rows.child("JOINDENOISING_Path", text(s.JointLMMSECommand));
  rows.child("JOINDENOISING_ParameterSet", text(s.ParameterSet));
  rows.child("JOINDENOISING_NumNeighborGradients", integer(s.NumNeighborGradients));
  rows.child("JOINDENOISING_Est_Radius", threeIntegers(s.Est_Radius));
  rows.child("JOINDENOISING_Filter_Radius", threeIntegers(s.Filter_Radius));
}

void addTensorRows(ProtocolTreeRows& rows, const DTIProtocol& s)
{
  rows.top("DTI_bCompute", yesNo(s.bCompute));
  rows.child("DTI_narvofitCommand", text(s.narvofitCommand));
  rows.child("DTI_narvomapCommand", text(s.narvomapCommand));
  rows.child("DTI_method", methodWord(s.method));
  rows.child("DTI_baselineThreshold", integer(s.baselineThreshold));
  rows.child("DTI_maskFileName", text(s.mask));
  // The tensor has a suffix but no switch of its own here. The six maps that follow carry switch
  // and suffix together in one cell.
  rows.child("DTI_tensor", text(s.tensorSuffix));
  rows.child("DTI_baseline", flagAndSuffix(s.bbaseline, s.baselineSuffix));
  rows.child("DTI_idwi", flagAndSuffix(s.bidwi, s.idwiSuffix));
  rows.child("DTI_fa", flagAndSuffix(s.bfa, s.faSuffix));
  rows.child("DTI_md", flagAndSuffix(s.bmd, s.mdSuffix));
  rows.child("DTI_colorfa", flagAndSuffix(s.bcoloredfa, s.coloredfaSuffix));
  rows.child("DTI_frobeniusnorm", flagAndSuffix(s.bfrobeniusnorm, s.frobeniusnormSuffix));
  rows.child("DTI_reportFileNameSuffix", text(s.reportFileNameSuffix));
  rows.child("DTI_reportFileMode", integer(s.reportFileMode));
}

// Shared by the open dialog and both save dialogs of the protocol.
const QString kProtocolFilter = QStringLiteral("xml Files (*.xml)");
} // namespace

// ---------------------------------------------------------------------------
// The tree

void IntensityMotionCheckPanel::UpdateProtocolToTreeWidget()
{
  // The tree now shows the Protocol in memory and not a file, so the path goes too. With an empty
  // path, Save asks for a file name instead of overwriting the last one.
  lineEdit_Protocol->clear();
  treeWidget->clear();

  // Made after the clear, because the helper remembers a row as its current section and clearing
  // the tree deletes the rows.
  ProtocolTreeRows rows(treeWidget);
  addTopLevelRows(rows, protocol);
  addImageRows(rows, protocol.GetImageProtocol());
  addDiffusionRows(rows, protocol.GetDiffusionProtocol());
  addDenoisingRows(rows, protocol.GetDenoisingLMMSEProtocol());
  addSliceRows(rows, protocol.GetSliceCheckProtocol());
  addInterlaceRows(rows, protocol.GetInterlaceCheckProtocol());
  addBaselineRows(rows, protocol.GetBaselineAverageProtocol());
  addEddyMotionRows(rows, protocol.GetEddyMotionCorrectionProtocol());
  addGradientRows(rows, protocol.GetGradientCheckProtocol());
  addJointDenoisingRows(rows, protocol.GetDenoisingJointLMMSE());
  addTensorRows(rows, protocol.GetDTIProtocol());
  // Comes last, since the width is measured from the rows present at the time.
  SizeColumnsToContents(treeWidget);
}

// Starts an edit, and only in the value column: a double click on a key does nothing. The editor
// stays open until on_treeWidget_currentItemChanged closes it.
void IntensityMotionCheckPanel::on_treeWidget_itemDoubleClicked(QTreeWidgetItem* item, int column)
{
  if (column != 1 || !bProtocolTreeEditable)
    return;
  // The scroll position is noted only when the editor is about to open. A second double click on a
  // row already being edited would otherwise store a position that the edit itself had moved.
  if (!treeWidget->isPersistentEditorOpen(item, 1))
    protocolTreeScrollAtEdit = treeWidget->horizontalScrollBar()->value();
  treeWidget->openPersistentEditor(item, 1);
}

// Edits stay in the tree: only a save and its re-read reach the Protocol.
void IntensityMotionCheckPanel::on_treeWidget_itemChanged(QTreeWidgetItem*, int) {}

// Ends the edit when another row becomes current. There is no previous row at the first selection,
// and rows without an open editor need no work.
void IntensityMotionCheckPanel::on_treeWidget_currentItemChanged(QTreeWidgetItem*,
                                                                 QTreeWidgetItem* previous)
{
  if (!previous || !treeWidget->isPersistentEditorOpen(previous, 1))
    return;
  // The typed text stays in the cell, also when the editor never lost focus.
  if (auto* editor = qobject_cast<QLineEdit*>(treeWidget->itemWidget(previous, 1)))
    previous->setText(1, editor->text());
  // The text has to be copied before this, because closing takes the editor away.
  treeWidget->closePersistentEditor(previous, 1);
  // The tree as the edit found it: rows of their own height again (the
  // editor's made its row taller), and not scrolled sideways to the value
  // column, as a move to the next row from the keyboard does.
  treeWidget->doItemsLayout();
  // Set after the layout, so that laying out the rows cannot move the bar again.
  treeWidget->horizontalScrollBar()->setValue(protocolTreeScrollAtEdit);
}

// ---------------------------------------------------------------------------
// Protocol files

bool IntensityMotionCheckPanel::RefuseProtocolChangeDuringRun()
{
  // True means refused, and the caller must then return before touching the tree, the Protocol or
  // a file.
  if (!IsRunning())
    return false;
  const QString text = tr("The protocol cannot change while a QC run is in progress.");
  std::cout << text.toStdString() << std::endl;
  emit status(text);
  return true;
}

// Replaces both the tree and the Protocol by the contents of a chosen file. A refusal or a
// cancelled dialog leaves both as they were; a failed read leaves what was read so far, with
// saving and running disabled.
void IntensityMotionCheckPanel::OpenXML()
{
  if (RefuseProtocolChangeDuringRun())
    return;
  const QString fileName =
      DialogSeam::current().getOpenFileName(this, tr("Select Protocol"), lineEdit_Protocol->text(),
                                            kProtocolFilter, QFileDialog::Options());
  if (fileName.isEmpty())
    return;

  lineEdit_Protocol->setText(fileName);
  // Tree and Protocol are both emptied before the first read, so that nothing of the former
  // protocol mixes with the file's.
  treeWidget->clear();
  protocol.clear();

  XmlStreamReader reader(treeWidget);
  reader.setProtocol(&protocol);
  // The same file is read twice: pass 0 is for the tree, pass 1 for the Protocol. Each result is
  // stored before the two are combined, so the second pass runs even if the first failed.
  const bool treeRead = reader.readFile(fileName, 0);
  const bool protocolRead = reader.readFile(fileName, 1);
  // Has to follow pass 1; before it the Protocol does not yet hold the file's values.
  protocol.collectDiffusionStatistics();
  SizeColumnsToContents(treeWidget);

  // A protocol that was not read whole is no protocol to run or to save
  // over the file it came from.
  bProtocol = treeRead && protocolRead;
  pushButton_Save->setEnabled(bProtocol);
  pushButton_SaveProtocolAs->setEnabled(bProtocol);
  pushButton_RunPipeline->setEnabled(bProtocol);
  if (!bProtocol)
    emit status(tr("Error: Cannot load protocol %1").arg(fileName));
}

void IntensityMotionCheckPanel::on_toolButton_ProtocolFileOpen_clicked()
{
  OpenXML();
  bProtocolTreeEditable = true;
  // Sent also after a cancelled dialog or a refusal, so a receiver cannot take it as proof that
  // the protocol differs.
  emit ProtocolChanged();
}

// Returns an empty string when the tree reads back as a protocol, otherwise the message to show.
// fileName appears only in the messages: the target file is not touched here.
QString IntensityMotionCheckPanel::RefusedProtocolTreeValue(const QString& fileName)
{
  // The tree goes through a scratch file first, so that a value the reader
  // refuses never reaches the file.
  QTemporaryFile scratch(QDir::temp().filePath(QStringLiteral("zentrel-protocol-XXXXXX.xml")));
  // The scratch file gets its unique name when it is opened, so fileName() is of use only after
  // this.
  if (!scratch.open())
    return tr("Error: Cannot check the protocol before saving it to %1: %2")
        .arg(fileName, scratch.errorString());
  // The writer opens the file by name, so this handle is closed first. The file itself stays until
  // scratch goes out of scope, which removes it.
  scratch.close();
  XmlStreamWriter writer(treeWidget);
  writer.setProtocol(&protocol);
  if (!writer.writeXml_Protocol(scratch.fileName()))
    return tr("Error: Cannot check the protocol before saving it to %1: %2")
        .arg(fileName, writer.errorString());

  // The trial read fills a copy, so the Protocol in use stays as it is whatever the scratch file
  // holds.
  Protocol checked = protocol;
  // Built without a tree: only the Protocol pass is needed, and the tree with the user's edits is
  // kept out of it.
  XmlStreamReader reader;
  reader.setProtocol(&checked);
  if (reader.readFile(scratch.fileName(), 1))
    return QString();
  // Set when one particular value made the read fail; the message can then name the row, its text
  // and the expected kind. Other failures get the general message below.
  if (const auto& refused = reader.refusedValue())
    return tr("Error: The protocol row %1 holds \"%2\", which is not %3; %4 is not saved")
        .arg(refused->key, refused->text, QString::fromLatin1(refused->kind), fileName);
  return tr("Error: The protocol tree does not read back as a protocol; %1 is not saved")
      .arg(fileName);
}

// Runs in a fixed order: trial read, write, read back, assign. Returns true only when the Protocol
// has been replaced by what the file holds; a false from any step leaves the Protocol unchanged.
bool IntensityMotionCheckPanel::SaveProtocolTreeAndReread(const QString& fileName)
{
  const QString refusal = RefusedProtocolTreeValue(fileName);
  if (!refusal.isEmpty())
  {
    std::cerr << refusal.toLocal8Bit().constData() << std::endl;
    emit status(refusal);
    return false;
  }
  XmlStreamWriter writer(treeWidget);
  writer.setProtocol(&protocol);
  if (!writer.writeXml_Protocol(fileName))
  {
    emit status(writer.errorString());
    return false;
  }
  // From here on the panel's path is the file just written, so the next Save goes there without
  // asking.
  lineEdit_Protocol->setText(fileName);

  // Read into a copy first: a file that does not read back whole leaves the
  // Protocol as it was.
  Protocol reread = protocol;
  // Emptied so that its contents come from the file and not from the protocol just copied.
  reread.clear();
  XmlStreamReader reader(treeWidget);
  reader.setProtocol(&reread);
  // Pass 1 alone is enough: the file was written from the tree, so the rows need no second
  // reading.
  if (!reader.readFile(fileName, 1))
  {
    emit status(
        tr("Error: The protocol saved to %1 cannot be read back; the protocol in use is unchanged")
            .arg(fileName));
    return false;
  }
  protocol = reread;
  // Replaces an earlier error in the status bar.
  emit status(tr("Protocol saved to %1").arg(fileName));
  return true;
}

void IntensityMotionCheckPanel::on_pushButton_Save_clicked()
{
  if (RefuseProtocolChangeDuringRun())
    return;
  if (!lineEdit_Protocol->text().isEmpty())
  {
    // A path already on display is overwritten without a question.
    SaveProtocolTreeAndReread(lineEdit_Protocol->text());
  }
  else
  {
    // The path is empty on this branch, so the dialog opens without a proposed name.
    const QString fileName = DialogSeam::current().getSaveFileName(
        this, tr("Save Protocol As"), lineEdit_Protocol->text(), kProtocolFilter,
        QFileDialog::Options());
    if (!fileName.isEmpty())
      SaveProtocolTreeAndReread(fileName);
  }
  emit ProtocolChanged();
  bProtocol = true;
}

void IntensityMotionCheckPanel::on_pushButton_SaveProtocolAs_clicked()
{
  if (RefuseProtocolChangeDuringRun())
    return;
  // Asks every time, with the current path as the proposal. A successful write makes the chosen
  // file the panel's path, so a later Save goes to it.
  const QString fileName =
      DialogSeam::current().getSaveFileName(this, tr("Save Protocol As"), lineEdit_Protocol->text(),
                                            kProtocolFilter, QFileDialog::Options());
  if (!fileName.isEmpty())
    SaveProtocolTreeAndReread(fileName);
  bProtocol = true;
}
