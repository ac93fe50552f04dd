// The limits on file names, and the toolkit limits they come from.

#include "FileNameLimits.h"
#include "NrrdHeaderText.h"

#include "ModelTestSupport.h"
#include "NrrdTestFiles.h"

#include <itkImageFileReader.h>
#include <itkNrrdImageIO.h>
#include <itkVectorImage.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

using namespace zentrel::testing;
using ::testing::HasSubstr;

namespace
{
TEST(FileNameLimits, EachNameAndTheWholePathMustFit)
{
  struct Case
  {
    const char* name;
    std::string path;
    const char* reason; // empty: fits
  };
  const std::string at255(255, 'n');
  const Case cases[] = {
      {"a plain name", "scans/dwi.nhdr", ""},
      {"an absolute name", "/data/scans/dwi.nhdr", ""},
      {"an empty name", "", "empty"},
      {"a name of NAME_MAX characters", "scans/" + at255, ""},
      {"a name one longer", "scans/" + at255 + "x", "more than the 255 the system allows"},
      {"a folder one longer", at255 + "x/dwi.nrrd", "more than the 255 the system allows"},
      {"the toolkit's longest path",
       at255 + "/" + at255 + "/" + at255 + "/" + std::string(180, 'p'), ""},
      {"one character more", at255 + "/" + at255 + "/" + at255 + "/" + std::string(181, 'p'),
       "949 characters long, more than the 948 the NRRD reader can handle"},
      {"a null character", std::string("dwi\0.nrrd", 9), "null"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string why;
    const bool fits = FileNameFitsTheSystem(c.path, why);
    EXPECT_EQ(fits, std::string(c.reason).empty()) << why;
    if (!fits)
    {
      EXPECT_THAT(why, HasSubstr(c.reason));
    }
  }
}

// Restores the current folder when the test ends.
class InFolder
{
public:
  InFolder() : saved(get_current_dir_name()) {}
  ~InFolder()
  {
    if (chdir(saved) != 0)
      ADD_FAILURE() << "cannot go back to " << saved;
    free(saved);
  }

private:
  char* saved;
};

TEST(FileNameLimits, AShortNameInADeepFolderCanBeTooLong)
{
  ScratchDir dir;
  InFolder restore;
  ASSERT_EQ(chdir(dir.path("").c_str()), 0);
  // Made one folder at a time: the whole path is too long for the system.
  const std::string folder(200, 'f');
  for (int depth = 0; depth < 21; ++depth)
    ASSERT_TRUE(mkdir(folder.c_str(), 0755) == 0 && chdir(folder.c_str()) == 0) << depth;
  std::string why;
  EXPECT_FALSE(FileNameFitsTheSystem("dwi.nrrd", why));
  EXPECT_THAT(why, HasSubstr("the 4095 the system allows"));
  // Leave nothing the scratch folder cannot remove.
  for (int depth = 0; depth < 21; ++depth)
    ASSERT_TRUE(chdir("..") == 0 && rmdir(folder.c_str()) == 0);
}

using ToolkitImage = itk::VectorImage<unsigned short, 3>;

// The toolkit's own reader, without our checks; false when it throws.
bool readsWithTheToolkit(const std::string& file)
{
  auto reader = itk::ImageFileReader<ToolkitImage>::New();
  reader->SetImageIO(itk::NrrdImageIO::New());
  reader->SetFileName(file);
  try
  {
    reader->Update();
    return true;
  }
  catch (const itk::ExceptionObject&)
  {
    return false;
  }
}

// The toolkit's library is built with checked string functions, which abort
// on an overflow; the address sanitizer puts its own unchecked ones in their
// place, so there the overflow goes unseen and nothing dies.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool OverflowsAbort = false;
#else
constexpr bool OverflowsAbort = true;
#endif

class ToolkitLimits : public ::testing::Test
{
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void expectTheToolkitToAbort(const std::string& file)
  {
    if (OverflowsAbort)
    {
      EXPECT_DEATH(readsWithTheToolkit(file), "");
    }
  }

  ScratchDir dir;
};

// A missing data file whose path, as the toolkit forms it from the header's
// folder, is one character longer than ToolkitPathLimit aborts the toolkit;
// one of that length gives an ordinary error.
TEST_F(ToolkitLimits, TheLongestDataFilePathTheToolkitCanReport)
{
  const std::string header = "dwi.nhdr";
  InFolder restore;
  ASSERT_EQ(chdir(dir.path("").c_str()), 0);
  auto writeWithDataPath = [&](std::size_t length)
  {
    NrrdFile file = smallDwiFile();
    file.set("data file", std::string(length - 2, 'd')); // the toolkit writes "./" before it
    writeTextFile(header, file.header());
  };
  writeWithDataPath(ToolkitPathLimit);
  EXPECT_FALSE(readsWithTheToolkit(header));
  writeWithDataPath(ToolkitPathLimit + 1);
  expectTheToolkitToAbort(header);
}

// Header lines that the toolkit fails to parse are quoted in its messages.
TEST_F(ToolkitLimits, TheShortestHeaderLineThatAbortsTheToolkit)
{
  auto writeWithLine = [&](std::size_t length)
  {
    NrrdFile file = smallDwiFile();
    file.set("centers", std::string(length - 9, 'a'));
    file.writeAttached(dir.path("dwi.nrrd"));
  };
  writeWithLine(970);
  EXPECT_FALSE(readsWithTheToolkit(dir.path("dwi.nrrd")));
  writeWithLine(971);
  expectTheToolkitToAbort(dir.path("dwi.nrrd"));
  static_assert(DwiFile::ToolkitHeaderLineLimit < 971);
}
} // namespace
