// The gradient-mapping file: which original gradients each volume of the
// QC'ed DWI stands for.
#include "DialogSeam.h"
#include "IntensityMotionCheckPanel.h"
#include "SavedFile.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QXmlStreamWriter>

#include <iostream>

namespace
{
using PanelMapping = IntensityMotionCheckPanel::m_Original_ForcedConformance_Mapping;

// Blank-separated decimal ids; runs of blanks count as one separator. False,
// with the offending part, when a part is not a number.
bool AppendOriginalIds(const QString& text, std::vector<int>& ids, QString& why)
{
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  for (const QString& part : text.split(blanks, Qt::SkipEmptyParts))
  {
    bool ok = false;
    const int id = part.toInt(&ok, 10);
    if (!ok)
    {
      why = QStringLiteral("not a gradient index: \"%1\"").arg(part);
      return false;
    }
    ids.push_back(id);
  }
  return true;
}

// Every element below the root is one volume, by position. A volume lists
// the ids of all its elements, so a merged baseline written one id per
// element reads back whole, and one element may hold several ids.
bool MappingFromDocument(const QDomDocument& document, std::vector<PanelMapping>& mapping,
                         QString& why)
{
  int position = 0;
  for (QDomElement entry = document.documentElement().firstChildElement(); !entry.isNull();
       entry = entry.nextSiblingElement(), ++position)
  {
    PanelMapping volume;
    volume.index_ForcedConformance = position;
    for (QDomElement id = entry.firstChildElement(); !id.isNull(); id = id.nextSiblingElement())
      if (!AppendOriginalIds(id.text(), volume.index_original, why))
        return false;
    mapping.push_back(std::move(volume));
  }
  return true;
}
} // namespace

bool IntensityMotionCheckPanel::OpenMappingXML()
{
  const QString fileName = DialogSeam::current().getOpenFileName(
      this, tr("Select Mapping file"), lineEdit_Protocol->text(), tr("xml Files (*.xml)"), {});
  if (fileName.isEmpty())
  {
    std::cerr << "Error: Failed in opening file." << std::endl;
    return false;
  }
  QDomDocument document(QStringLiteral("mydocument"));
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
  {
    std::cerr << "Error: Failed in reading file." << fileName.toStdString() << ": "
              << file.errorString().toStdString() << std::endl;
    return false;
  }
  if (!document.setContent(&file))
  {
    file.close();
    return false;
  }
  file.close();

  std::vector<PanelMapping> mapping;
  QString why;
  if (!MappingFromDocument(document, mapping, why))
  {
    std::cerr << "Error: Failed in reading file." << fileName.toStdString() << ": "
              << why.toStdString() << std::endl;
    emit status(tr("Error: Cannot read mapping file %1").arg(fileName));
    return false;
  }
  t_Original_ForcedConformance_Mapping = std::move(mapping);
  return true;
}

void IntensityMotionCheckPanel::Building_Mapping_XML()
{
  // The worker writes the driver's mapping during a run.
  if (IsRunning())
    return;
  const QString fileName = QFile::decodeName(DwiFileName.c_str()) + "_MappingXML.xml";
  const auto mapping =
      myIntensityThread.GetIntensityMotionCheck()->get_Original_ForcedConformance_Mapping();

  QSaveFile file(fileName);
  bool written = file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate);
  if (written)
  {
    QXmlStreamWriter xml(&file);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(4);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("MappingSettings"));
    for (std::size_t p = 0; p < mapping.size(); ++p)
    {
      xml.writeStartElement(QStringLiteral("entry"));
      xml.writeAttribute(QStringLiteral("parameter"),
                         QStringLiteral("Conformanced_gradients_%1")
                             .arg(static_cast<qulonglong>(p), 4, 10, QLatin1Char('0')));
      for (int id : mapping[p].index_original)
        xml.writeTextElement(QStringLiteral("Original_id"), QString::number(id));
      xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    written = !xml.hasError() && CommitSavedFile(file);
  }
  if (!written)
  {
    std::cerr << "Error: Cannot write file " << fileName.toStdString() << ": "
              << file.errorString().toStdString() << std::endl;
    emit status(tr("Error: Cannot write file %1").arg(fileName));
  }
}
