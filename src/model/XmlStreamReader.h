#pragma once

#include <QDomElement>
#include <QDomNodeList>
#include <QString>
#include <QXmlStreamReader>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Protocol;
class QCResult;
class QTreeWidget;
class QTreeWidgetItem;

// Reads protocol XML files (into a tree or a Protocol) and QC-result XML files
// (into a tree and a QCResult).
class XmlStreamReader
{
public:
  struct ITEM
  {
    QString parameter;
    QString value;
  };

  // Where the reads that fill a tree put their rows. The desktop's library
  // has the one on a QTreeWidget; the batch program builds without it.
  class TreeRows
  {
  public:
    // How a row's text was written in the file: a measurement's colour, or
    // a verdict held in a "processing" element rather than a "value".
    enum class Mark
    {
      Green,
      Red,
      Processing
    };
    virtual ~TreeRows() = default;
    // A new row under parent (null: the top level) with its first column's text.
    virtual QTreeWidgetItem* AddRow(QTreeWidgetItem* parent, const QString& name) = 0;
    virtual void SetText(QTreeWidgetItem* row, int column, const QString& text) = 0;
    virtual void SetMark(QTreeWidgetItem* row, int column, Mark mark) = 0;
  };

  // Reads into the records only.
  XmlStreamReader();
  // Reads into the tree as well (null: none); built by the desktop's library.
  explicit XmlStreamReader(QTreeWidget* tree);
  ~XmlStreamReader();

  void setProtocol(Protocol* p) { protocol = p; }
  void setQCRESULT(QCResult* r) { QCRESULT = r; }

  // Mode 0 fills the tree, mode 1 the protocol (which is cleared first in any
  // mode). False after a file or parse error, with an "Error: " line; a file
  // that is no regular file, or that declares a document type, is refused
  // unread.
  bool readFile(const QString& fileName, int mode);

  // Fills the tree and the QC result record. The mode is not used.
  bool readFile_QCResult(const QString& fileName, int mode);

  // The key and text of the first number that did not parse, and what it
  // should have been.
  struct BadValue
  {
    QString key;
    QString text;
    const char* kind;
  };

  // The number that failed the last protocol read, if one did.
  const std::optional<BadValue>& refusedValue() const { return badValue; }

private:
  // Protocol files. Each read starts on its element's start tag and ends on
  // the token after its end tag.
  void readProtocolSettingsElement(int mode);
  void readEntryElement();
  void readEntryElement(QTreeWidgetItem* parent);
  void readValueElement();
  void readValueElement(QTreeWidgetItem* item, QString& values);
  void skipUnknownElement();
  // Walks the current element's content up to its end tag, handing every
  // child start tag to onStartElement; false when that stopped the walk.
  bool readElementContent(const std::function<bool()>& onStartElement);
  void InitializeProtocolStringValues();
  void parseXMLParametersToProtocol();
  // Throws ProtocolValue::NotANumber for a number that does not parse.
  void parseXMLParameterToProtocol(const ITEM& item);
  // One more level of elements; false (the parse stopped) beyond the limit.
  bool enterElement();
  struct NestingLevel
  {
    explicit NestingLevel(XmlStreamReader& reader) : reader(reader) {}
    ~NestingLevel() { --reader.nesting; }
    XmlStreamReader& reader;
  };

  // QC-result files.
  void InitializeQCRESULTStringValue();
  void parseQCResultElement(const QDomElement& root);
  void GetImgInfoParsing(const QDomNode& node);
  void GetDiffInfoParsing(const QDomNode& node);
  void parseEntryElement_QCResult_ImgInfo(const QDomElement& element, QTreeWidgetItem* parent);
  void parseValueElement_QCResult_ImgInfo(const QDomElement& element, QTreeWidgetItem* item,
                                          QString& values);
  void LoadQCResultFromImgInfoParsing();
  void LoadQCResultFromDiffInfoParsing();
  QDomNodeList GetDWICheckParsing(const QDomNode& node);
  void parseEntryElement_QCResult_DWICheck(const QDomNodeList& children,
                                           QTreeWidgetItem* dwiCheckItem);
  void parseEntryElement_QCResult_GradientDWICheck(const QDomElement& element,
                                                   QTreeWidgetItem* parent);
  void parseValueElement_QCResult_GradientDWICheck(const QDomElement& element,
                                                   QTreeWidgetItem* item, QString& values);
  void LoadQCResultFromDWICheckParsing();
  void LoadQCResultFromDWICheckGradientParsing(int gradientNumber);
  int qcResultCode(const QString& keyword) const;
  // Sets each flag whose keyword stands in parametersQCResult to (value == "Pass").
  void setPassFlags(const std::map<int, bool*>& flags);
  // The tree's rows; nothing when there is no tree.
  QTreeWidgetItem* addRow(QTreeWidgetItem* parent, const QString& name);
  void setRowText(QTreeWidgetItem* row, int column, const QString& text);

  std::map<std::string, int> s_mapProtocolStringValues;
  std::map<std::string, int> s_mapQCRESULTStringValue;
  std::vector<ITEM> paremeters;
  std::vector<ITEM> parametersQCResult;
  std::vector<ITEM> parametersQCResult_Gradient;
  QTreeWidget* treeWidget = nullptr;
  QTreeWidgetItem* tree_item_DWICheck = nullptr;
  Protocol* protocol = nullptr;
  QCResult* QCRESULT = nullptr;
  QXmlStreamReader reader;
  std::unique_ptr<TreeRows> rows;
  int nesting = 0;
  std::optional<BadValue> badValue;
};
