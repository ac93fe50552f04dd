// The tree-filling side of XmlStreamReader: rows of a QTreeWidget. Only the
// desktop links it, so the batch program needs no widgets.
#include "XmlStreamReader.h"
#include "XmlStreamWriter.h"

#include <QBrush>
#include <QTreeWidget>
#include <QTreeWidgetItem>

namespace
{
class TreeWidgetRows : public XmlStreamReader::TreeRows
{
public:
  explicit TreeWidgetRows(QTreeWidget* tree) : tree(tree) {}

  // A null parent puts the row at the top level, under the tree's invisible root. Either way the
  // parent item given to the constructor owns the new row.
  QTreeWidgetItem* AddRow(QTreeWidgetItem* parent, const QString& name) override
  {
    auto* row = new QTreeWidgetItem(parent ? parent : tree->invisibleRootItem());
    row->setText(0, name);
    return row;
  }

  void SetText(QTreeWidgetItem* row, int column, const QString& text) override
  {
    row->setText(column, text);
  }

  void SetMark(QTreeWidgetItem* row, int column, Mark mark) override
  {
    // A verdict row gets only the stored mark and keeps its text colour.
    if (mark == Mark::Processing)
    {
      row->setData(column, XmlStreamWriter::MarkRole, QStringLiteral("processing"));
      return;
    }
    row->setForeground(column, QBrush(mark == Mark::Green ? Qt::green : Qt::red));
    // The stored word comes back as the element name when XmlStreamWriter saves the row, so it
    // must stay a valid element name.
    row->setData(column, XmlStreamWriter::MarkRole,
                 mark == Mark::Green ? QStringLiteral("green") : QStringLiteral("red"));
  }

private:
  QTreeWidget* tree;
};
} // namespace

XmlStreamReader::XmlStreamReader(QTreeWidget* tree) : treeWidget(tree)
{
  // With a null tree no row target is made here.
  if (tree)
    rows = std::make_unique<TreeWidgetRows>(tree);
}
