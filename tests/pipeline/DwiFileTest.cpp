// Reading a DWI file: what loads, what is refused, and how voxel values of
// other types become unsigned short.

#include "DwiFile.h"

#include "ModelTestSupport.h"
#include "NrrdTestFiles.h"
#include "RunInputs.h"
#include "SharedData.h"

#include <itkImageFileReader.h>
#include <itkNrrdImageIO.h>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace
{
struct Reading
{
  DwiFile::DwiImageType::Pointer image;
  std::string out;
  std::string err;
};

Reading readDwiFile(const std::string& file)
{
  Reading r;
  r.err = capturedStderr(
      [&] { r.out = capturedStdout([&] { r.image = DwiFile::ReadDwiFile(file); }); });
  return r;
}

std::vector<unsigned short> valuesOf(const DwiFile::DwiImageType* image)
{
  const unsigned short* first = image->GetBufferPointer();
  return {first, first + image->GetPixelContainer()->Size()};
}

// Refused as unloadable: null, and one "Error: " line naming the file and
// the reason.
void expectRefused(const Reading& r, const std::string& file, const std::string& reason)
{
  EXPECT_FALSE(r.image);
  EXPECT_THAT(r.err, HasSubstr("Error: Cannot read file " + file + ": "));
  EXPECT_THAT(r.err, HasSubstr(reason));
}

void expectLoadedUnchanged(const Reading& r)
{
  ASSERT_TRUE(r.image) << r.out << r.err;
  EXPECT_EQ(valuesOf(r.image), smallDwiValues());
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_THAT(r.out, Not(HasSubstr("Converting")));
}

std::string dataOfPieces(unsigned first, unsigned count)
{
  const std::vector<unsigned short> all = smallDwiValues();
  const unsigned perPiece = SmallDwiValues / 4; // one z slice of every volume
  return bytesOf(std::vector<unsigned short>(all.begin() + first * perPiece,
                                             all.begin() + (first + count) * perPiece));
}

void writeFileText(const std::string& path, const std::string& text)
{
  writeTextFile(path, text);
}

TEST(DwiReading, AGoodFileLoadsInEveryLayoutOfItsData)
{
  ScratchDir dir;
  const NrrdFile raw = smallDwiFile();
  NrrdFile gzip = smallDwiFile();
  gzip.set("encoding", "gzip");
  gzip.data = gzipped(raw.data);

  raw.writeAttached(dir.path("attached.nrrd"));
  gzip.writeAttached(dir.path("attachedgz.nrrd"));
  raw.writeDetached(dir.path("detached.nhdr"), "detached.raw");
  gzip.writeDetached(dir.path("detachedgz.nhdr"), "detached.raw.gz");

  // Four files of one z slice each: a list and a numbered series.
  NrrdFile list = smallDwiFile();
  list.set("data file", "LIST");
  NrrdFile series = smallDwiFile();
  series.set("data file", "slice%02d.raw 1 4 1 3");
  for (unsigned piece = 0; piece < 4; ++piece)
  {
    writeFileText(dir.path("piece" + std::to_string(piece) + ".raw"), dataOfPieces(piece, 1));
    writeFileText(dir.path("slice0" + std::to_string(piece + 1) + ".raw"), dataOfPieces(piece, 1));
    list.addListed("piece" + std::to_string(piece) + ".raw");
  }
  list.data.clear();
  writeFileText(dir.path("list.nhdr"), list.header());
  writeFileText(dir.path("series.nhdr"), series.header());

  for (const char* name : {"attached.nrrd", "attachedgz.nrrd", "detached.nhdr", "detachedgz.nhdr",
                           "list.nhdr", "series.nhdr"})
  {
    SCOPED_TRACE(name);
    expectLoadedUnchanged(readDwiFile(dir.path(name)));
  }
}

// The toolkit's NRRD library aborts the process when its error message about
// a file or header line outgrows its buffer (see FileNameLimitsTest).
TEST(DwiReading, NamesAndLinesTooLongForTheToolkitAreRefused)
{
  ScratchDir dir;
  // A data file whose path, as the toolkit forms it, has 949 characters, in
  // folders of at most 200.
  std::string longName;
  while (dir.path(longName).size() + 200 < 949)
    longName += std::string(200, 'd') + "/";
  longName += std::string(949 - dir.path(longName).size(), 'd');
  // A name of 600 characters, in folders of at most 200.
  const std::string deepName =
      std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(198, 'c');
  ASSERT_EQ(mkdir(dir.path(std::string(200, 'a')).c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.path(std::string(200, 'a') + "/" + std::string(200, 'b')).c_str(), 0755), 0);
  writeFileText(dir.path(deepName), smallDwiFile().data);
  struct Case
  {
    const char* name;
    std::string field;
    std::string description;
    std::vector<std::string> listed;
    const char* reason;
  };
  const Case cases[] = {
      {"a data file name one character too long",
       "data file",
       longName,
       {},
       "949 characters long, more than the 948 the NRRD reader"},
      {"a file name beyond NAME_MAX", "data file", std::string(256, 'n'), {}, "255"},
      {"a listed name too long",
       "data file",
       "LIST",
       {"p0.raw", "p1.raw", "p2.raw", longName},
       "949 characters long, more than the 948 the NRRD reader"},
      {"a list the toolkit reads otherwise", "data file", "LIST 3 of them", {}, "checked"},
      {"a numbered series too wide", "data file", "p%012d.raw 1 4 1", {}, "checked"},
      {"a name with a % that is no series", "data file", "p%s.raw", {}, "checked"},
      {"a series with a second %", "data file", "p%d%d.raw 1 4 1", {}, "checked"},
      {"a series of the wrong length", "data file", "p%d.raw 1 5 1", {}, "5 data files"},
      {"a long field line", "sizes", "8 6 5 4 " + std::string(970, '1'), {}, "characters long"},
      {"a long line without a field", "", std::string(1000, 'x'), {}, "characters long"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NrrdFile file = smallDwiFile();
    if (c.field.empty())
      file.addLine(c.description);
    else
      file.set(c.field, c.description);
    for (const std::string& name : c.listed)
      file.addListed(name);
    const std::string header = dir.path("long.nhdr");
    writeFileText(header, file.header());
    expectRefused(readDwiFile(header), header, c.reason);
  }
  // At the limit, a missing data file is the toolkit's ordinary error.
  NrrdFile missing = smallDwiFile();
  missing.set("data file", longName.substr(0, longName.size() - 1));
  writeFileText(dir.path("missing.nhdr"), missing.header());
  const Reading r = readDwiFile(dir.path("missing.nhdr"));
  expectRefused(r, dir.path("missing.nhdr"), "couldn't open");
  EXPECT_THAT(r.out, HasSubstr("couldn't open"));

  // Deep, but within every limit.
  NrrdFile deep = smallDwiFile();
  deep.set("data file", deepName);
  writeFileText(dir.path("deep.nhdr"), deep.header());
  expectLoadedUnchanged(readDwiFile(dir.path("deep.nhdr")));
}

std::string withLineBreaks(const std::string& text, const std::string& lineBreak)
{
  std::string result;
  for (char c : text)
    result += c == '\n' ? lineBreak : std::string(1, c);
  return result;
}

// The toolkit's reader ends a header line at "\n", "\r" or "\r\n": our own
// reading of the header must see the same lines, or a data file it does not
// see escapes every check of data files.
TEST(DwiReading, HeaderLinesEndWhereTheToolkitEndsThem)
{
  ScratchDir dir;
  for (const std::string lineBreak : {"\r", "\r\n"})
  {
    SCOPED_TRACE(lineBreak == "\r" ? "CR" : "CRLF");
    const NrrdFile file = smallDwiFile();
    writeFileText(dir.path("dwi.nrrd"),
                  withLineBreaks(file.header() + "\n", lineBreak) + file.data);
    expectLoadedUnchanged(readDwiFile(dir.path("dwi.nrrd")));
    NrrdFile detached = file;
    detached.set("data file", "dwi.raw");
    writeFileText(dir.path("dwi.nhdr"), withLineBreaks(detached.header(), lineBreak));
    writeFileText(dir.path("dwi.raw"), file.data);
    expectLoadedUnchanged(readDwiFile(dir.path("dwi.nhdr")));
    EXPECT_EQ(DetachedDataFiles(dir.path("dwi.nhdr")),
              std::vector<std::string>{dir.path("dwi.raw")});
  }

  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  struct Case
  {
    const char* name;
    std::string hidden; // after a comment and a lone CR
    const char* reason;
  };
  const Case cases[] = {
      {"a device as data", "data file: /dev/zero", "is not a regular file"},
      {"a FIFO as data", "data file: fifo", "is not a regular file"},
      {"a line too long for the toolkit", std::string(2000, 'x'), "characters long"},
      {"a field line too long for the toolkit", "sizes: 8 6 5 4 " + std::string(2000, '1'),
       "characters long"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NrrdFile file = smallDwiFile();
    file.addLine("# a comment\r" + c.hidden);
    writeFileText(dir.path("hidden.nrrd"), file.header() + "\n" + file.data);
    expectRefused(readDwiFile(dir.path("hidden.nrrd")), dir.path("hidden.nrrd"), c.reason);
  }

  // A data file after a CR is an input of the run like any other.
  NrrdFile hidden = smallDwiFile();
  hidden.addLine("# a comment\rdata file: dwi.raw");
  writeFileText(dir.path("hidden.nhdr"), hidden.header());
  EXPECT_EQ(DetachedDataFiles(dir.path("hidden.nhdr")),
            std::vector<std::string>{dir.path("dwi.raw")});
  expectLoadedUnchanged(readDwiFile(dir.path("hidden.nhdr")));
}

// A series is counted before its names are made and each one checked.
TEST(DwiReading, ANumberedSeriesIsCountedBeforeItsNamesAreChecked)
{
  ScratchDir dir;
  struct Case
  {
    const char* name;
    std::string sizes;
    std::string series;
    const char* reason;
  };
  const Case cases[] = {
      {"more names than pieces", "8 6 5 4", "s%d.raw 0 29999999 1",
       "it names 30000000 data files where its sizes need 4"},
      {"as many pieces, more than any DWI is cut into", "8 6 5 2000000", "s%d.raw 0 1999999 1",
       "it names 2000000 data files, more than the 1000000"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NrrdFile file = smallDwiFile();
    file.set("sizes", c.sizes).set("data file", c.series);
    writeFileText(dir.path("series.nhdr"), file.header());
    expectRefused(readDwiFile(dir.path("series.nhdr")), dir.path("series.nhdr"), c.reason);
    EXPECT_TRUE(DetachedDataFiles(dir.path("series.nhdr")).empty());
  }
}

TEST(DwiReading, TheDwiNameItselfMustFitTheToolkit)
{
  ScratchDir dir;
  std::string folder = dir.path("");
  while (folder.size() < 700)
  {
    folder += std::string(200, 'f') + "/";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  const std::string file = folder + std::string(949 - folder.size() - 5, 'x') + ".nrrd";
  ASSERT_EQ(file.size(), 949u);
  smallDwiFile().writeAttached(file);
  const Reading refused = readDwiFile(file);
  EXPECT_FALSE(refused.image);
  // The name is shortened in the message.
  EXPECT_THAT(refused.err, HasSubstr("Error: Cannot read file " + file.substr(0, 60) + "..."));
  EXPECT_THAT(refused.err, HasSubstr("949 characters long, more than the 948 the NRRD reader"));
  const std::string fitting = file.substr(0, file.size() - 6) + ".nrrd";
  smallDwiFile().writeAttached(fitting);
  expectLoadedUnchanged(readDwiFile(fitting));
}

TEST(DwiReading, SizesThatTheDataDoNotHoldAreRefused)
{
  ScratchDir dir;
  const std::string data = smallDwiFile().data;
  struct Case
  {
    const char* name;
    std::string sizes;
    std::string encoding;
    std::string data;
    std::string byteSkip;
    bool attached;
    const char* reason; // empty: loads
  };
  const Case cases[] = {
      {"sizes far beyond raw data", "8 12 24 2400000", "raw", data, "", false,
       "where its sizes need 11059200000 bytes"},
      {"the same attached", "8 12 24 2400000", "raw", data, "", true, "where its sizes need"},
      {"gzip sizes beyond any memory", "8 60000 60000 60000", "gzip", gzipped(data), "", true,
       "of memory of this machine"},
      {"bzip2 sizes beyond any memory", "8 60000 60000 60000", "bzip2", data, "", true,
       "of memory of this machine"},
      {"text far too short for its sizes", "8 12 24 2400000", "ascii", "1 2 3 4\n", "", false,
       "too short for the numbers"},
      {"sizes whose bytes overflow", "2 4611686018427387904 1 1", "raw", data, "", false,
       "multiply beyond any memory"},
      {"raw data two bytes longer", "8 6 5 4", "raw", data + "xx", "", false, "more than"},
      {"attached raw data two bytes longer", "8 6 5 4", "raw", data + "xx", "", true, "more than"},
      {"raw data two bytes shorter", "8 6 5 4", "raw", data.substr(2), "", false,
       "where its sizes"},
      {"gzip data that inflate longer", "8 6 5 4", "gzip", gzipped(data + "xx"), "", false,
       "more than"},
      {"bytes skipped before the data", "8 6 5 4", "raw", "0123456789" + data, "10", false, ""},
      {"more bytes before the data than skipped", "8 6 5 4", "raw", "0123456789" + data, "8", false,
       "more than"},
      {"data at the end of the file", "8 6 5 4", "raw", "0123456789" + data, "-1", false, ""},
      {"bytes skipped in gzip data", "8 6 5 4", "gzip", gzipped("0123" + data), "4", true, ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NrrdFile file = smallDwiFile();
    file.set("sizes", c.sizes).set("encoding", c.encoding);
    if (!c.byteSkip.empty())
      file.set("byte skip", c.byteSkip);
    file.data = c.data;
    const std::string name = dir.path(c.attached ? "dwi.nrrd" : "dwi.nhdr");
    if (c.attached)
      file.writeAttached(name);
    else
      file.writeDetached(name, "dwi.raw");
    const Reading r = readDwiFile(name);
    if (std::string(c.reason).empty())
      expectLoadedUnchanged(r);
    else
      expectRefused(r, name, c.reason);
  }
}

TEST(DwiReading, SkippedLinesComeBeforeTheData)
{
  ScratchDir dir;
  NrrdFile file = smallDwiFile();
  file.set("line skip", "2").set("encoding", "gzip");
  file.data = "first line\nsecond\n" + gzipped(file.data);
  file.writeDetached(dir.path("dwi.nhdr"), "dwi.raw.gz");
  expectLoadedUnchanged(readDwiFile(dir.path("dwi.nhdr")));

  // Fewer lines than skipped: the toolkit itself refuses the header.
  file.set("line skip", "3");
  file.data = "first line\nsecond\n";
  file.writeDetached(dir.path("dwi.nhdr"), "dwi.raw.gz");
  const Reading r = readDwiFile(dir.path("dwi.nhdr"));
  EXPECT_FALSE(r.image);
  EXPECT_THAT(r.out, HasSubstr("skipping line 3 of 3"));

  // The toolkit ends skipped lines at a lone CR too.
  NrrdFile raw = smallDwiFile();
  const std::string data = raw.data;
  raw.set("line skip", "2");
  raw.data = "first\rsecond\n" + data;
  raw.writeDetached(dir.path("raw.nhdr"), "raw.raw");
  expectLoadedUnchanged(readDwiFile(dir.path("raw.nhdr")));
  raw.set("line skip", "1");
  raw.writeDetached(dir.path("raw.nhdr"), "raw.raw");
  expectRefused(readDwiFile(dir.path("raw.nhdr")), dir.path("raw.nhdr"), "more than the 1920");
}

TEST(DwiReading, DamagedGzipDataAreRefused)
{
  ScratchDir dir;
  const std::string data = smallDwiFile().data;
  const std::string stream = gzipped(data);
  auto flipped = [&](std::size_t fromEnd)
  {
    std::string s = stream;
    s[s.size() - fromEnd] = static_cast<char>(s[s.size() - fromEnd] ^ 0x40);
    return s;
  };
  const std::size_t half = data.size() / 2;
  struct Case
  {
    const char* name;
    std::string stream;
    const char* reason; // empty: loads
  };
  const Case cases[] = {
      {"a CRC that does not match", flipped(8), "incorrect data check"},
      {"a length trailer that does not match", flipped(1), "incorrect length check"},
      {"a stream without its trailer", stream.substr(0, stream.size() - 8), "before their gzip"},
      {"other bytes after the stream", stream + "tail", "followed by other bytes"},
      {"two members", gzipped(data.substr(0, half)) + gzipped(data.substr(half)), ""},
  };
  for (const Case& c : cases)
    for (const bool attached : {false, true})
    {
      SCOPED_TRACE(std::string(c.name) + (attached ? ", attached" : ", detached"));
      NrrdFile file = smallDwiFile();
      file.set("encoding", "gzip");
      file.data = c.stream;
      const std::string name = dir.path(attached ? "dwi.nrrd" : "dwi.nhdr");
      if (attached)
        file.writeAttached(name);
      else
        file.writeDetached(name, "dwi.raw.gz");
      const Reading r = readDwiFile(name);
      if (std::string(c.reason).empty())
        expectLoadedUnchanged(r);
      else
        expectRefused(r, name, c.reason);
    }
}

TEST(DwiReading, DataOrDwiThatIsNoRegularFileIsRefusedWithoutReadingIt)
{
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.path("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.path("fifo.nrrd").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.path("folder.nrrd").c_str(), 0755), 0);
  for (const char* data : {"/dev/zero", "fifo", "folder"})
  {
    SCOPED_TRACE(data);
    NrrdFile file = smallDwiFile();
    file.set("data file", data);
    writeFileText(dir.path("dwi.nhdr"), file.header());
    expectRefused(readDwiFile(dir.path("dwi.nhdr")), dir.path("dwi.nhdr"), "is not a regular file");
  }
  for (const char* dwi : {"fifo.nrrd", "folder.nrrd"})
  {
    SCOPED_TRACE(dwi);
    expectRefused(readDwiFile(dir.path(dwi)), dir.path(dwi), "it is not a regular file");
  }
}

TEST(DwiReading, KindsAndTypesThatHoldNoIntensitiesAreRefused)
{
  ScratchDir dir;
  struct Case
  {
    const char* name;
    std::string type;
    std::string sizes;
    std::string kinds;
    const char* reason; // in our message or the toolkit's
  };
  const Case cases[] = {
      {"complex values", "short", "2 6 5 4", "complex space space space", "complex"},
      {"colours", "unsigned short", "3 6 5 4", "RGB-color space space space", "RGB-color"},
      {"fixed vectors", "unsigned short", "3 6 5 4", "3-vector space space space", "3-vector"},
      {"two lists", "unsigned short", "2 6 5 4 4", "list space space list space", "axis"},
      {"blocks of bytes", "block", "8 6 5 4", "vector space space space", "Block"},
      {"no type the toolkit knows", "quad", "8 6 5 4", "vector space space space", "quad"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NrrdFile file = smallDwiFile();
    file.set("type", c.type).set("sizes", c.sizes).set("kinds", c.kinds);
    if (c.type == "block")
      file.set("block size", "2");
    if (c.sizes.size() > 7)
      file.set("dimension", "5").set("space directions", "none (2,0,0) (0,2,0) none (0,0,2.5)");
    file.writeAttached(dir.path("dwi.nrrd"));
    const Reading r = readDwiFile(dir.path("dwi.nrrd"));
    // Whether we or the toolkit refuse it, the reason is on standard error,
    // the same on every run.
    expectRefused(r, dir.path("dwi.nrrd"), c.reason);
    EXPECT_THAT(r.err, Not(HasSubstr("(0x")));
  }
}

TEST(DwiReading, NonFiniteOrFlatGeometryIsRefusedNamingTheField)
{
  ScratchDir dir;
  const std::string noDirections = "";
  struct Case
  {
    const char* name;
    std::string field;
    std::string description;
    const char* named; // in our message or the toolkit's
  };
  const Case cases[] = {
      {"a NaN spacing", "spacings", "NaN NaN 2 2.5", "spacings"},
      {"a negative spacing", "spacings", "NaN -2 2 2.5", "spacings"},
      {"an infinite spacing", "spacings", "NaN inf 2 2.5", "spacings"},
      {"a zero spacing", "spacings", "NaN 0 2 2.5", "spacings"},
      {"a NaN direction", "space directions", "none (nan,nan,nan) (0,2,0) (0,0,2.5)",
       "space directions"},
      {"a partly NaN direction", "space directions", "none (nan,0,0) (0,2,0) (0,0,2.5)",
       "space directions"},
      {"a zero direction", "space directions", "none (0,0,0) (0,2,0) (0,0,2.5)",
       "space directions"},
      {"a direction too long for a number", "space directions",
       "none (1e200,1e200,0) (0,2,0) (0,0,2.5)", "space directions"},
      {"an infinite direction", "space directions", "none (inf,inf,inf) (0,2,0) (0,0,2.5)",
       "space directions"},
      {"a NaN origin", "space origin", "(nan,nan,nan)", "space origin"},
      {"an infinite origin", "space origin", "(inf,0,0)", "space origin"},
      {"a NaN measurement frame", "measurement frame", "(nan,nan,nan) (nan,nan,nan) (nan,nan,nan)",
       "measurement frame"},
      {"an infinite measurement frame", "measurement frame", "(inf,inf,inf) (0,1,0) (0,0,1)",
       "measurement frame"},
      {"a measurement frame of two vectors", "measurement frame", "(1,0,0) (0,1,0)",
       "measurement frame"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NrrdFile file = smallDwiFile();
    if (c.field == "spacings")
      file.remove("space directions")
          .remove("space origin")
          .remove("space")
          .remove("measurement frame");
    file.set(c.field, c.description);
    file.writeAttached(dir.path("dwi.nrrd"));
    const Reading r = readDwiFile(dir.path("dwi.nrrd"));
    EXPECT_FALSE(r.image);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.named));
  }
}

// Values of the file's type at the first four positions, and what they become.
struct ConversionCase
{
  const char* type;
  std::vector<double> special;
  std::vector<unsigned short> expected;
  unsigned clamped;
  unsigned rounded;
};

template <typename T> std::string valuesAs(const std::vector<double>& special, unsigned modulo)
{
  std::vector<T> values(SmallDwiValues);
  for (unsigned i = 0; i < values.size(); ++i)
    values[i] = static_cast<T>(smallDwiValues()[i] % modulo);
  for (unsigned i = 0; i < special.size(); ++i)
    values[i] = static_cast<T>(special[i]);
  return bytesOf(values);
}

std::string dataOf(const ConversionCase& c)
{
  const std::string type = c.type;
  if (type == "short")
    return valuesAs<short>(c.special, 65536);
  if (type == "int")
    return valuesAs<int>(c.special, 65536);
  if (type == "unsigned int")
    return valuesAs<unsigned>(c.special, 65536);
  if (type == "long long")
    return valuesAs<long long>(c.special, 65536);
  if (type == "float")
    return valuesAs<float>(c.special, 65536);
  if (type == "double")
    return valuesAs<double>(c.special, 65536);
  if (type == "unsigned char")
    return valuesAs<unsigned char>(c.special, 256);
  return valuesAs<signed char>(c.special, 128);
}

TEST(DwiReading, OtherVoxelTypesAreClampedAndRoundedIntoUnsignedShort)
{
  ScratchDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ConversionCase cases[] = {
      {"short", {-1, -32768, 32767, 5}, {0, 0, 32767, 5}, 2, 0},
      {"int", {-1, 70000, 65535, 65536}, {0, 65535, 65535, 65535}, 3, 0},
      {"unsigned int", {4294967295.0, 65535}, {65535, 65535}, 1, 0},
      {"long long", {-1e12, 1e12, 3}, {0, 65535, 3}, 2, 0},
      {"float", {2.5, 2.4, -0.4, 65535.6, 65535.4}, {3, 2, 0, 65535, 65535}, 1, 4},
      {"double", {nan, 1e300, -1e300, 7.0, -0.5}, {0, 65535, 0, 7, 0}, 4, 0},
      {"unsigned char", {255}, {255}, 0, 0},
      {"signed char", {-128, 127}, {0, 127}, 1, 0},
  };
  for (const ConversionCase& c : cases)
  {
    SCOPED_TRACE(c.type);
    NrrdFile file = smallDwiFile();
    file.set("type", c.type);
    file.data = dataOf(c);
    const std::string name = dir.path("dwi.nrrd");
    file.writeAttached(name);
    const Reading r = readDwiFile(name);
    ASSERT_TRUE(r.image) << r.out << r.err;
    const std::vector<unsigned short> values = valuesOf(r.image);
    for (unsigned i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(values[i], c.expected[i]) << "value " << i;
    const unsigned modulo = std::string(c.type) == "unsigned char" ? 256
                            : std::string(c.type) == "signed char" ? 128
                                                                   : 65536;
    for (unsigned i = c.expected.size(); i < values.size(); ++i)
      ASSERT_EQ(values[i], smallDwiValues()[i] % modulo) << "value " << i;
    if (c.clamped + c.rounded == 0)
      EXPECT_THAT(r.out, Not(HasSubstr("Converting")));
    else
      EXPECT_THAT(r.out,
                  HasSubstr(": " + std::to_string(c.clamped) +
                            " voxel values clamped to 0..65535, " + std::to_string(c.rounded) +
                            " rounded to the nearest whole number\n"));
    EXPECT_THAT(r.err, IsEmpty());
  }
}

// What the toolkit's reader gives when asked for unsigned short directly.
DwiFile::DwiImageType::Pointer readByTheToolkit(const std::string& file)
{
  auto reader = itk::ImageFileReader<DwiFile::DwiImageType>::New();
  reader->SetImageIO(itk::NrrdImageIO::New());
  reader->SetFileName(file);
  reader->Update();
  return reader->GetOutput();
}

void expectSameImage(const DwiFile::DwiImageType* read, const DwiFile::DwiImageType* expected)
{
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetLargestPossibleRegion(), expected->GetLargestPossibleRegion());
  EXPECT_EQ(read->GetVectorLength(), expected->GetVectorLength());
  EXPECT_EQ(read->GetOrigin(), expected->GetOrigin());
  EXPECT_EQ(read->GetSpacing(), expected->GetSpacing());
  EXPECT_EQ(read->GetDirection(), expected->GetDirection());
  EXPECT_EQ(read->GetMetaDataDictionary().GetKeys(), expected->GetMetaDataDictionary().GetKeys());
  EXPECT_TRUE(valuesOf(read) == valuesOf(expected)) << "voxel values differ";
}

// The values of the small DWI as text, the first ones replaced by the words.
std::string textOf(const std::vector<std::string>& first, unsigned count = SmallDwiValues)
{
  const std::vector<unsigned short> values = smallDwiValues();
  std::string text;
  for (unsigned i = 0; i < count; ++i)
    text += (i < first.size() ? first[i] : std::to_string(values[i])) + (i % 9 == 8 ? "\n" : " ");
  return text;
}

// The same file with its data given as text, in the file's order of values,
// wherever its axis of volumes stands.
TEST(DwiReading, TextDataLoadAsTheSameValuesInEveryLayout)
{
  ScratchDir dir;
  struct Layout
  {
    const char* name;
    const char* sizes;
    const char* kinds;
    const char* directions;
  };
  const Layout layouts[] = {
      {"volumes first", "8 6 5 4", "vector space space space", "none (2,0,0) (0,2,0) (0,0,2.5)"},
      {"volumes last", "6 5 4 8", "space space space list", "(2,0,0) (0,2,0) (0,0,2.5) none"},
      {"volumes second", "6 8 5 4", "space list space space", "(2,0,0) none (0,2,0) (0,0,2.5)"},
  };
  for (const Layout& layout : layouts)
  {
    SCOPED_TRACE(layout.name);
    NrrdFile raw = smallDwiFile();
    raw.set("sizes", layout.sizes).set("kinds", layout.kinds);
    raw.set("space directions", layout.directions);
    raw.writeAttached(dir.path("raw.nrrd"));
    const Reading expected = readDwiFile(dir.path("raw.nrrd"));
    ASSERT_TRUE(expected.image) << expected.err;

    NrrdFile text = raw;
    text.set("encoding", "ascii");
    text.data = textOf({});
    text.writeAttached(dir.path("text.nrrd"));
    text.set("line skip", "1").set("byte skip", "3");
    text.data = "a first line\nabc" + textOf({});
    text.writeDetached(dir.path("text.nhdr"), "text.txt");
    for (const char* name : {"text.nrrd", "text.nhdr"})
    {
      SCOPED_TRACE(name);
      const Reading r = readDwiFile(dir.path(name));
      expectSameImage(r.image, expected.image);
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("Converting")));
    }
  }
  // Cut into four files of one z slice each.
  NrrdFile list = smallDwiFile();
  list.set("encoding", "text").set("data file", "LIST");
  const std::string all = textOf({});
  for (unsigned piece = 0; piece < 4; ++piece)
  {
    const std::vector<unsigned short> values = smallDwiValues();
    std::string slice;
    for (unsigned i = piece * 240; i < (piece + 1) * 240; ++i)
      slice += std::to_string(values[i]) + "\n";
    writeFileText(dir.path("piece" + std::to_string(piece) + ".txt"), slice);
    list.addListed("piece" + std::to_string(piece) + ".txt");
  }
  writeFileText(dir.path("list.nhdr"), list.header());
  expectLoadedUnchanged(readDwiFile(dir.path("list.nhdr")));
}

// Read as the header's number type, then as values of that type are.
TEST(DwiReading, TextNumbersAreReadAsTheirTypeThenClampedAndRounded)
{
  ScratchDir dir;
  struct Case
  {
    const char* type;
    std::vector<std::string> words;
    std::vector<unsigned short> expected;
    unsigned clamped;
    unsigned rounded;
  };
  const Case cases[] = {
      {"unsigned short", {"+3", "65535", "0", "-0", "007"}, {3, 65535, 0, 0, 7}, 0, 0},
      {"short", {"-1", "32767", "-32768"}, {0, 32767, 0}, 2, 0},
      {"unsigned char", {"255", "+7"}, {255, 7}, 0, 0},
      {"int", {"70000", "-70000", "2147483647"}, {65535, 0, 65535}, 3, 0},
      {"float", {"nan", "inf", "2.5", "-0.4", "1e39"}, {0, 65535, 3, 0, 65535}, 3, 2},
      {"double", {"-inf", "0.49999", "7", "1e3"}, {0, 0, 7, 1000}, 1, 1},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.type);
    NrrdFile file = smallDwiFile();
    file.set("type", c.type).set("encoding", "ascii");
    // The other values within every type's range.
    std::vector<std::string> words = c.words;
    for (unsigned i = c.words.size(); i < SmallDwiValues; ++i)
      words.push_back(std::to_string(i % 100));
    file.data = textOf(words);
    file.writeAttached(dir.path("dwi.nrrd"));
    const Reading r = readDwiFile(dir.path("dwi.nrrd"));
    ASSERT_TRUE(r.image) << r.out << r.err;
    const std::vector<unsigned short> values = valuesOf(r.image);
    for (unsigned i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(values[i], c.expected[i]) << "value " << i;
    for (unsigned i = c.expected.size(); i < values.size(); ++i)
      ASSERT_EQ(values[i], i % 100) << "value " << i;
    if (c.clamped + c.rounded > 0)
      EXPECT_THAT(r.out,
                  HasSubstr(": " + std::to_string(c.clamped) +
                            " voxel values clamped to 0..65535, " + std::to_string(c.rounded) +
                            " rounded to the nearest whole number\n"));
    else
      EXPECT_THAT(r.out, Not(HasSubstr("clamped")));
    EXPECT_THAT(r.err, IsEmpty());
  }
}

TEST(DwiReading, TextThatIsNoNumberOrNotAsManyAsTheSizesIsRefused)
{
  ScratchDir dir;
  struct Case
  {
    const char* name;
    const char* type;
    std::string data;
    const char* reason;
  };
  const Case cases[] = {
      {"hexadecimal", "unsigned short", textOf({"0x10"}), "\"0x10\" as number 1, which is no"},
      {"a word", "unsigned short", textOf({"1", "abc"}), "\"abc\" as number 2"},
      {"a decimal comma", "unsigned short", textOf({"1,5"}), "\"1,5\" as number 1"},
      {"NaN of an integer type", "int", textOf({"nan"}), "no decimal number of type int"},
      // An integer type holds whole numbers of its range only.
      {"a fraction", "unsigned short", textOf({"12.5"}), "\"12.5\" as number 1"},
      {"an exponent", "unsigned short", textOf({"1e3"}), "\"1e3\" as number 1"},
      {"a whole number written as a real", "int", textOf({"7.0"}), "\"7.0\" as number 1"},
      {"below an unsigned type", "unsigned short", textOf({"-5"}), "\"-5\" as number 1"},
      {"beyond unsigned short", "unsigned short", textOf({"65536"}), "\"65536\" as number 1"},
      {"beyond unsigned char", "unsigned char", textOf({"300"}), "of type unsigned_char"},
      {"beyond int", "int", textOf({"2147483648"}), "\"2147483648\" as number 1"},
      {"below signed char", "signed char", textOf({"-129"}), "\"-129\" as number 1"},
      {"a sign alone", "short", textOf({"-"}), "\"-\" as number 1"},
      {"a trailing letter", "float", textOf({"2.5f"}), "\"2.5f\""},
      {"one number missing", "unsigned short", textOf({}, SmallDwiValues - 1),
       "hold 959 numbers where its sizes need 960"},
      {"one number more", "unsigned short", textOf({}) + " 7\n",
       "hold more than the 960 numbers its sizes need"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NrrdFile file = smallDwiFile();
    file.set("type", c.type).set("encoding", "ascii");
    file.data = c.data;
    file.writeDetached(dir.path("dwi.nhdr"), "dwi.txt");
    expectRefused(readDwiFile(dir.path("dwi.nhdr")), dir.path("dwi.nhdr"), c.reason);
  }
}

TEST(DwiReading, UnsignedShortAndNonNegativeShortFilesReadAsBefore)
{
  ScratchDir dir;
  NrrdFile file = smallDwiFile();
  file.writeAttached(dir.path("ushort.nrrd"));
  file.set("type", "short");
  file.writeAttached(dir.path("short.nrrd"));
  for (const char* name : {"ushort.nrrd", "short.nrrd"})
  {
    SCOPED_TRACE(name);
    const Reading r = readDwiFile(dir.path(name));
    expectSameImage(r.image, readByTheToolkit(dir.path(name)));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Converting")));
  }
}

TEST(DwiReading, TheScannerDwiReadsAsBefore)
{
  const std::string dwi = scannerDwiPath();
  ZENTREL_SKIP_WITHOUT_FILE(dwi);
  const Reading r = readDwiFile(dwi);
  expectSameImage(r.image, readByTheToolkit(dwi));
  // int16, but without a negative voxel.
  EXPECT_THAT(r.out, Not(HasSubstr("Converting")));
  EXPECT_THAT(r.err, IsEmpty());
}
} // namespace
