/*
 * Loads two kinds of XML into records and, where a tree is attached, into its rows. Protocol files
 * are streamed token by token: in mode 1 the entries collect in a flat list of keys and texts,
 * which a table of rules applies to the protocol once the root element has been walked. QC-result
 * files are parsed whole into a DOM and read by position, section after section, through similar
 * lists that are copied to the record after each section. In these lists a value goes to the entry
 * pushed last, so an entry's values have to come before its child entries.
 */
#include "XmlStreamReader.h"

#include "Protocol.h"
#include "ProtocolKeyTable.h"
#include "QCResult.h"

#include <QDomDocument>
#include <QFile>

#include <sys/stat.h>

#include <iostream>

namespace
{
// File names in messages, in the local 8-bit encoding.
std::string localName(const QString& fileName)
{
  return QFile::encodeName(fileName).toStdString();
}

// The separator depends on the text gathered so far, not on a count: "a" then "b" with ", " gives
// "a, b", but an empty first text leaves no mark, so "" then "b" gives "b".
void appendJoined(QString& joined, const QString& text, const QString& separator)
{
  if (!joined.isEmpty())
    joined += separator;
  joined += text;
}

// A direction value: its parts at single blanks, empty parts kept.
void readDirection(const QString& value, Direction& direction)
{
  const QStringList parts = value.split(" ", Qt::KeepEmptyParts);
  for (int k = 0; k < 3 && k < parts.size(); ++k)
    direction[k] = parts[k].toDouble();
}
} // namespace

// Leaves rows null, so the row helpers do nothing and a mode 0 read stops at its first entry.
XmlStreamReader::XmlStreamReader() = default;

// Only rows is owned. The protocol, the QC record and the tree widget are plain pointers, so they
// have to outlive their use here and are not deleted with the reader.
XmlStreamReader::~XmlStreamReader() = default;

// ---------------------------------------------------------------------------
// Protocol files

bool XmlStreamReader::readFile(const QString& fileName, int mode)
{
  // Cleared before the file is even looked at, so after a failed read the caller holds a cleared
  // protocol, not the one from before.
  if (protocol)
    protocol->clear();
  nesting = 0;
  // Without this, refusedValue() could still report a number from an earlier read.
  badValue.reset();

  // A FIFO or a device would be read forever, or block the reader.
  struct stat status;
  // stat follows links, so a link to a regular file passes. When stat itself fails, as for a
  // missing file, the open below is left to fail and report the reason.
  if (stat(QFile::encodeName(fileName).constData(), &status) == 0 && !S_ISREG(status.st_mode))
  {
    std::cerr << "Error: Cannot read file " << localName(fileName) << ": it is not a regular file"
              << std::endl;
    return false;
  }
  QFile file(fileName);
  if (!file.open(QFile::ReadOnly | QFile::Text))
  {
    std::cerr << "Error: Cannot read file " << localName(fileName) << ": "
              << file.errorString().toStdString() << std::endl;
    return false;
  }

  // The reader is a member and the file a local, so the device has to be detached again before
  // this method returns.
  reader.setDevice(&file);
  reader.readNext();
  // atEnd() also turns true after an error, so each raiseError below ends the loop without moving
  // the reader on. The branch for the root element needs no readNext either, because that read
  // already stops on the token after the end tag.
  while (!reader.atEnd())
  {
    if (reader.isStartElement())
    {
      if (reader.name() == QLatin1String("ProtocolSettings"))
        readProtocolSettingsElement(mode);
      else
        reader.raiseError(QStringLiteral("Not a ProtocolSettings file"));
    }
    else if (reader.isDTD())
    {
      // Its entities could stand for any text, or a file's, where a value
      // belongs; the predefined ones need no declaration.
      reader.raiseError(QStringLiteral(
          "it holds a document type declaration, which a protocol file does not take"));
    }
    else
    {
      reader.readNext();
    }
  }

  file.close();
  // The error state and its text are copied first because setDevice resets the reader and would
  // wipe both.
  const bool parseFailed = reader.hasError();
  const QString parseError = reader.errorString();
  reader.setDevice(nullptr);
  if (parseFailed)
  {
    std::cerr << "Error: Failed to parse file " << localName(fileName) << ": "
              << parseError.toStdString() << std::endl;
    return false;
  }
  if (file.error() != QFile::NoError)
  {
    std::cerr << "Error: Cannot read file " << localName(fileName) << ": "
              << file.errorString().toStdString() << std::endl;
    return false;
  }
  // Tested last, as it is set only after the XML has been walked. The values in front of the bad
  // one are already in the protocol by then, so a false result means that the protocol must not be
  // used.
  if (badValue)
  {
    std::cerr << "Error: " << localName(fileName) << ": " << badValue->key.toStdString()
              << " holds \"" << badValue->text.toStdString() << "\", which is not "
              << badValue->kind << std::endl;
    return false;
  }
  return true;
}

