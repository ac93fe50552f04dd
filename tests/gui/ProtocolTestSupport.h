/*
 * Drives a QC panel through a DWI or a protocol and reads back what came of it. An image described
 * by SmallDwi and built by makeSmallDwi goes in through giveDwi, a ready Protocol through
 * showProtocol. The result can then be taken as text rows from the tree, or as a second Protocol
 * from a saved file, which expectSameProtocol holds against the first. For failing saves,
 * unwritableTargets prepares paths that remember their state, so a test can check that a refused
 * write left it alone. The helpers keep no state between calls; the fixture's counters grow over
 * one test.
 */
#pragma once

#include "GuiTestSupport.h"
#include "IntensityMotionCheckPanel.h"
#include "ModelTestSupport.h"
#include "Protocol.h"
#include "XmlStreamReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QTreeWidget>

#include <itkMetaDataObject.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

// What the protocol tab's tests share: a panel with scripted dialogs, small
// DWIs, the rows of a tree, targets that cannot be written, and a
// field-by-field comparison of two protocols.
namespace zentrel::protocoltest
{
using DwiImage = IntensityMotionCheckPanel::DwiImageType;

// The QC panel in a window, its dialogs answered by the test, its status
// texts and protocol announcements counted.
class ProtocolPanel : public ::testing::Test
{
protected:
  // The member initializers have run before this body, so panel already exists here. Signals sent
  // while the panel is being constructed are therefore not counted.
  ProtocolPanel()
  {
    QObject::connect(panel, &IntensityMotionCheckPanel::status,
                     [this](const QString& text) { statusTexts << text; });
    QObject::connect(panel, &IntensityMotionCheckPanel::ProtocolChanged,
                     [this] { ++protocolChanges; });
  }

  // As the main window hands a DWI over; the DWI tab, which enables the
  // Default button, is the main window's other road.
  void giveDwi(DwiImage::Pointer dwi, const QString& fileName = QString())
  {
    // Both names are set before the image, so they are in place when SetDWIImage runs. Without a
    // file name both are set to the empty string.
    panel->SetFileName(fileName);
    panel->SetName(fileName);
    panel->SetDWIImage(dwi);
    // A disabled button ignores click(), so without this line a test's click on Default would do
    // nothing.
    panel->pushButton_DefaultProtocol->setEnabled(true);
  }

  // The protocol tree rebuilt from the protocol, saveable as after Default.
  void showProtocol(const Protocol& p)
  {
    // GetProtocol gives a reference, so the assignment replaces the panel's own protocol. It must
    // come before the update, which builds the rows from that protocol.
    panel->GetProtocol() = p;
    panel->UpdateProtocolToTreeWidget();
    // The two save buttons start disabled in a new panel, and click() on a disabled button has no
    // effect.
    panel->pushButton_Save->setEnabled(true);
    panel->pushButton_SaveProtocolAs->setEnabled(true);
  }

  // Turns a name in the scratch folder into the QString that Qt's file calls and the panel's
  // setters take.
  QString path(const std::string& name) const { return QString::fromStdString(scratch.path(name)); }

