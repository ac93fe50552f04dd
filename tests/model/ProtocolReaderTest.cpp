/*
 * Pins down what XmlStreamReader makes of a protocol file: how each kind of value is parsed, what
 * it prints, and which files it refuses with which message. The helpers entry and document build
 * the XML, a test writes it into a ScratchDir, and readInto reads it into a Protocol and returns
 * the result with the captured output. Several checks also fix the defaults that an entry leaves
 * in place, so a changed default fails here too.
 */
#include "ModelTestSupport.h"
#include "Protocol.h"
#include "XmlStreamReader.h"

#include <QDir>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
// The reader's return value with the text it sent to standard output and to standard error.
struct ReadOutcome
{
  bool ok = false;
  std::string out;
  std::string err;
};

// Mode 1 reads the entries of a protocol; UnknownModeReadsNothing shows what 2 does. The two
// captures are nested so that a single read fills both texts.
ReadOutcome readInto(Protocol& protocol, const std::string& file, int mode = 1)
{
  ReadOutcome outcome;
  XmlStreamReader reader;
  reader.setProtocol(&protocol);
  outcome.err = capturedStderr(
      [&]
      {
        outcome.out = capturedStdout(
            [&] { outcome.ok = reader.readFile(QString::fromStdString(file), mode); });
      });
  return outcome;
}

// Puts the entries in as they are, without escaping, so a test can also pass in broken or nested
// markup.
std::string document(const std::string& entries)
{
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ProtocolSettings>\n" + entries +
         "</ProtocolSettings>\n";
}

// Values are not escaped either, so "&x;" reaches the reader as an entity reference. An empty list
// gives an entry without a value element, which differs from a list of one empty text.
std::string entry(const std::string& key, const std::vector<std::string>& values)
{
  std::string text = "<entry parameter=\"" + key + "\">";
  for (const std::string& value : values)
    text += "<value>" + value + "</value>";
  return text + "</entry>\n";
}

// One row of ValueForms: the entries to read and the check to run on the protocol afterwards.
struct ValueCase
{
  const char* name;
  std::string entries;
  std::function<void(Protocol&)> check;
};