// Starts on the element's start tag. The callback has to move the reader past its child's end tag:
// that is why an end tag seen in this loop is the element's own, and a callback that stays put
// would be called again for the same child. The result is true after a parse error as well;
// readFile finds that error later.
bool XmlStreamReader::readElementContent(const std::function<bool()>& onStartElement)
{
  reader.readNext();
  while (!reader.atEnd())
  {
    if (reader.isEndElement())
    {
      reader.readNext();
      return true;
    }
    // Text, white space and comments between child elements are passed over here, so only start
    // tags reach the callback.
    if (!reader.isStartElement())
      reader.readNext();
    else if (!onStartElement())
      return false;
  }
  return true;
}

void XmlStreamReader::readProtocolSettingsElement(int mode)
{
  // The two entry reads differ only in their argument: with nullptr the entry becomes a top-level
  // row of the tree, without an argument it is added to the list for the protocol.
  const bool complete = readElementContent(
      [&]
      {
        if (reader.name() != QLatin1String("entry"))
          skipUnknownElement();
        else if (mode == 0 && rows)
          readEntryElement(nullptr);
        else if (mode == 1 && protocol)
          readEntryElement();
        else
        {
          // The reader stays on the entry's start tag. Back in readFile that tag is not
          // ProtocolSettings, so the loop there raises an error and the read ends with false.
          std::cout << "invalid setting reading mode" << std::endl;
          return false;
        }
        return true;
      });

  // Applying waits for the end of the root element because an entry's text is complete only when
  // its last value has been joined.
  if (complete && mode == 1)
  {
    // Has to come first: the parameters are looked up in the map filled here.
    InitializeProtocolStringValues();
    parseXMLParametersToProtocol();
  }
}

// Protocol files nest a value in an entry in a section switch: nothing
// deeper is ever written, and each level costs the reader stack.
constexpr int kMaximumNesting = 16;

// Counts the level before testing it, so 16 levels pass and the 17th stops the parse. The root
// element and the value elements are not counted; entries and unknown elements share the one
// counter.
bool XmlStreamReader::enterElement()
{
  if (++nesting <= kMaximumNesting)
    return true;
  reader.raiseError(
      QStringLiteral("elements are nested deeper than %1 levels").arg(kMaximumNesting));
  return false;
}

void XmlStreamReader::readEntryElement()
{
  // Has to be created before enterElement, which raises the counter even when it refuses. The
  // destructor then takes that step back on every way out, including the early return.
  const NestingLevel level(*this);
  if (!enterElement())
    return;
  // Pushed before the content is read, so the list follows document order with a parent in front
  // of its children. readValueElement() relies on finding this entry at the back.
  paremeters.push_back({reader.attributes().value("parameter").toString(), QString()});
  readElementContent(
      [this]
      {
        if (reader.name() == QLatin1String("entry"))
          readEntryElement();
        else if (reader.name() == QLatin1String("value"))
          readValueElement();
        else
          skipUnknownElement();
        return true;
      });
}

// The tree form of the read. It keeps nothing in paremeters: the row and the joined text are
// handed down as arguments, so each entry's values stay with its own row even when child entries
// stand between them.
void XmlStreamReader::readEntryElement(QTreeWidgetItem* parent)
{
  const NestingLevel level(*this);
  if (!enterElement())
    return;
  QTreeWidgetItem* item = addRow(parent, reader.attributes().value("parameter").toString());
  QString values;
  readElementContent(
      [this, item, &values]
      {
        if (reader.name() == QLatin1String("entry"))
          readEntryElement(item);
        else if (reader.name() == QLatin1String("value"))
          readValueElement(item, values);
        else
          skipUnknownElement();
        return true;
      });
}

void XmlStreamReader::readValueElement()
{
  // readElementText raises an error when it meets a child element. The reader is then not on an
  // end tag, and the test below keeps it from being moved on.
  const QString text = reader.readElementText();
  if (reader.isEndElement())
    reader.readNext();
  // Several values of one entry become one text, so "1" and "2" reach the rule as "1, 2". The list
  // cannot be empty here, since the calling entry has just pushed itself.
  appendJoined(paremeters.back().value, text, ", ");
}