  // Must stay declared before panel, whose initializer takes this window's address as its parent;
  // members are initialized in the order of declaration.
  QMainWindow window;
  IntensityMotionCheckPanel* panel = new IntensityMotionCheckPanel(&window);
  guitest::ScriptedDialogs dialogs;
  ScratchDir scratch;
  // Texts are kept in the order they were sent, so a test can check the sequence as well as the
  // last one.
  QStringList statusTexts;
  int protocolChanges = 0;
};

// Every row, depth first, as "parent/key = value".
inline void collectRows(QTreeWidgetItem* item, const std::string& parent,
                        std::vector<std::string>& rows)
{
  // The key carries the whole path from the top. A top row A with value 1 and a child B with value
  // 2 give "A = 1" and "A/B = 2". A row without a value still ends in " = ".
  const std::string key = parent + item->text(0).toStdString();
  rows.push_back(key + " = " + item->text(1).toStdString());
  for (int i = 0; i < item->childCount(); ++i)
    collectRows(item->child(i), key + "/", rows);
}

// Rows come in tree order and repeated keys are kept, so comparing two of these lists also catches
// a moved, missing or doubled row.
inline std::vector<std::string> treeRows(QTreeWidget* tree)
{
  std::vector<std::string> rows;
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    collectRows(tree->topLevelItem(i), "", rows);
  return rows;
}

// The first row of that key, at any depth; null when there is none.
inline QTreeWidgetItem* findRow(QTreeWidget* tree, const QString& key)
{
  // Column 0 holds the key. MatchRecursive is what reaches below the top rows. The key is the
  // row's bare text, not the "parent/key" path of treeRows, so where sections share a key only the
  // first match is returned.
  const QList<QTreeWidgetItem*> found =
      tree->findItems(key, Qt::MatchExactly | Qt::MatchRecursive, 0);
  return found.isEmpty() ? nullptr : found.front();
}

// A protocol file read as the batch program reads it.
inline bool readProtocolFile(const QString& fileName, Protocol& protocol)
{
  XmlStreamReader reader;
  // The reader gets the caller's object by pointer, so the target has to be set before readFile is
  // called.
  reader.setProtocol(&protocol);
  return reader.readFile(fileName, 1);
}

// A small DWI of volumes filled by value(x, y, z, volume), with the header's
// b-value and one gradient key per direction.
struct SmallDwi
{
  // Voxels along x, y and z. makeSmallDwi takes the volume count from elsewhere.
  std::array<unsigned, 3> size{4, 4, 4};
  std::array<double, 3> spacing{2.0, 2.0, 2.0};
  // The position in this list becomes the number in the gradient's header key.
  std::vector<Vector3d> directions;
  // Rises with each index, so neighbouring voxels and successive volumes differ. Voxel (1, 2, 3)
  // of volume 4 gets 100 + 1 + 4 + 9 + 4 = 118. Results above 65535 would wrap in the unsigned
  // short.
  std::function<unsigned short(unsigned, unsigned, unsigned, unsigned)> value =
      [](unsigned x, unsigned y, unsigned z, unsigned v) { return 100 + x + 2 * y + 3 * z + v; };
  const char* space = "left-posterior-superior"; // null: no key
  // When false the header has no frame at all, which is not the same as an identity frame.
  bool measurementFrame = true;
  // Lets the image disagree with its header: seven directions and volumes = 5 give five components
  // per voxel beside seven gradient keys.
  unsigned volumes = 0; // 0: one per direction
};

inline DwiImage::Pointer makeSmallDwi(const SmallDwi& d)
{
  // With no directions and volumes left at 0 the length would be zero, which ITK's vector image
  // refuses to allocate. One of the two has to be given.
  const unsigned volumes = d.volumes ? d.volumes : static_cast<unsigned>(d.directions.size());
  DwiImage::Pointer dwi = DwiImage::New();
  DwiImage::SizeType size;
  DwiImage::SpacingType spacing;
  for (unsigned i = 0; i < 3; ++i)
  {
    size[i] = d.size[i];
    spacing[i] = d.spacing[i];
  }
  // Allocate sizes the buffer from the region and the vector length, so both must be set before
  // it. Origin and direction stay at ITK's defaults, zero and identity.
  dwi->SetRegions(size);
  dwi->SetSpacing(spacing);
  dwi->SetVectorLength(volumes);
  dwi->Allocate();
  // One pixel serves for all voxels, as SetPixel copies its components into the image buffer.
  // Allocate leaves that buffer uninitialized, so the loops below must cover the full size.
  DwiImage::PixelType pixel(volumes);
  for (unsigned z = 0; z < d.size[2]; ++z)
    for (unsigned y = 0; y < d.size[1]; ++y)
      for (unsigned x = 0; x < d.size[0]; ++x)
      {
        for (unsigned v = 0; v < volumes; ++v)
          pixel[v] = d.value(x, y, z, v);
        dwi->SetPixel({{x, y, z}}, pixel);
      }

  itk::MetaDataDictionary& header = dwi->GetMetaDataDictionary();
  // Written even when there are no directions. It is stored as a string, the type in which ITK's
  // NRRD reader delivers key/value pairs.
  itk::EncapsulateMetaData<std::string>(header, "DWMRI_b-value", "1000");
  for (std::size_t i = 0; i < d.directions.size(); ++i)
  {
    char key[48];
    // Numbers start at 0 and are padded to four digits, so index 7 gives DWMRI_gradient_0007. Even
    // a 20-digit index needs only 36 characters with the terminator, well inside the buffer.
    std::snprintf(key, sizeof key, "DWMRI_gradient_%04zu", i);
    // std::to_string writes six decimals, so a component of 1/sqrt(3) is stored as 0.577350.
    // Gradients read back from the header match the directions only to about 1e-6.
    const Vector3d& g = d.directions[i];
    itk::EncapsulateMetaData<std::string>(header, key,
                                          std::to_string(g[0]) + " " + std::to_string(g[1]) + " " +
                                              std::to_string(g[2]));
  }
  if (d.space)
    itk::EncapsulateMetaData<std::string>(header, "NRRD_space", d.space);
  // The dictionary is typed, so a reader finds this entry only by asking for the same nested
  // vector type. The matrix is a quarter turn about the first axis. It differs from its transpose,
  // so mixing up rows and columns shows.
  if (d.measurementFrame)
    itk::EncapsulateMetaData<std::vector<std::vector<double>>>(header, "NRRD_measurement frame",
                                                               {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}});
  return dwi;
}