TEST(ProtocolReader, ValueForms)
{
  using P = Protocol;
  // Several value elements act as one text joined by comma and blank. That is why {"1", "3", "5"}
  // and {"1, 3, 5"} set a vector alike. Where parts are missing, the old component stays: two
  // parts for the spacing leave its third at 2.0.
  const ValueCase cases[] = {
      // Flags: "yes" in any case, nothing else.
      {"Yes", entry("IMAGE_bCrop", {"Yes"}), [](P& p) { EXPECT_TRUE(p.GetImageProtocol().bCrop); }},
      {"yes", entry("IMAGE_bCrop", {"yes"}), [](P& p) { EXPECT_TRUE(p.GetImageProtocol().bCrop); }},
      {"yEs", entry("IMAGE_bCrop", {"yEs"}), [](P& p) { EXPECT_TRUE(p.GetImageProtocol().bCrop); }},
      {"y", entry("IMAGE_bCrop", {"y"}), [](P& p) { EXPECT_FALSE(p.GetImageProtocol().bCrop); }},
      {"1", entry("IMAGE_bCrop", {"1"}), [](P& p) { EXPECT_FALSE(p.GetImageProtocol().bCrop); }},
      {"true", entry("IMAGE_bCrop", {"true"}),
       [](P& p) { EXPECT_FALSE(p.GetImageProtocol().bCrop); }},
      {"blank Yes", entry("IMAGE_bCrop", {" Yes"}),
       [](P& p) { EXPECT_FALSE(p.GetImageProtocol().bCrop); }},
      {"switch flag", entry("SLICE_bCheck", {"YES"}),
       [](P& p) { EXPECT_TRUE(p.GetSliceCheckProtocol().bCheck); }},

      // Words: exact, with regard to case.
      {"space word", entry("IMAGE_space", {"right-anterior-superior"}),
       [](P& p) { EXPECT_EQ(p.GetImageProtocol().space, 5); }},
      {"space in capitals", entry("IMAGE_space", {"Left-posterior-superior"}),
       [](P& p) { EXPECT_EQ(p.GetImageProtocol().space, 8); }},
      {"type short", entry("IMAGE_type", {"short"}),
       [](P& p) { EXPECT_EQ(p.GetImageProtocol().type, 0); }},
      {"type other", entry("IMAGE_type", {"float"}),
       [](P& p) { EXPECT_EQ(p.GetImageProtocol().type, 2); }},
      {"method WLS", entry("DTI_method", {"WLS"}),
       [](P& p) { EXPECT_EQ(p.GetDTIProtocol().method, 4); }},
      {"method nls", entry("DTI_method", {"nls"}),
       [](P& p) { EXPECT_EQ(p.GetDTIProtocol().method, 3); }},

      // Numbers.
      {"integer with blanks", entry("SLICE_checkTimes", {" 7 "}),
       [](P& p) { EXPECT_EQ(p.GetSliceCheckProtocol().checkTimes, 7); }},
      {"real", entry("QC_badGradientPercentageTolerance", {"1e-3"}),
       [](P& p) { EXPECT_DOUBLE_EQ(p.GetBadGradientPercentageTolerance(), 0.001); }},
      {"single real", entry("EDDYMOTION_stepLength", {"0.1"}),
       [](P& p)
       { EXPECT_EQ(p.GetEddyMotionCorrectionProtocol().stepLength, static_cast<double>(0.1f)); }},
      {"report type", entry("QC_reportType", {"2"}), [](P& p) { EXPECT_EQ(p.GetReportType(), 2); }},

      // Vectors: split at ", "; components without a part keep their values.
      {"vector three values", entry("IMAGE_origin", {"1.5", "-2", "3e1"}),
       [](P& p) { EXPECT_EQ(p.GetImageProtocol().origin, Vector3d(1.5, -2, 30)); }},
      {"vector two parts", entry("IMAGE_spacing", {"1.5", "2.5"}),
       [](P& p) { EXPECT_EQ(p.GetImageProtocol().spacing, Vector3d(1.5, 2.5, 2.0)); }},
      {"vector as one value", entry("IMAGE_spacing", {"1, 3, 5"}),
       [](P& p) { EXPECT_EQ(p.GetImageProtocol().spacing, Vector3d(1, 3, 5)); }},
      {"vector surplus ignored", entry("IMAGE_origin", {"1", "2", "3", "4", "5"}),
       [](P& p) { EXPECT_EQ(p.GetImageProtocol().origin, Vector3d(1, 2, 3)); }},
      {"size takes four", entry("IMAGE_size", {"64", "32", "16", "8", "4"}),
       [](P& p) { EXPECT_EQ(p.GetImageProtocol().size, Size4u(64, 32, 16, 8)); }},

      // Radii: split at ",".
      {"radius three values", entry("DENOISING_Filter_Radius", {"2", "2", "1"}),
       [](P& p) { EXPECT_EQ(p.GetDenoisingLMMSEProtocol().Filter_Radius, Radius3i(2, 2, 1)); }},
      {"radius one value", entry("JOINDENOISING_Est_Radius", {"4,5"}),
       [](P& p) { EXPECT_EQ(p.GetDenoisingJointLMMSE().Est_Radius, Radius3i(4, 5, 1)); }},
      {"radius surplus", entry("JOINDENOISING_Filter_Radius", {"1,2,3,4,5"}),
       [](P& p) { EXPECT_EQ(p.GetDenoisingJointLMMSE().Filter_Radius, Radius3i(1, 2, 3)); }},
      {"radius key must be whole", entry("DENOISING_Est_RadiusX", {"9"}),
       [](P& p) { EXPECT_EQ(p.GetDenoisingLMMSEProtocol().Est_Radius, Radius3i(3, 3, 0)); }},

      // Matrices: rows at ", ", numbers at " ", row-major.
      {"matrix", entry("IMAGE_directions", {"0 1 0", "1 0 0", "0 0 -1"}),
       [](P& p)
       {
         // The first row "0 1 0" puts its 1 at (0, 1); read by columns it would land at (1, 0),
         // and the -1 at (2, 2) shows that the last row arrives too.
         const Matrix3d& m = p.GetImageProtocol().spacedirection;
         EXPECT_EQ(m(0, 1), 1);
         EXPECT_EQ(m(1, 0), 1);
         EXPECT_EQ(m(0, 0), 0);
         EXPECT_EQ(m(2, 2), -1);
       }},
      {"matrix surplus", entry("DIFFUSION_measurementFrame", {"1 2 3", "4 5 6", "7 8 9 10 11"}),
       [](P& p)
       {
         // The last row carries five numbers; 9 is the ninth of all and fills (2, 2), and the 10
         // and 11 after it are dropped.
         const Matrix3d& m = p.GetDiffusionProtocol().measurementFrame;
         EXPECT_EQ(m(2, 2), 9);
         EXPECT_EQ(m(1, 0), 4);
       }},
      {"matrix short", entry("DIFFUSION_measurementFrame", {"-1 0"}),
       [](P& p)
       {
         // Two numbers set only the first two elements of the first row. The 1 at (1, 1) was there
         // before the entry was read.
         const Matrix3d& m = p.GetDiffusionProtocol().measurementFrame;
         EXPECT_EQ(m(0, 0), -1);
         EXPECT_EQ(m(1, 1), 1);
       }},

      // Gradients: appended in document order; index digits not read.
      {"gradients in document order",
       entry("DIFFUSION_DWMRI_gradient_0005", {"0 0 1"}) +
           entry("DIFFUSION_DWMRI_gradient", {"1 0 0"}) +
           entry("DIFFUSION_DWMRI_gradient_0001", {"0 1 0"}),
       [](P& p)
       {
         // The key's digits would sort these as 0001, 0005, yet the vectors stand in the order of
         // the file. The size is asserted first, because indexing a shorter list would be
         // undefined.
         const auto& g = p.GetDiffusionProtocol().gradients;
         ASSERT_EQ(g.size(), 3u);
         EXPECT_EQ(g[0], Vector3d(0, 0, 1));
         EXPECT_EQ(g[1], Vector3d(1, 0, 0));
         EXPECT_EQ(g[2], Vector3d(0, 1, 0));
       }},
      // Any run of white space between and around the three numbers.
      {"gradients with blanks and tabs",
       entry("DIFFUSION_DWMRI_gradient_0000", {"1 0 0 "}) +
           entry("DIFFUSION_DWMRI_gradient_0001", {"\t0\t1\t0"}) +
           entry("DIFFUSION_DWMRI_gradient_0002", {"0.5  -0.5 \t 0.25"}) +
           entry("DIFFUSION_DWMRI_gradient_0003", {"\n 0 0 1\n"}),
       [](P& p)
       {
         // A trailing blank, tabs, doubled blanks and line breaks each still give exactly three
         // numbers.
         const auto& g = p.GetDiffusionProtocol().gradients;
         ASSERT_EQ(g.size(), 4u);
         EXPECT_EQ(g[0], Vector3d(1, 0, 0));
         EXPECT_EQ(g[1], Vector3d(0, 1, 0));
         EXPECT_EQ(g[2], Vector3d(0.5, -0.5, 0.25));
         EXPECT_EQ(g[3], Vector3d(0, 0, 1));
       }},

      // Pairs: flag, then suffix.
      {"pair", entry("DTI_fa", {"No", "_x.nrrd"}),
       [](P& p)
       {
         // The first value is the flag and the second the suffix, so both fields are set by one
         // entry.
         EXPECT_FALSE(p.GetDTIProtocol().bfa);
         EXPECT_EQ(p.GetDTIProtocol().faSuffix, "_x.nrrd");
       }},
      {"pair with only its flag", entry("DTI_md", {"no"}),
       [](P& p)
       {
         // With no second value the suffix keeps its default instead of becoming empty.
         EXPECT_FALSE(p.GetDTIProtocol().bmd);
         EXPECT_EQ(p.GetDTIProtocol().mdSuffix, "_md.nrrd");
       }},

      // Entries without a value.
      {"no value",
       entry("IMAGE_croppedDWIFileNameSuffix", {}) + entry("IMAGE_bCrop", {}) +
           entry("IMAGE_space", {}) + entry("DTI_method", {}),
       [](P& p)
       {
         // An entry without a value is still applied, as an empty text: the suffix is emptied and
         // the flag is false. The space ends at 8, as for the word in the wrong case above, and
         // the method at 4, as for WLS.
         const ImageProtocol& image = p.GetImageProtocol();
         EXPECT_EQ(image.croppedDWIFileNameSuffix, "");
         EXPECT_FALSE(image.bCrop);
         EXPECT_EQ(image.space, 8);
         EXPECT_EQ(p.GetDTIProtocol().method, 4);
       }},

      // Structure.
      {"value after a nested entry belongs to the last entry begun",
       "<entry parameter=\"SLICE_bCheck\"><value>Yes</value>"
       "<entry parameter=\"SLICE_reportFileNameSuffix\"><value>_a.txt</value></entry>"
       "<value>_b.txt</value></entry>\n",
       [](P& p)
       {
         // The end of the inner entry does not bring the outer one back as the current one, so
         // "_b.txt" joins the inner suffix and the outer flag stays as its own value set it.
         EXPECT_TRUE(p.GetSliceCheckProtocol().bCheck);
         EXPECT_EQ(p.GetSliceCheckProtocol().reportFileNameSuffix, "_a.txt, _b.txt");
       }},
      {"later entry wins", entry("SLICE_checkTimes", {"2"}) + entry("SLICE_checkTimes", {"3"}),
       [](P& p) { EXPECT_EQ(p.GetSliceCheckProtocol().checkTimes, 3); }},
      {"entry without parameter and unknown keys and elements are passed over",
       "<entry><value>9</value></entry>\n" + entry("SLICE_CHECKTIMES", {"4"}) +
           "<comment><entry parameter=\"SLICE_checkTimes\"><value>5</value></entry></comment>\n" +
           entry("SLICE_checkTimes", {"6"}),
       [](P& p) { EXPECT_EQ(p.GetSliceCheckProtocol().checkTimes, 6); }},
      {"utf-8 text", entry("QC_QCOutputDirectory", {"/daten/Übung"}),
       [](P& p) { EXPECT_EQ(p.GetQCOutputDirectory(), "/daten/Übung"); }},
  };

  ScratchDir dir;
  for (const ValueCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    writeTextFile(dir.path("p.xml"), document(c.entries));
    // A new protocol for each row, so what one row sets cannot make another pass. The file itself
    // is simply overwritten.
    Protocol p;
    const ReadOutcome outcome = readInto(p, dir.path("p.xml"));
    EXPECT_TRUE(outcome.ok) << outcome.err;
    c.check(p);
  }
}