void XmlStreamReader::readValueElement(QTreeWidgetItem* item, QString& values)
{
  const QString text = reader.readElementText();
  if (reader.isEndElement())
    reader.readNext();
  appendJoined(values, text, ", ");
  // The whole joined text is written again for each value, replacing what the column showed
  // before.
  setRowText(item, 1, values);
}

// Calls itself for every child, so an entry inside an unknown element is dropped with it. The
// levels count toward the limit because this recursion uses the stack just as nested entries do.
void XmlStreamReader::skipUnknownElement()
{
  const NestingLevel level(*this);
  if (!enterElement())
    return;
  readElementContent(
      [this]
      {
        skipUnknownElement();
        return true;
      });
}

void XmlStreamReader::InitializeProtocolStringValues()
{
  // The code stored here is used later as a position in the same table, counted from 1. The codes
  // must therefore run 1, 2, 3 and so on in table order.
  for (const ProtocolKeyRule& rule : protocolKeyRules())
    s_mapProtocolStringValues[rule.key] = rule.code;
}

void XmlStreamReader::parseXMLParametersToProtocol()
{
  // Items are applied in file order and the loop ends at the first bad one, leaving the later ones
  // unapplied.
  for (const ITEM& item : paremeters)
  {
    try
    {
      parseXMLParameterToProtocol(item);
    }
    catch (const ProtocolValue::NotANumber& bad)
    {
      // The first bad number is reported; a protocol that cannot be read whole is not used.
      badValue = BadValue{item.parameter, item.value, bad.kind};
      return;
    }
  }
}

void XmlStreamReader::parseXMLParameterToProtocol(const ITEM& item)
{
  const std::vector<ProtocolKeyRule>& rules = protocolKeyRules();
  const QString& key = item.parameter;
  const QString& value = item.value;

  // The constant has 24 characters, so this is a true prefix test and whatever follows it in the
  // key is ignored. Directions are stored in the order of the file, not by a number in their keys.
  if (key.left(24) == QLatin1String("DIFFUSION_DWMRI_gradient"))
  {
    // Any run of white space between and around the three numbers; a
    // direction needs its three numbers: anything else is no direction.
    const QStringList parts = value.simplified().split(' ', Qt::SkipEmptyParts);
    constexpr const char* kind = "three numbers";
    // The whole value is thrown, not a part of it, so that the message quotes the text as it
    // stands in the file.
    if (parts.size() != 3)
      throw ProtocolValue::NotANumber(value, kind);
    // All three numbers are converted before push_back runs, so a bad one adds no direction. The
    // exception for the single part is replaced by one that carries the full text.
    try
    {
      protocol->GetDiffusionProtocol().gradients.push_back(Vector3d(ProtocolValue::real(parts[0]),
                                                                    ProtocolValue::real(parts[1]),
                                                                    ProtocolValue::real(parts[2])));
    }
    catch (const ProtocolValue::NotANumber&)
    {
      throw ProtocolValue::NotANumber(value, kind);
    }
    return;
  }
  // This constant is shorter than 24 characters, and left(24) returns a shorter key unchanged, so
  // only the exact key matches. The same holds for the three radius keys below with their own
  // lengths.
  if (key.left(24) == QLatin1String("DENOISING_Est_Radius"))
  {
    for (int radius :
         ProtocolValue::radius(value, protocol->GetDenoisingLMMSEProtocol().Est_Radius))
      std::cout << "valueRadius:" << radius << std::endl;
    return;
  }
  if (key.left(24) == QLatin1String("DENOISING_Filter_Radius"))
  {
    ProtocolValue::radius(value, protocol->GetDenoisingLMMSEProtocol().Filter_Radius);
    return;
  }
  if (key.left(34) == QLatin1String("JOINDENOISING_Est_Radius"))
  {
    ProtocolValue::radius(value, protocol->GetDenoisingJointLMMSE().Est_Radius);
    return;
  }
  if (key.left(34) == QLatin1String("JOINDENOISING_Filter_Radius"))
  {
    for (int radius :
         ProtocolValue::radius(value, protocol->GetDenoisingJointLMMSE().Filter_Radius))
      std::cout << "Test in JointDenoising Filter:" << radius << std::endl;
    return;
  }

  const auto found = s_mapProtocolStringValues.find(key.toStdString());
  // A key without a rule is ignored without a message, so a file with extra entries can still be
  // read.
  if (found == s_mapProtocolStringValues.end())
    return;
  // Codes count from 1 and the vector from 0: code 1 takes rules[0].
  const ProtocolKeyRule& rule = rules[found->second - 1];
  // A rule may have no apply function; its key is then known but changes nothing.
  if (rule.apply)
    rule.apply(*protocol, value);
}

