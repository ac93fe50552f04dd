/*
 * Reads protocol XML with both a tree widget and a Protocol attached to one XmlStreamReader, and
 * checks which of them is filled. The second argument of readFile chooses: 0 builds tree items, 1
 * fills the record. The protocol must be set before reading, as it is cleared even in tree mode.
 */
#include "ModelTestSupport.h"
#include "Protocol.h"
#include "XmlStreamReader.h"

#include <QTreeWidget>

#include <gtest/gtest.h>

namespace
{
TEST(ProtocolTree, EntriesBecomeItemsWithTheirJoinedValues)
{
  ScratchDir dir;
  // The nested part mixes shapes on purpose: an element other than an entry is skipped together
  // with the entry inside it, and an entry without a parameter still becomes an item, with an
  // empty name. That leaves two children, not three.
  writeTextFile(dir.path("p.xml"),
                "<?xml version=\"1.0\"?>\n<ProtocolSettings>\n"
                "<entry parameter=\"QC_reportType\"><value>1</value></entry>\n"
                "<entry parameter=\"IMAGE_bCheck\"><value>Yes</value>\n"
                "  <entry parameter=\"IMAGE_size\"><value>64</value><value>64</value>"
                "<value>30</value></entry>\n"
                "  <note>skipped <entry parameter=\"hidden\"/></note>\n"
                "  <entry><value>x</value></entry>\n"
                "  <value>late</value>\n"
                "</entry>\n"
                "<entry parameter=\"QC_QCOutputDirectory\"></entry>\n"
                "</ProtocolSettings>\n");
  QTreeWidget tree;
  tree.setColumnCount(2);
  Protocol protocol;
  XmlStreamReader reader(&tree);
  reader.setProtocol(&protocol);
  // Switched on so that clearing is visible. The file says Yes as well, so a false afterwards
  // shows that its value was not applied.
  protocol.GetImageProtocol().bCheck = true;
  ASSERT_TRUE(reader.readFile(QString::fromStdString(dir.path("p.xml")), 0));

  ASSERT_EQ(tree.topLevelItemCount(), 3);
  EXPECT_EQ(tree.topLevelItem(0)->text(0), "QC_reportType");
  EXPECT_EQ(tree.topLevelItem(0)->text(1), "1");
  QTreeWidgetItem* image = tree.topLevelItem(1);
  // A value after the nested entries still belongs to the entry holding it.
  EXPECT_EQ(image->text(1), "Yes, late");
  ASSERT_EQ(image->childCount(), 2);
  EXPECT_EQ(image->child(0)->text(0), "IMAGE_size");
  EXPECT_EQ(image->child(0)->text(1), "64, 64, 30");
  EXPECT_EQ(image->child(1)->text(0), "");
  EXPECT_EQ(tree.topLevelItem(2)->text(1), "");
  // Tree mode fills no protocol, but the protocol is still cleared first.
  EXPECT_FALSE(protocol.GetImageProtocol().bCheck);
  // The file's 64 is not taken over, and clearing leaves the default size in place.
  EXPECT_EQ(protocol.GetImageProtocol().size[0], 128u);
}

TEST(ProtocolTree, ASavedProtocolFillsTheTreeAndTheRecordFromOneReader)
{
  ScratchDir dir;
  Protocol saved;
  saved.GetDiffusionProtocol().gradients = {Vector3d(0, 0, 0), Vector3d(1, 0, 0)};
  ASSERT_TRUE(saved.Save(dir.path("p.xml")));

  QTreeWidget tree;
  Protocol protocol;
  XmlStreamReader reader(&tree);
  reader.setProtocol(&protocol);
  const QString name = QString::fromStdString(dir.path("p.xml"));
  ASSERT_TRUE(reader.readFile(name, 0));
  ASSERT_TRUE(reader.readFile(name, 1));
  // Still 13 after the second read, so filling the record adds no items to the tree.
  EXPECT_EQ(tree.topLevelItemCount(), 13);
  EXPECT_EQ(protocol.GetDiffusionProtocol().gradients.size(), 2u);
  EXPECT_TRUE(protocol.GetDTIProtocol().bCompute);
}
} // namespace