TEST(ProtocolReader, ConsoleLinesOfRadiiMatricesAndShortGradients)
{
  ScratchDir dir;
  writeTextFile(dir.path("p.xml"), document(entry("DENOISING_Est_Radius", {"2", "2", "1"}) +
                                            entry("JOINDENOISING_Filter_Radius", {"3"}) +
                                            entry("IMAGE_directions", {"0 1 0", "1 0 0", "0 0 1"}) +
                                            entry("DIFFUSION_DWMRI_gradient_0004", {"1"})));
  Protocol p;
  const ReadOutcome outcome = readInto(p, dir.path("p.xml"));
  // Each part of a denoising radius gets its own line, the joint filter radius has a different
  // label, and the matrix is printed row by row with a blank line after it. The whole text is
  // compared, so any further output would fail.
  EXPECT_EQ(outcome.out, "valueRadius:2\nvalueRadius:2\nvalueRadius:1\n"
                         "Test in JointDenoising Filter:3\n"
                         "0 1 0\n1 0 0\n0 0 1\n\n");
  // The gradient with a single number is named on standard error, not among the lines above.
  EXPECT_THAT(outcome.err, HasSubstr("DIFFUSION_DWMRI_gradient_0004"));
}

TEST(ProtocolReader, EmptyRootLeavesTheClearedProtocol)
{
  ScratchDir dir;
  writeTextFile(dir.path("p.xml"), document(""));
  Protocol p;
  // Gives the read something to clear: since gradients are appended, one left over would mix with
  // those of the file.
  p.GetDiffusionProtocol().gradients.push_back(Vector3d(1, 0, 0));
  const ReadOutcome outcome = readInto(p, dir.path("p.xml"));
  EXPECT_TRUE(outcome.ok);
  EXPECT_FALSE(p.GetImageProtocol().bCheck);
  EXPECT_TRUE(p.GetDiffusionProtocol().gradients.empty());
  // Clearing puts the defaults back, here 2 for each spacing, rather than zeros.
  EXPECT_EQ(p.GetImageProtocol().spacing, Vector3d(2, 2, 2));
}