// ---------------------------------------------------------------------------
// QC-result files

namespace
{
// These numbers share one map with the QC_ verdict codes, and 0 is the answer for an unknown word.
// A new keyword needs a number that is neither 0 nor taken by one of those codes.
enum QCResultKeyword
{
  KEY_IMAGE_INFORMATION = 7,
  KEY_ORIGIN = 8,
  KEY_SIZE = 9,
  KEY_SPACE = 10,
  KEY_SPACEDIRECTION = 11,
  KEY_B_VALUE = 12,
  KEY_GRADIENT = 13,
  KEY_MEASUREMENT_FRAME = 14,
  KEY_SLICE_WISE_CHECK = 15,
  KEY_INTERLACE_WISE_CHECK = 16,
  KEY_GRADIENT_WISE_CHECK = 17,
  KEY_SLICE_NUMBER = 19,
  KEY_CORRELATION = 20,
  KEY_INTERLACE_PROCESSING = 21,
  KEY_INTERLACE_ANGLE_X = 22,
  KEY_INTERLACE_ANGLE_Y = 23,
  KEY_INTERLACE_ANGLE_Z = 24,
  KEY_INTERLACE_TRANSLATION_X = 25,
  KEY_INTERLACE_TRANSLATION_Y = 26,
  KEY_INTERLACE_TRANSLATION_Z = 27,
  KEY_INTERLACE_METRIC = 28,
  KEY_INTERLACE_CORRELATION = 29,
  KEY_GRADIENT_PROCESSING = 30,
  KEY_GRADIENT_ANGLE_X = 31,
  KEY_GRADIENT_ANGLE_Y = 32,
  KEY_GRADIENT_ANGLE_Z = 33,
  KEY_GRADIENT_TRANSLATION_X = 34,
  KEY_GRADIENT_TRANSLATION_Y = 35,
  KEY_GRADIENT_TRANSLATION_Z = 37,
  KEY_GRADIENT_METRIC = 38,
  KEY_QC_INDEX = 39
};

using I = InterlaceWiseCheckResult;
// Maps a keyword's code to the member it fills, so the gradient loader needs no branch per
// measurement. A new one takes an enum value, a keyword in InitializeQCRESULTStringValue and a row
// here.
const std::map<int, double I::*> interlaceFields = {
    {KEY_INTERLACE_ANGLE_X, &I::AngleX},
    {KEY_INTERLACE_ANGLE_Y, &I::AngleY},
    {KEY_INTERLACE_ANGLE_Z, &I::AngleZ},
    {KEY_INTERLACE_TRANSLATION_X, &I::TranslationX},
    {KEY_INTERLACE_TRANSLATION_Y, &I::TranslationY},
    {KEY_INTERLACE_TRANSLATION_Z, &I::TranslationZ},
    {KEY_INTERLACE_METRIC, &I::Metric},
    {KEY_INTERLACE_CORRELATION, &I::Correlation},
};

using G = GradientWiseCheckResult;
const std::map<int, double G::*> motionFields = {
    {KEY_GRADIENT_ANGLE_X, &G::AngleX},
    {KEY_GRADIENT_ANGLE_Y, &G::AngleY},
    {KEY_GRADIENT_ANGLE_Z, &G::AngleZ},
    {KEY_GRADIENT_TRANSLATION_X, &G::TranslationX},
    {KEY_GRADIENT_TRANSLATION_Y, &G::TranslationY},
    {KEY_GRADIENT_TRANSLATION_Z, &G::TranslationZ},
    {KEY_GRADIENT_METRIC, &G::MutualInformation},
};

// The comparison is exact: "pass", an empty text or a joined "Pass,Pass" all count as not passed.
bool passed(const QString& value)
{
  return value == QLatin1String("Pass");
}

// Gives a null element for a missing node, a comment, a text or another tag, so callers need a
// single isNull test.
QDomElement entryChild(const QDomNode& node)
{
  const QDomElement element = node.toElement();
  return element.tagName() == QLatin1String("entry") ? element : QDomElement();
}
} // namespace