// A file name that no write can reach, and what stands there before.
struct UnwritableTarget
{
  // A label that tells the targets apart in a failure message.
  std::string what;
  QString fileName;
  // Uses the same markers as contents(), so after a refused write the two can be compared
  // directly.
  std::string contentsBefore;

  // The file's text; "<absent>" when there is none, "<folder>" for a folder.
  std::string contents() const
  {
    // Built anew on each call, so it sees the disk as it is now and not as it was before the
    // write.
    const QFileInfo info(fileName);
    // Has to come before the other checks, because a folder also counts as existing and would
    // otherwise be read as a text file.
    if (info.isDir())
      return "<folder>";
    if (!info.exists())
      return "<absent>";
    return readTextFile(QFile::encodeName(fileName).toStdString());
  }
};

// Root writes through file permissions, so as root the targets are a folder
// in the file's place and a folder of the kernel's.
inline std::vector<UnwritableTarget> unwritableTargets(const ScratchDir& scratch)
{
  // The effective user is the one whose rights the kernel checks on a write.
  const bool root = geteuid() == 0;
  std::vector<UnwritableTarget> targets;

  const QString locked = QString::fromStdString(scratch.path("locked.xml"));
  if (root)
  {
    // A folder cannot be opened as a file for writing, whatever the user's rights.
    QDir().mkpath(locked);
    targets.push_back({"an unwritable file", locked, "<folder>"});
  }
  else
  {
    // The text must be written before the permissions drop. Owner read access stays, so contents()
    // can still compare it later. A second call with the same scratch folder would meet the file
    // already read-only.
    writeTextFile(scratch.path("locked.xml"), "earlier protocol");
    QFile::setPermissions(locked, QFile::ReadOwner);
    targets.push_back({"an unwritable file", locked, "earlier protocol"});
  }

  // Ordinary files cannot be created in /proc, even by root, so this name stays absent.
  if (root)
    targets.push_back({"an unwritable folder", "/proc/zentrel-protocol.xml", "<absent>"});
  else
  {
    const QString folder = QString::fromStdString(scratch.path("read-only"));
    QDir().mkpath(folder);
    // Execute permission is kept so that names inside can still be looked up; taking away write
    // permission is what stops a new file from being created.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    targets.push_back({"an unwritable folder", folder + "/p.xml", "<absent>"});
  }

  // Neither "no" nor "no/such" is created here, so opening the file fails for root and other users
  // alike.
  targets.push_back(
      {"a missing folder", QString::fromStdString(scratch.path("no/such/p.xml")), "<absent>"});
  return targets;
}