// One way in which a read can fail, with the start of its message and what is left in the
// protocol.
struct ErrorCase
{
  const char* name;
  const char* text; // nullptr: no file
  const char* message;
  int slicePasses; // SLICE_checkTimes after the failed read
};

// A number that does not parse would check with 0 in its place: the whole
// protocol is refused, naming the entry and its text.
TEST(ProtocolReader, NumbersThatDoNotParseRefuseTheProtocol)
{
  // The text is quoted in the message as it stood in the entry. Reasons differ by type: 1e50 is a
  // valid number but too big for single precision, -1 does not fit an unsigned size, and "1,2,3"
  // is a single part because vectors are split at comma and blank.
  struct Case
  {
    const char* name;
    std::string entries;
    const char* key;
    const char* text;
    // The default serves the rows that give no kind; the gradient rows name "three numbers"
    // instead.
    const char* kind = "a number of its kind";
  };
  // clang-format off
  const Case cases[] = {
      {"integer as a word",    entry("SLICE_checkTimes", {"seven"}),        "SLICE_checkTimes", "seven"},
      {"integer with a comma", entry("SLICE_checkTimes", {"3,5"}),          "SLICE_checkTimes", "3,5"},
      {"decimal comma",        entry("QC_badGradientPercentageTolerance", {"0,2"}),
                               "QC_badGradientPercentageTolerance", "0,2"},
      {"real as a word",       entry("INTERLACE_rotationThreshold", {"abc"}),
                               "INTERLACE_rotationThreshold", "abc"},
      {"empty number",         entry("GRADIENT_translationThrehshold", {""}),
                               "GRADIENT_translationThrehshold", ""},
      {"no value at all",      "<entry parameter=\"BASELINE_averageMethod\"></entry>\n",
                               "BASELINE_averageMethod", ""},
      {"real not finite",      entry("SLICE_headSkipSlicePercentage", {"nan"}),
                               "SLICE_headSkipSlicePercentage", "nan"},
      {"single real too big",  entry("EDDYMOTION_stepLength", {"1e50"}), "EDDYMOTION_stepLength", "1e50"},
      {"vector with commas",   entry("IMAGE_spacing", {"1,2,3"}),           "IMAGE_spacing", "1,2,3"},
      {"size negative",        entry("IMAGE_size", {"-1"}),                 "IMAGE_size", "-1"},
      {"matrix element",       entry("IMAGE_directions", {"1 0 a"}),        "IMAGE_directions", "1 0 a"},
      {"radius part",          entry("DENOISING_Filter_Radius", {"2,x,1"}),
                               "DENOISING_Filter_Radius", "2,x,1"},
      {"gradient two numbers", entry("DIFFUSION_DWMRI_gradient_0000", {"0.5 0.5"}),
                               "DIFFUSION_DWMRI_gradient_0000", "0.5 0.5", "three numbers"},
      {"gradient four numbers", entry("DIFFUSION_DWMRI_gradient_0000", {"1 0 0 0"}),
                               "DIFFUSION_DWMRI_gradient_0000", "1 0 0 0", "three numbers"},
      {"gradient with a word", entry("DIFFUSION_DWMRI_gradient_0000", {"1 0 x"}),
                               "DIFFUSION_DWMRI_gradient_0000", "1 0 x", "three numbers"},
      {"gradient in hex",      entry("DIFFUSION_DWMRI_gradient_0000", {"0x1 0 0"}),
                               "DIFFUSION_DWMRI_gradient_0000", "0x1 0 0", "three numbers"},
      {"gradient empty",       entry("DIFFUSION_DWMRI_gradient_0000", {" "}),
                               "DIFFUSION_DWMRI_gradient_0000", " ", "three numbers"},
  };
  // clang-format on
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string file = dir.path("p.xml");
    // A good entry stands in front, so one bad number is shown to refuse the whole file even after
    // something was read.
    writeTextFile(file, document(entry("SLICE_bCheck", {"Yes"}) + c.entries));
    Protocol p;
    const ReadOutcome outcome = readInto(p, file);
    EXPECT_FALSE(outcome.ok);
    // Compared whole, so there is exactly one message. For "3,5" it ends in: SLICE_checkTimes
    // holds "3,5", which is not a number of its kind.
    EXPECT_EQ(outcome.err, "Error: " + file + ": " + c.key + " holds \"" + c.text +
                               "\", which is not " + c.kind + "\n");
  }
}