bool XmlStreamReader::readFile_QCResult(const QString& fileName, int /*mode*/)
{
  QFile file(fileName);
  if (!file.open(QFile::ReadOnly | QFile::Text))
  {
    std::cerr << "Error: Cannot read file " << localName(fileName) << ": "
              << file.errorString().toStdString() << std::endl;
    return false;
  }

  QDomDocument document;
  QString message;
  int line = 0;
  int column = 0;
  if (!document.setContent(&file, false, &message, &line, &column))
  {
    std::cerr << "Error: Parse error at line" << line << ","
              << "Column" << column << ":" << message.toStdString() << std::endl;
    return false;
  }

  const QDomElement root = document.documentElement();
  if (root.tagName() != QLatin1String("QCResultSettings"))
  {
    std::cerr << "Error: Not a QCResult file" << std::endl;
    return false;
  }
  // Tested before the first row is added, so without a record the tree stays as it was.
  if (!QCRESULT)
    return false;

  InitializeQCRESULTStringValue();
  // A missing or wrong section is only reported on the error stream; the result is true once the
  // root element has the right name.
  parseQCResultElement(root);
  return true;
}

void XmlStreamReader::InitializeQCRESULTStringValue()
{
  // Several spellings may lead to one code, as "SliceWiseCheck" and "SWCk" do. Both interlace
  // correlation keywords fill the same field, so if an entry holds both, the later one stays.
  const std::pair<const char*, int> keywords[] = {
      {"INCLUDE", QC_INCLUDE},
      {"BASELINE_AVERAGED", QC_BASELINE_AVERAGED},
      {"EDDY_MOTION_CORRECTED", QC_EDDY_MOTION_CORRECTED},
      {"EXCLUDE_SLICECHECK", QC_EXCLUDE_SLICECHECK},
      {"EXCLUDE_INTERLACECHECK", QC_EXCLUDE_INTERLACECHECK},
      {"EXCLUDE_GRADIENTCHECK", QC_EXCLUDE_GRADIENTCHECK},
      {"EXCLUDE_MANUALLY", QC_EXCLUDE_MANUALLY},
      // Both writers write a manual exclusion as "EXCLUDE".
      {"EXCLUDE", QC_EXCLUDE_MANUALLY},
      {"ImageInformation", KEY_IMAGE_INFORMATION},
      {"origin", KEY_ORIGIN},
      {"size", KEY_SIZE},
      {"space", KEY_SPACE},
      {"spacedirection", KEY_SPACEDIRECTION},
      {"b value", KEY_B_VALUE},
      {"gradient", KEY_GRADIENT},
      {"measurementFrame", KEY_MEASUREMENT_FRAME},
      {"SliceWiseCheck", KEY_SLICE_WISE_CHECK},
      {"SWCk", KEY_SLICE_WISE_CHECK},
      {"InterlaceWiseCheck", KEY_INTERLACE_WISE_CHECK},
      {"GWCk", KEY_GRADIENT_WISE_CHECK},
      {"GradientWiseCheck", KEY_GRADIENT_WISE_CHECK},
      {"Slice#", KEY_SLICE_NUMBER},
      {"Correlation", KEY_CORRELATION},
      {"InterlaceWiseCheckProcessing", KEY_INTERLACE_PROCESSING},
      {"InterlaceAngleX", KEY_INTERLACE_ANGLE_X},
      {"InterlaceAngleY", KEY_INTERLACE_ANGLE_Y},
      {"InterlaceAngleZ", KEY_INTERLACE_ANGLE_Z},
      {"InterlaceTranslationX", KEY_INTERLACE_TRANSLATION_X},
      {"InterlaceTranslationY", KEY_INTERLACE_TRANSLATION_Y},
      {"InterlaceTranslationZ", KEY_INTERLACE_TRANSLATION_Z},
      {"InterlaceMetric(MI)", KEY_INTERLACE_METRIC},
      {"InterlaceCorrelation_Baseline", KEY_INTERLACE_CORRELATION},
      {"InterlaceCorrelation", KEY_INTERLACE_CORRELATION},
      {"GradientWiseCheckProcessing", KEY_GRADIENT_PROCESSING},
      {"GradientAngleX", KEY_GRADIENT_ANGLE_X},
      {"GradientAngleY", KEY_GRADIENT_ANGLE_Y},
      {"GradientAngleZ", KEY_GRADIENT_ANGLE_Z},
      {"GradientTranslationX", KEY_GRADIENT_TRANSLATION_X},
      {"GradientTranslationY", KEY_GRADIENT_TRANSLATION_Y},
      {"GradientTranslationZ", KEY_GRADIENT_TRANSLATION_Z},
      {"GradientMetric(MI)", KEY_GRADIENT_METRIC},
      {"QC_Index", KEY_QC_INDEX},
  };
  for (const auto& [keyword, code] : keywords)
    s_mapQCRESULTStringValue[keyword] = code;
}

