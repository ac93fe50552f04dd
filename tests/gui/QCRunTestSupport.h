#pragma once

#include "DwiFile.h"
#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "GuiTestSupport.h"
#include "IntensityMotionCheckPanel.h"
#include "ModelTestSupport.h"
#include "QCResult.h"
#include "XmlStreamReader.h"

#include <QMainWindow>
#include <QStringList>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

// What the QC run's and the result tree's tests share: a panel holding a
// small DWI as the main window hands it over, its dialogs answered by the
// test, its status texts kept.
namespace zentrel::qcruntest
{
using DwiImage = IntensityMotionCheckPanel::DwiImageType;

// The row at a path of names ("DWI Check/gradient_0001/QC_Index"), or null.
inline QTreeWidgetItem* rowAt(QTreeWidget* tree, const QString& path)
{
  QTreeWidgetItem* row = tree->invisibleRootItem();
  for (const QString& name : path.split(QLatin1Char('/')))
  {
    QTreeWidgetItem* next = nullptr;
    for (int k = 0; k < row->childCount() && !next; ++k)
      if (row->child(k)->text(0) == name)
        next = row->child(k);
    if (!next)
      return nullptr;
    row = next;
  }
  return row;
}

inline QString textAt(QTreeWidget* tree, const QString& path, int column)
{
  QTreeWidgetItem* row = rowAt(tree, path);
  return row ? row->text(column) : QStringLiteral("<missing>");
}

class PanelWithDwi : public ::testing::Test
{
protected:
  PanelWithDwi()
  {
    QObject::connect(panel, &IntensityMotionCheckPanel::status,
                     [this](const QString& text) { statusTexts << text; });
  }

  // Writes the DWI to the scratch folder and hands it to the panel.
  void giveDwi(DwiImage::Pointer dwi, const std::string& name = "dwi.nrrd")
  {
    dwiPath = scratch.path(name);
    testing::writeDwi(dwi, dwiPath);
    giveDwiFile(dwiPath);
  }

  void giveDwiFile(const std::string& path)
  {
    dwiPath = path;
    const QString name = QString::fromStdString(path);
    panel->SetFileName(name);
    panel->SetName(name);
    panel->SetDWIImage(DwiFile::ReadDwiFile(path));
    capturedStdout([&] { panel->UpdatePanelDWI(); });
  }

  // A small phantom: 2 baselines and 6 directions.
  static DwiImage::Pointer smallDwi()
  {
    testing::DwiParameters p;
    p.size = {16, 16, 6};
    p.gradients = testing::GradientTable();
    const double s = 1.0 / std::sqrt(2.0);
    const double dirs[][3] = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0},
                              {0, 0, 1}, {s, s, 0}, {s, 0, s}, {0, s, s}};
    for (const auto& d : dirs)
      p.gradients.push_back(testing::makeGradient(d[0], d[1], d[2]));
    return testing::makeDwi(p);
  }

  void invoke(const char* slot) { QMetaObject::invokeMethod(panel, slot, Qt::DirectConnection); }

  QTreeWidget* results() const { return panel->treeWidget_Results; }

  QMainWindow window;
  IntensityMotionCheckPanel* panel = new IntensityMotionCheckPanel(&window);
  guitest::ScriptedDialogs dialogs;
  ScratchDir scratch;
  std::string dwiPath;
  QStringList statusTexts;
};
} // namespace zentrel::qcruntest