// Every field of every section, reals within the tolerance (0: equal).
inline void expectSameProtocol(Protocol& a, Protocol& b, double tolerance,
                               const std::string& context)
{
  // Adds the context to each failure reported until the function returns, which tells apart
  // several comparisons in one test.
  SCOPED_TRACE(context);
  // The margin is relative for large values and absolute for small ones. With a tolerance of 1e-6,
  // x = 1000 allows 0.001 while x = 0.5 allows 1e-6. Only the first protocol's value sets the
  // scale.
  const auto real = [tolerance](double x, double y, const char* name)
  {
    if (tolerance == 0.0)
      EXPECT_EQ(x, y) << name;
    else
      EXPECT_NEAR(x, y, tolerance * std::max(1.0, std::abs(x))) << name;
  };
  const auto vector = [&](const Vector3d& x, const Vector3d& y, const char* name)
  {
    for (unsigned i = 0; i < 3; ++i)
      real(x[i], y[i], name);
  };
  const auto matrix = [&](const Matrix3d& x, const Matrix3d& y, const char* name)
  {
    for (unsigned i = 0; i < 3; ++i)
      for (unsigned j = 0; j < 3; ++j)
        real(x(i, j), y(i, j), name);
  };

  // EXPECT rather than ASSERT lets one run list all the differences. A field added to a protocol
  // has to be added here too, or a difference in it goes unnoticed.
  EXPECT_EQ(a.GetQCOutputDirectory(), b.GetQCOutputDirectory());
  EXPECT_EQ(a.GetQCedDWIFileNameSuffix(), b.GetQCedDWIFileNameSuffix());
  EXPECT_EQ(a.GetReportFileNameSuffix(), b.GetReportFileNameSuffix());
  real(a.GetBadGradientPercentageTolerance(), b.GetBadGradientPercentageTolerance(), "tolerance");
  EXPECT_EQ(a.GetReportType(), b.GetReportType());
  EXPECT_EQ(a.getBaselineNumber(), b.getBaselineNumber());
  EXPECT_EQ(a.getBValueNumber(), b.getBValueNumber());
  EXPECT_EQ(a.getgradientDirNumber(), b.getgradientDirNumber());
  EXPECT_EQ(a.getRepetitionNumber(), b.getRepetitionNumber());

  // Each section is compared in full even when its check is switched off, so settings of an
  // inactive step must agree as well.
  const ImageProtocol& i = a.GetImageProtocol();
  const ImageProtocol& j = b.GetImageProtocol();
  EXPECT_EQ(i.bCheck, j.bCheck);
  EXPECT_EQ(i.type, j.type);
  EXPECT_EQ(i.space, j.space);
  EXPECT_EQ(i.dimension, j.dimension);
  // The index is k because i and j already name the two image protocols.
  for (unsigned k = 0; k < 4; ++k)
    EXPECT_EQ(i.size[k], j.size[k]) << "size " << k;
  vector(i.origin, j.origin, "origin");
  vector(i.spacing, j.spacing, "spacing");
  matrix(i.spacedirection, j.spacedirection, "spacedirection");
  EXPECT_EQ(i.bCrop, j.bCrop);
  EXPECT_EQ(i.croppedDWIFileNameSuffix, j.croppedDWIFileNameSuffix);
  EXPECT_EQ(i.reportFileNameSuffix, j.reportFileNameSuffix);
  EXPECT_EQ(i.reportFileMode, j.reportFileMode);
  EXPECT_EQ(i.bQuitOnCheckSpacingFailure, j.bQuitOnCheckSpacingFailure);
  EXPECT_EQ(i.bQuitOnCheckSizeFailure, j.bQuitOnCheckSizeFailure);

  const DiffusionProtocol& d = a.GetDiffusionProtocol();
  const DiffusionProtocol& e = b.GetDiffusionProtocol();
  EXPECT_EQ(d.bCheck, e.bCheck);
  real(d.bValue, e.bValue, "bValue");
  // Lists of different length fail once here, and the loop then stops at the shorter one. With 7
  // against 6 gradients the first six are still compared and nothing is read past the end.
  EXPECT_EQ(d.gradients.size(), e.gradients.size());
  for (std::size_t k = 0; k < d.gradients.size() && k < e.gradients.size(); ++k)
    vector(d.gradients[k], e.gradients[k], "gradient");
  matrix(d.measurementFrame, e.measurementFrame, "measurementFrame");
  EXPECT_EQ(d.bUseDiffusionProtocol, e.bUseDiffusionProtocol);
  EXPECT_EQ(d.diffusionReplacedDWIFileNameSuffix, e.diffusionReplacedDWIFileNameSuffix);
  EXPECT_EQ(d.reportFileNameSuffix, e.reportFileNameSuffix);
  EXPECT_EQ(d.reportFileMode, e.reportFileMode);
  EXPECT_EQ(d.bQuitOnCheckFailure, e.bQuitOnCheckFailure);

  const DenoisingLMMSE& n = a.GetDenoisingLMMSEProtocol();
  const DenoisingLMMSE& o = b.GetDenoisingLMMSEProtocol();
  EXPECT_EQ(n.bCheck, o.bCheck);
  EXPECT_EQ(n.LMMSECommand, o.LMMSECommand);
  EXPECT_EQ(n.ParameterSet, o.ParameterSet);
  EXPECT_EQ(n.NumIter, o.NumIter);
  EXPECT_EQ(n.Est_Radius, o.Est_Radius);
  EXPECT_EQ(n.Filter_Radius, o.Filter_Radius);
  EXPECT_EQ(n.Min_VoxelNum_Filter, o.Min_VoxelNum_Filter);
  EXPECT_EQ(n.Min_VoxelNum_Est, o.Min_VoxelNum_Est);
  // These two bounds must match exactly whatever the tolerance, unlike HistogramResolution below.
  EXPECT_EQ(n.MinNoiseSTD, o.MinNoiseSTD);
  EXPECT_EQ(n.MaxNoiseSTD, o.MaxNoiseSTD);
  real(n.HistogramResolution, o.HistogramResolution, "HistogramResolution");
  EXPECT_EQ(n.AbsoluteValue, o.AbsoluteValue);

  const SliceCheckProtocol& s = a.GetSliceCheckProtocol();
  const SliceCheckProtocol& t = b.GetSliceCheckProtocol();
  EXPECT_EQ(s.bCheck, t.bCheck);
  EXPECT_EQ(s.checkTimes, t.checkTimes);
  real(s.headSkipSlicePercentage, t.headSkipSlicePercentage, "headSkip");
  real(s.tailSkipSlicePercentage, t.tailSkipSlicePercentage, "tailSkip");
  real(s.correlationDeviationThresholdbaseline, t.correlationDeviationThresholdbaseline,
       "slice baseline deviation");
  real(s.correlationDeviationThresholdgradient, t.correlationDeviationThresholdgradient,
       "slice gradient deviation");
  EXPECT_EQ(s.bSubregionalCheck, t.bSubregionalCheck);
  real(s.subregionalCheckRelaxationFactor, t.subregionalCheckRelaxationFactor, "relaxation");
  EXPECT_EQ(s.outputDWIFileNameSuffix, t.outputDWIFileNameSuffix);
  EXPECT_EQ(s.reportFileNameSuffix, t.reportFileNameSuffix);
  EXPECT_EQ(s.reportFileMode, t.reportFileMode);
  EXPECT_EQ(s.excludedDWINrrdFileNameSuffix, t.excludedDWINrrdFileNameSuffix);
  EXPECT_EQ(s.bQuitOnCheckFailure, t.bQuitOnCheckFailure);

  const InterlaceCheckProtocol& l = a.GetInterlaceCheckProtocol();
  const InterlaceCheckProtocol& m = b.GetInterlaceCheckProtocol();
  EXPECT_EQ(l.bCheck, m.bCheck);
  // The labels name the section because translationThreshold and rotationThreshold also occur in
  // the gradient check, and a bare field name would not show which one differs.
  real(l.correlationThresholdBaseline, m.correlationThresholdBaseline, "interlace baseline");
  real(l.correlationThresholdGradient, m.correlationThresholdGradient, "interlace gradient");
  real(l.correlationDeviationBaseline, m.correlationDeviationBaseline, "interlace baseline dev");
  real(l.correlationDeviationGradient, m.correlationDeviationGradient, "interlace gradient dev");
  real(l.translationThreshold, m.translationThreshold, "interlace translation");
  real(l.rotationThreshold, m.rotationThreshold, "interlace rotation");
  EXPECT_EQ(l.outputDWIFileNameSuffix, m.outputDWIFileNameSuffix);
  EXPECT_EQ(l.reportFileNameSuffix, m.reportFileNameSuffix);
  EXPECT_EQ(l.reportFileMode, m.reportFileMode);
  EXPECT_EQ(l.excludedDWINrrdFileNameSuffix, m.excludedDWINrrdFileNameSuffix);
  EXPECT_EQ(l.bQuitOnCheckFailure, m.bQuitOnCheckFailure);

  const BaselineAverageProtocol& v = a.GetBaselineAverageProtocol();
  const BaselineAverageProtocol& w = b.GetBaselineAverageProtocol();
  EXPECT_EQ(v.bAverage, w.bAverage);
  EXPECT_EQ(v.averageMethod, w.averageMethod);
  real(v.stopThreshold, w.stopThreshold, "stopThreshold");
  EXPECT_EQ(v.outputDWIFileNameSuffix, w.outputDWIFileNameSuffix);
  EXPECT_EQ(v.reportFileNameSuffix, w.reportFileNameSuffix);
  EXPECT_EQ(v.reportFileMode, w.reportFileMode);

  const EddyMotionCorrectionProtocol& x = a.GetEddyMotionCorrectionProtocol();
  const EddyMotionCorrectionProtocol& y = b.GetEddyMotionCorrectionProtocol();
  EXPECT_EQ(x.bCorrect, y.bCorrect);
  EXPECT_EQ(x.numberOfBins, y.numberOfBins);
  EXPECT_EQ(x.numberOfSamples, y.numberOfSamples);
  real(x.translationScale, y.translationScale, "translationScale");
  real(x.stepLength, y.stepLength, "stepLength");
  real(x.relaxFactor, y.relaxFactor, "relaxFactor");
  EXPECT_EQ(x.maxNumberOfIterations, y.maxNumberOfIterations);
  EXPECT_EQ(x.outputDWIFileNameSuffix, y.outputDWIFileNameSuffix);
  EXPECT_EQ(x.reportFileNameSuffix, y.reportFileNameSuffix);
  EXPECT_EQ(x.reportFileMode, y.reportFileMode);

  const GradientCheckProtocol& g = a.GetGradientCheckProtocol();
  const GradientCheckProtocol& h = b.GetGradientCheckProtocol();
  EXPECT_EQ(g.bCheck, h.bCheck);
  real(g.translationThreshold, h.translationThreshold, "gradient translation");
  real(g.rotationThreshold, h.rotationThreshold, "gradient rotation");
  EXPECT_EQ(g.outputDWIFileNameSuffix, h.outputDWIFileNameSuffix);
  EXPECT_EQ(g.reportFileNameSuffix, h.reportFileNameSuffix);
  EXPECT_EQ(g.reportFileMode, h.reportFileMode);
  EXPECT_EQ(g.excludedDWINrrdFileNameSuffix, h.excludedDWINrrdFileNameSuffix);
  EXPECT_EQ(g.bQuitOnCheckFailure, h.bQuitOnCheckFailure);

  const DenoisingJointLMMSE& p = a.GetDenoisingJointLMMSE();
  const DenoisingJointLMMSE& q = b.GetDenoisingJointLMMSE();
  EXPECT_EQ(p.bCheck, q.bCheck);
  EXPECT_EQ(p.JointLMMSECommand, q.JointLMMSECommand);
  EXPECT_EQ(p.ParameterSet, q.ParameterSet);
  EXPECT_EQ(p.NumNeighborGradients, q.NumNeighborGradients);
  EXPECT_EQ(p.Est_Radius, q.Est_Radius);
  EXPECT_EQ(p.Filter_Radius, q.Filter_Radius);

  const DTIProtocol& r = a.GetDTIProtocol();
  const DTIProtocol& u = b.GetDTIProtocol();
  EXPECT_EQ(r.bCompute, u.bCompute);
  EXPECT_EQ(r.narvofitCommand, u.narvofitCommand);
  EXPECT_EQ(r.narvomapCommand, u.narvomapCommand);
  EXPECT_EQ(r.method, u.method);
  // Compared exactly, even when a tolerance is given.
  EXPECT_EQ(r.baselineThreshold, u.baselineThreshold);
  EXPECT_EQ(r.mask, u.mask);
  EXPECT_EQ(r.tensorSuffix, u.tensorSuffix);
  EXPECT_EQ(r.idwiSuffix, u.idwiSuffix);
  EXPECT_EQ(r.baselineSuffix, u.baselineSuffix);
  EXPECT_EQ(r.faSuffix, u.faSuffix);
  EXPECT_EQ(r.mdSuffix, u.mdSuffix);
  EXPECT_EQ(r.coloredfaSuffix, u.coloredfaSuffix);
  EXPECT_EQ(r.frobeniusnormSuffix, u.frobeniusnormSuffix);
  // These switches pair with the suffixes above. A suffix is compared even if its output is
  // switched off, so it must not get lost with the switch.
  EXPECT_EQ(r.bidwi, u.bidwi);
  EXPECT_EQ(r.bbaseline, u.bbaseline);
  EXPECT_EQ(r.bfa, u.bfa);
  EXPECT_EQ(r.bmd, u.bmd);
  EXPECT_EQ(r.bcoloredfa, u.bcoloredfa);
  EXPECT_EQ(r.bfrobeniusnorm, u.bfrobeniusnorm);
  EXPECT_EQ(r.reportFileNameSuffix, u.reportFileNameSuffix);
  EXPECT_EQ(r.reportFileMode, u.reportFileMode);
}
} // namespace zentrel::protocoltest