int XmlStreamReader::qcResultCode(const QString& keyword) const
{
  // find is used because operator[] would insert the unknown word. The 0 returned for it matches
  // no key of the flag and field maps, so such a row is passed over.
  const auto found = s_mapQCRESULTStringValue.find(keyword.toStdString());
  return found == s_mapQCRESULTStringValue.end() ? 0 : found->second;
}

QTreeWidgetItem* XmlStreamReader::addRow(QTreeWidgetItem* parent, const QString& name)
{
  return rows ? rows->AddRow(parent, name) : nullptr;
}

void XmlStreamReader::setRowText(QTreeWidgetItem* row, int column, const QString& text)
{
  if (rows)
    rows->SetText(row, column, text);
}

void XmlStreamReader::parseQCResultElement(const QDomElement& root)
{
  // Sections are told apart by position alone: image information, diffusion information, then the
  // DWI check. A comment node between them counts as a sibling and would shift the rest.
  QDomNode node = root.firstChild();
  GetImgInfoParsing(node);

  node = node.nextSibling();
  // The walk goes on with the null node; its sibling is null too, so the later sections are
  // reported in the same way.
  if (node.isNull())
    std::cerr << "Improper xml QCResult file" << std::endl;
  GetDiffInfoParsing(node);

  node = node.nextSibling();
  if (node.isNull())
    std::cerr << "Improper xml QCResult file" << std::endl;
  GetDWICheckParsing(node);
  LoadQCResultFromDWICheckParsing();
}

void XmlStreamReader::GetImgInfoParsing(const QDomNode& node)
{
  const QDomElement entry = entryChild(node);
  if (!entry.isNull())
    parseEntryElement_QCResult_ImgInfo(entry, nullptr);
  else
    std::cerr << "Error: Improper xml QCResult file" << std::endl;
  // Copied and then emptied, because the next section collects in the same list and its keys must
  // not be mixed with these.
  LoadQCResultFromImgInfoParsing();
  parametersQCResult.clear();
}

void XmlStreamReader::GetDiffInfoParsing(const QDomNode& node)
{
  const QDomElement entry = entryChild(node);
  if (!entry.isNull())
    parseEntryElement_QCResult_ImgInfo(entry, nullptr);
  else
    std::cerr << "Error: Inproper xml QCResult file" << std::endl;
  LoadQCResultFromDiffInfoParsing();
  parametersQCResult.clear();
}

void XmlStreamReader::parseEntryElement_QCResult_ImgInfo(const QDomElement& element,
                                                         QTreeWidgetItem* parent)
{
  // Nested entries are flattened: each adds a record of its own behind its parent's, while the
  // tree keeps the nesting through item.
  const QString parameter = element.attribute("parameter");
  QTreeWidgetItem* item = addRow(parent, parameter);
  parametersQCResult.push_back({parameter, QString()});

  QString values;
  for (QDomElement child = element.firstChildElement(); !child.isNull();
       child = child.nextSiblingElement())
  {
    if (child.tagName() == QLatin1String("entry"))
      parseEntryElement_QCResult_ImgInfo(child, item);
    else if (child.tagName() == QLatin1String("value"))
      parseValueElement_QCResult_ImgInfo(child, item, values);
  }
}

void XmlStreamReader::parseValueElement_QCResult_ImgInfo(const QDomElement& element,
                                                         QTreeWidgetItem* item, QString& values)
{
  appendJoined(values, element.text(), ",");
  setRowText(item, 1, values);
  // The joined text replaces the record's value each time, so two values "a" and "b" end as "a,b".
  parametersQCResult.back().value = values;
}

void XmlStreamReader::setPassFlags(const std::map<int, bool*>& flags)
{
  // Flags whose keyword is not in the list keep their value, and if a keyword occurs twice the
  // later entry decides.
  for (const ITEM& item : parametersQCResult)
  {
    const auto found = flags.find(qcResultCode(item.parameter));
    if (found != flags.end())
      *found->second = passed(item.value);
  }
}

void XmlStreamReader::LoadQCResultFromImgInfoParsing()
{
  ImageInformationCheckResult& image = QCRESULT->GetImageInformationCheckResult();
  // The one row here that is kept as text; the others are reduced to whether they passed.
  for (const ITEM& item : parametersQCResult)
    if (qcResultCode(item.parameter) == KEY_IMAGE_INFORMATION)
      image.info = item.value;
  setPassFlags({{KEY_ORIGIN, &image.origin},
                {KEY_SIZE, &image.size},
                {KEY_SPACE, &image.space},
                {KEY_SPACEDIRECTION, &image.spacedirection}});
}