// Every level of nesting costs the reader stack: a file nested far deeper than
// a protocol ever is (100,000 levels) is refused, not followed.
TEST(ProtocolReader, DeepNestingIsRefused)
{
  struct Case
  {
    const char* name;
    const char* open;
    const char* close;
  };
  // Elements that the reader knows and those it passes over must both run into the limit.
  const Case cases[] = {
      {"entries", "<entry parameter=\"x\">", "</entry>"},
      {"unknown elements", "<note>", "</note>"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string file = dir.path("p.xml");
    std::string nested;
    // As many closing tags follow as opening ones, so the document is well formed and its depth is
    // the one reason left to refuse it.
    for (int level = 0; level < 100000; ++level)
      nested += c.open;
    for (int level = 0; level < 100000; ++level)
      nested += c.close;
    writeTextFile(file, document(nested));
    Protocol p;
    const ReadOutcome outcome = readInto(p, file);
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.err, StartsWith("Error: Failed to parse file " + file + ": "));
    EXPECT_THAT(outcome.err, HasSubstr("nested deeper than"));
  }
  // A section entry holding an entry with values is as deep as a protocol goes.
  ScratchDir dir;
  // Guards the other side of the limit: root, section entry, inner entry and value must still be
  // read.
  writeTextFile(dir.path("p.xml"), document("<entry parameter=\"SLICE_bCheck\"><value>Yes</value>" +
                                            entry("SLICE_checkTimes", {"4"}) + "</entry>\n"));
  Protocol p;
  EXPECT_TRUE(readInto(p, dir.path("p.xml")).ok);
  EXPECT_EQ(p.GetSliceCheckProtocol().checkTimes, 4);
}

