#pragma once

#include "BatchTestSupport.h"
#include "ModelTestSupport.h"
#include "ViewsFixture.h"
#include "XmlStreamReader.h"

#include <QFile>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <map>
#include <string>

// The main window on the virtual display running QC from its panel: the
// open road, a protocol file loaded through the panel, the run button.
namespace zentrel::qcruntest
{
class WindowRunningQC : public guitest::WindowWithViews
{
protected:
  void SetUp() override
  {
    showWindow();
    QObject::connect(&panel()->myIntensityThread, &QThread::finished, &listener,
                     [this] { ++runsEnded; });
  }

  std::string path(const std::string& name) const { return scratch.path(name); }

  void openDwi(const std::string& file)
  {
    capturedStdout([&] { open(QString::fromStdString(file)); });
  }

  void loadProtocol(const std::string& file)
  {
    dialogs.fileAnswers.push_back(QString::fromStdString(file));
    capturedStdout([&] { panel()->toolButton_ProtocolFileOpen->click(); });
  }

  // Clicks run and serves the event loop until the worker's end has arrived.
  std::string runToEnd(int seconds)
  {
    const int before = runsEnded;
    return capturedStdout(
        [&]
        {
          panel()->pushButton_RunPipeline->click();
          EXPECT_TRUE(guitest::waitUntil([&] { return runsEnded > before; }, seconds * 1000));
        });
  }

  ScratchDir scratch;
  QObject listener;
  int runsEnded = 0;
};

// Every row of a QC-result file read into a tree: "parent/name" to the texts
// of its value and processing columns (whichever the writer used).
inline std::map<std::string, std::string> resultRows(const std::string& file)
{
  QTreeWidget tree;
  QCResult result;
  XmlStreamReader reader(&tree);
  reader.setQCRESULT(&result);
  EXPECT_TRUE(reader.readFile_QCResult(QString::fromStdString(file), 2)) << file;
  std::map<std::string, std::string> rows;
  std::function<void(QTreeWidgetItem*, const std::string&)> walk =
      [&](QTreeWidgetItem* item, const std::string& parent)
  {
    const std::string name = parent + "/" + item->text(0).toStdString();
    rows[name] = (item->text(1) + "|" + item->text(2)).toStdString();
    for (int k = 0; k < item->childCount(); ++k)
      walk(item->child(k), name);
  };
  for (int k = 0; k < tree.topLevelItemCount(); ++k)
    walk(tree.topLevelItem(k), "");
  return rows;
}
} // namespace zentrel::qcruntest