void XmlStreamReader::LoadQCResultFromDiffInfoParsing()
{
  DiffusionInformationCheckResult& diffusion = QCRESULT->GetDiffusionInformationCheckResult();
  setPassFlags({{KEY_B_VALUE, &diffusion.b},
                {KEY_GRADIENT, &diffusion.gradient},
                {KEY_MEASUREMENT_FRAME, &diffusion.measurementFrame}});
}

QDomNodeList XmlStreamReader::GetDWICheckParsing(const QDomNode& node)
{
  const QDomElement element = node.toElement();
  const QString parameter = element.attribute("parameter");
  // The row and the record are added before the tag is tested, so a missing section still shows as
  // a row with an empty name.
  tree_item_DWICheck = addRow(nullptr, parameter);
  parametersQCResult.push_back({parameter, QString()});

  const QDomNodeList children = node.childNodes();
  if (element.tagName() == QLatin1String("entry"))
    parseEntryElement_QCResult_DWICheck(children, tree_item_DWICheck);
  else
    std::cerr << "Error: Inproper xml QCResult file" << std::endl;
  return children;
}

void XmlStreamReader::parseEntryElement_QCResult_DWICheck(const QDomNodeList& children,
                                                          QTreeWidgetItem* dwiCheckItem)
{
  // Counts gradient entries in document order. The digits in their names are not read, so a first
  // entry "gradient_0005" still gets number 0.
  int gradientCounter = 0;
  for (int i = 0; i < children.count(); ++i)
  {
    const QDomElement child = children.at(i).toElement();
    if (child.isNull())
      continue;
    const QString parameter = child.attribute("parameter");
    if (parameter.left(9) == QLatin1String("gradient_"))
    {
      // Emptied so that the gradient's own entry is the first item; the loader takes the verdict
      // from there.
      parametersQCResult_Gradient.clear();
      parseEntryElement_QCResult_GradientDWICheck(child, dwiCheckItem);
      LoadQCResultFromDWICheckGradientParsing(gradientCounter);
      ++gradientCounter;
      continue;
    }

    QTreeWidgetItem* item = addRow(dwiCheckItem, parameter);
    parametersQCResult.push_back({parameter, QString()});
    // Only the very first child node is looked at, and it has to be the value element. The value
    // read used for the image information fits here because it writes to the record just pushed.
    const QDomElement first = child.firstChild().toElement();
    QString values;
    if (!first.isNull() && first.tagName() == QLatin1String("value"))
      parseValueElement_QCResult_ImgInfo(first, item, values);
    else
      std::cerr << "Error:Improper xml QCResult" << std::endl;
  }
}

void XmlStreamReader::parseEntryElement_QCResult_GradientDWICheck(const QDomElement& element,
                                                                  QTreeWidgetItem* parent)
{
  const QString parameter = element.attribute("parameter");
  QTreeWidgetItem* item = addRow(parent, parameter);
  // The gradient comes first and its rows follow in document order. The loader depends on that
  // order to pair a slice with its correlation.
  parametersQCResult_Gradient.push_back({parameter, QString()});

  QString values;
  for (QDomElement child = element.firstChildElement(); !child.isNull();
       child = child.nextSiblingElement())
  {
    const QString tag = child.tagName();
    if (tag == QLatin1String("entry"))
      parseEntryElement_QCResult_GradientDWICheck(child, item);
    else if (tag == QLatin1String("value") || tag == QLatin1String("processing") ||
             tag == QLatin1String("green") || tag == QLatin1String("red"))
      parseValueElement_QCResult_GradientDWICheck(child, item, values);
  }
}

void XmlStreamReader::parseValueElement_QCResult_GradientDWICheck(const QDomElement& element,
                                                                  QTreeWidgetItem* item,
                                                                  QString& values)
{
  // A gradient's own row shows its processing and value in columns 2 and 3;
  // only the rows below it join their values in column 1.
  QString text = values;
  appendJoined(text, element.text(), ",");
  ITEM& last = parametersQCResult_Gradient.back();
  const QString tag = element.tagName();

  // For the gradient's own row, values is left empty, so processing and value are not joined. Only
  // the processing text goes into the record; the value is just displayed. The row is recognised
  // by the last record, so both must stand before the child entries.
  if (last.parameter.left(9) == QLatin1String("gradient_"))
  {
    if (tag == QLatin1String("processing"))
    {
      setRowText(item, 2, text);
      last.value = text;
    }
    else if (tag == QLatin1String("value"))
    {
      setRowText(item, 3, text);
    }
  }
  else
  {
    values = text;
    setRowText(item, 1, text);
    last.value = text;
  }

  // The colours go to the tree alone; the record keeps the text without them.
  if (rows && tag == QLatin1String("green"))
    rows->SetMark(item, 1, TreeRows::Mark::Green);
  else if (rows && tag == QLatin1String("red"))
    rows->SetMark(item, 1, TreeRows::Mark::Red);
  else if (rows && tag == QLatin1String("processing") &&
           last.parameter.left(9) != QLatin1String("gradient_"))
    rows->SetMark(item, 1, TreeRows::Mark::Processing);
}