TEST(ProtocolReader, ErrorsAreReportedAndReadingStopsSafely)
{
  // A file that cannot be read and one that cannot be parsed have different messages. Entries
  // ahead of a syntax error have already been applied, so the two rows that break in their second
  // entry leave 5 behind, while a wrong root leaves its entry unread.
  const ErrorCase cases[] = {
      {"missing file", nullptr, "Error: Cannot read file ", 0},
      {"wrong root",
       "<?xml version=\"1.0\"?><QCResultSettings><entry parameter=\"SLICE_checkTimes\">"
       "<value>5</value></entry></QCResultSettings>",
       "Error: Failed to parse file ", 0},
      {"broken after an entry",
       "<?xml version=\"1.0\"?><ProtocolSettings><entry parameter=\"SLICE_checkTimes\">"
       "<value>5</value></entry><entry parameter=\"IMAGE_bCrop\"><value>Yes</valu></entry>",
       "Error: Failed to parse file ", 5},
      {"value holding an element",
       "<?xml version=\"1.0\"?><ProtocolSettings><entry parameter=\"SLICE_checkTimes\">"
       "<value>5</value></entry><entry parameter=\"IMAGE_bCrop\"><value><b>Yes</b></value>"
       "</entry></ProtocolSettings>",
       "Error: Failed to parse file ", 5},
      {"not xml", "this is no protocol", "Error: Failed to parse file ", 0},
      {"empty file", "", "Error: Failed to parse file ", 0},
  };
  for (const ErrorCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string file = dir.path("p.xml");
    // A null text leaves the file missing, whereas an empty one creates a file without content;
    // the two rows expect different messages.
    if (c.text)
      writeTextFile(file, c.text);
    Protocol p;
    // Starts at 0, so that a 5 afterwards can only have come from the file.
    p.GetSliceCheckProtocol().checkTimes = 0;
    // Must be false afterwards even for the missing file: a failed read does not keep the settings
    // the protocol held before.
    p.GetImageProtocol().bCheck = true;
    const ReadOutcome outcome = readInto(p, file);
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.err, StartsWith(std::string(c.message) + file + ": "));
    // The first line break is also the last character, so the message is a single line.
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line";
    EXPECT_FALSE(p.GetImageProtocol().bCheck) << "cleared first";
    EXPECT_EQ(p.GetSliceCheckProtocol().checkTimes, c.slicePasses);
  }
}

// The entities that a declaration brings in could stand for any text, a
// file's among them; the five predefined ones need none.
TEST(ProtocolReader, ADocumentTypeDeclarationIsRefused)
{
  // Refers to an entity named x, which the first two cases declare and the last one does not.
  const std::string value = entry("QC_QCedDWIFileNameSuffix", {"&x;"});
  struct Case
  {
    const char* name;
    std::string text;
    const char* reason;
  };
  // The third case declares no entity and uses none, so the declaration itself is the ground for
  // refusal. The last has no declaration and fails because x is unknown.
  const Case cases[] = {
      {"an entity of a file",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE ProtocolSettings [<!ENTITY x SYSTEM "
       "\"file:///etc/hostname\">]>\n<ProtocolSettings>" +
           value + "</ProtocolSettings>",
       "document type declaration"},
      {"an entity of a text",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE ProtocolSettings [<!ENTITY x \"_x.nrrd\">]>\n"
       "<ProtocolSettings>" +
           value + "</ProtocolSettings>",
       "document type declaration"},
      {"a declaration alone",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE ProtocolSettings>\n<ProtocolSettings>" +
           entry("QC_QCedDWIFileNameSuffix", {"_x.nrrd"}) + "</ProtocolSettings>",
       "document type declaration"},
      {"an undeclared entity", document(value), "x"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string file = dir.path("p.xml");
    writeTextFile(file, c.text);
    Protocol p;
    const ReadOutcome outcome = readInto(p, file);
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.err, StartsWith("Error: Failed to parse file " + file + ": "));
    EXPECT_THAT(outcome.err, HasSubstr(c.reason));
  }
  ScratchDir dir;
  // The counterpart that must be read: all five predefined entities in one value, turned into the
  // characters they stand for.
  writeTextFile(dir.path("p.xml"),
                document(entry("QC_QCedDWIFileNameSuffix", {"_&amp;&lt;&gt;&quot;&apos;.nrrd"})));
  Protocol p;
  EXPECT_TRUE(readInto(p, dir.path("p.xml")).ok);
  EXPECT_EQ(p.GetQCedDWIFileNameSuffix(), "_&<>\"'.nrrd");
}

// A FIFO would block the reader for ever, a device feed it for ever.
TEST(ProtocolReader, AFileThatIsNoRegularFileIsRefusedUnread)
{
  ScratchDir dir;
  // Nothing opens this FIFO for writing, so a reader that opened it in the usual blocking way
  // would hang the test rather than fail it.
  ASSERT_EQ(mkfifo(dir.path("fifo.xml").c_str(), 0600), 0);
  ASSERT_TRUE(QDir().mkdir(QString::fromStdString(dir.path("folder.xml"))));
  // A pipe, a folder and an endless device all get the same message, which must come before any
  // content is read.
  for (const std::string& file :
       {dir.path("fifo.xml"), dir.path("folder.xml"), std::string("/dev/zero")})
  {
    SCOPED_TRACE(file);
    Protocol p;
    const ReadOutcome outcome = readInto(p, file);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.err, "Error: Cannot read file " + file + ": it is not a regular file\n");
  }
}

TEST(ProtocolReader, WrongRootNamesTheReason)
{
  ScratchDir dir;
  // Well-formed XML with another root, so the message has to give the root as the reason and not a
  // syntax error.
  writeTextFile(dir.path("p.xml"), "<?xml version=\"1.0\"?><Settings/>");
  Protocol p;
  EXPECT_EQ(readInto(p, dir.path("p.xml")).err,
            "Error: Failed to parse file " + dir.path("p.xml") + ": Not a ProtocolSettings file\n");
}

TEST(ProtocolReader, UnknownModeReadsNothing)
{
  ScratchDir dir;
  writeTextFile(dir.path("p.xml"), document(entry("SLICE_checkTimes", {"5"})));
  Protocol p;
  // The read fails and the file's 5 does not arrive. The complaint goes to standard output, unlike
  // the errors in the tests above.
  const ReadOutcome outcome = readInto(p, dir.path("p.xml"), 2);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.out, "invalid setting reading mode\n");
  EXPECT_EQ(p.GetSliceCheckProtocol().checkTimes, 0);

  // The mode matters only once there is an entry to read: with an empty root, the same mode 2
  // succeeds.
  writeTextFile(dir.path("empty.xml"), document(""));
  EXPECT_TRUE(readInto(p, dir.path("empty.xml"), 2).ok);
}
} // namespace