void XmlStreamReader::LoadQCResultFromDWICheckParsing()
{
  OverallQCResult& overall = QCRESULT->GetOverallQCResult();
  // The gradients' rows were collected in a list of their own, so a keyword inside a gradient
  // cannot touch these overall flags.
  setPassFlags({{KEY_SLICE_WISE_CHECK, &overall.SWCk},
                {KEY_INTERLACE_WISE_CHECK, &overall.IWCk},
                {KEY_GRADIENT_WISE_CHECK, &overall.GWCk}});
}

void XmlStreamReader::LoadQCResultFromDWICheckGradientParsing(int gradientNumber)
{
  const std::vector<ITEM>& items = parametersQCResult_Gradient;
  GradientIntensityMotionCheckResult gradient;
  InterlaceWiseCheckResult interlace;
  interlace.GradientNum = gradientNumber;
  GradientWiseCheckResult motion;
  motion.GradientNum = gradientNumber;

  // The list is never empty here, because the gradient's entry was pushed before this call. Its
  // value is the text of the processing element, and an unknown word is stored as 0.
  gradient.processing = qcResultCode(items.front().value);

  // The status row is the last row of a panel's gradient entry, but the
  // batch run writes the QC index after it.
  QString status = items.back().value;
  for (const ITEM& item : items)
    if (item.parameter.startsWith(QLatin1String("VC_Status_")))
      status = item.value;
  // With any other text VisualChecking keeps the value it was created with.
  if (status == QLatin1String("Include"))
    gradient.VisualChecking = VC_INCLUDE;
  else if (status == QLatin1String("Exclude"))
    gradient.VisualChecking = VC_EXCLUDE;
  else if (status == QLatin1String("NoChange"))
    gradient.VisualChecking = VC_NO_CHANGE;

  // Item 0 is the gradient itself and has been dealt with above.
  for (std::size_t i = 1; i < items.size(); ++i)
  {
    const QString& parameter = items[i].parameter;
    const QString& value = items[i].value;
    if (parameter.startsWith(QLatin1String("OriginalDir")))
      readDirection(value, gradient.OriginalDir);
    else if (parameter.startsWith(QLatin1String("ReplacedDir")))
      readDirection(value, gradient.ReplacedDir);
    else if (parameter.startsWith(QLatin1String("CorrectedDir")))
      readDirection(value, gradient.CorrectedDir);

    const int code = qcResultCode(parameter);
    // The pair is joined by position: "Slice#" with "12" followed by a row with "0.83" gives slice
    // 12 with 0.83. The correlation row then comes up in its own turn and matches no branch.
    if (code == KEY_SLICE_NUMBER)
    {
      // The slice's correlation stands in the entry that follows, if any.
      const double correlation = i + 1 < items.size() ? items[i + 1].value.toDouble() : 0.0;
      QCRESULT->GetSliceWiseCheckResult().push_back({gradientNumber, value.toInt(), correlation});
    }
    else if (code == KEY_INTERLACE_PROCESSING)
      interlace.InterlaceWiseCheckProcessing = qcResultCode(value);
    else if (code == KEY_GRADIENT_PROCESSING)
      motion.GradientWiseCheckProcessing = qcResultCode(value);
    else if (code == KEY_QC_INDEX)
      gradient.QCIndex = value.toInt();
    else if (const auto field = interlaceFields.find(code); field != interlaceFields.end())
      interlace.*(field->second) = value.toDouble();
    else if (const auto field = motionFields.find(code); field != motionFields.end())
      motion.*(field->second) = value.toDouble();
  }

  // One element goes into each of the three lists per gradient, even if no row filled it, so in a
  // record that started empty the gradient number is the index in all three.
  QCRESULT->GetIntensityMotionCheckResult().push_back(gradient);
  QCRESULT->GetInterlaceWiseCheckResult().push_back(interlace);
  QCRESULT->GetGradientWiseCheckResult().push_back(motion);
  parametersQCResult_Gradient.clear();
}
