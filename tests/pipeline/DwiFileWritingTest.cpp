// DWIs as the pipeline writes them: in place only when complete, nothing of
// the write left beside them, one volume as a DWI of one volume.

#include "DwiFile.h"
#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"
#include "PipelineOutputs.h"

#include <QDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace zentrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// Writes as the pipeline does, with no protocol and no input to keep clear of.
bool writeAsThePipeline(const DwiImage* dwi, const std::string& fileName)
{
  Protocol* const protocol = nullptr;
  const std::string dwiFileName;
  const RunInputs inputs;
  PipelineOutputs outputs(protocol, dwiFileName, inputs);
  DwiImage::Pointer image = const_cast<DwiImage*>(dwi);
  bool written = false;
  capturedStdout([&] { written = outputs.WriteDwi(image, fileName); });
  return written;
}

DwiImage::Pointer dwiOf(unsigned volumes, unsigned seed = 1)
{
  DwiParameters p;
  p.size = {12, 10, 6};
  p.seed = seed;
  p.gradients = makeGradientTable({1, volumes - 1, 1, BaselinePlacement::First});
  if (volumes == 1)
    p.gradients = {makeGradient(0.6, 0.0, 0.8)};
  return makeDwi(p);
}

// A file's header: up to the empty line that ends it, or the whole file.
std::string headerOf(const std::string& file)
{
  const std::string text = readTextFile(file);
  const auto end = text.find("\n\n");
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

std::vector<unsigned short> voxels(const DwiImage* dwi)
{
  const unsigned short* buffer = dwi->GetBufferPointer();
  return {buffer, buffer + dwi->GetPixelContainer()->Size()};
}

std::set<std::string> everyFileIn(const std::string& folder)
{
  std::set<std::string> names;
  for (const QString& name : QDir(QString::fromStdString(folder))
                                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
    names.insert(name.toStdString());
  return names;
}

// The toolkit would write one volume as a 3-D image without its volume axis,
// which other readers do not take for a DWI.
TEST(DwiFileWriting, ADwiOfOneVolumeKeepsItsVolumeAxisAndItsGradientKey)
{
  for (const char* name : {"one.nrrd", "one.nhdr"})
  {
    SCOPED_TRACE(name);
    ScratchDir dir;
    const DwiImage::Pointer dwi = dwiOf(1);
    ASSERT_EQ(dwi->GetVectorLength(), 1u);
    ASSERT_TRUE(writeAsThePipeline(dwi, dir.path(name)));

    const std::string header = headerOf(dir.path(name));
    EXPECT_THAT(header, HasSubstr("\ndimension: 4\n"));
    EXPECT_THAT(header, HasSubstr("\nsizes: 1 12 10 6\n"));
    EXPECT_THAT(header, HasSubstr("\nkinds: vector domain domain domain\n"));
    EXPECT_THAT(header, HasSubstr("\nspace directions: none (2,0,0) (0,2,0) (0,0,2)\n"));
    EXPECT_THAT(header, HasSubstr("\nDWMRI_gradient_0000:="));

    DwiImage::Pointer back;
    capturedStdout([&] { back = DwiFile::ReadDwiFile(dir.path(name)); });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetVectorLength(), 1u);
    EXPECT_EQ(back->GetLargestPossibleRegion(), dwi->GetLargestPossibleRegion());
    EXPECT_EQ(voxels(back), voxels(dwi));
    EXPECT_EQ(countGradientKeys(back->GetMetaDataDictionary()), 1u);
  }
}

// The write goes aside and is put in place: afterwards the folder holds the
// DWI's files under their names and nothing else, and a detached header
// names its data file by the name it has in place.
TEST(DwiFileWriting, AWrittenDwiLeavesOnlyItsOwnFilesUnderTheirNames)
{
  struct Case
  {
    const char* name;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"dwi.nrrd", {"dwi.nrrd"}},
      {"dwi.nhdr", {"dwi.nhdr", "dwi.raw.gz"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // An earlier file of the name is replaced.
    ASSERT_TRUE(writeAsThePipeline(dwiOf(7, 1), dir.path(c.name)));
    const DwiImage::Pointer dwi = dwiOf(7, 2);
    ASSERT_TRUE(writeAsThePipeline(dwi, dir.path(c.name)));
    EXPECT_EQ(everyFileIn(dir.path("")), c.files);
    if (c.files.size() > 1)
    {
      EXPECT_THAT(readTextFile(dir.path(c.name)), HasSubstr("\ndata file: dwi.raw.gz\n"));
    }
    EXPECT_EQ(voxels(readDwi(dir.path(c.name))), voxels(dwi));
  }
}

// Writing under a symbolic link writes the file it leads to, as a write in
// place did; the link stays.
TEST(DwiFileWriting, ALinkedNameWritesTheFileItLeadsTo)
{
  ScratchDir dir;
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.path("store"))));
  ASSERT_TRUE(writeAsThePipeline(dwiOf(7, 1), dir.path("store/dwi.nrrd")));
  ASSERT_EQ(::symlink("store/dwi.nrrd", dir.path("link.nrrd").c_str()), 0);
  const DwiImage::Pointer dwi = dwiOf(7, 2);
  ASSERT_TRUE(writeAsThePipeline(dwi, dir.path("link.nrrd")));
  EXPECT_TRUE(QFileInfo(QString::fromStdString(dir.path("link.nrrd"))).isSymLink());
  EXPECT_EQ(voxels(readDwi(dir.path("store/dwi.nrrd"))), voxels(dwi));
  EXPECT_EQ(everyFileIn(dir.path("store")), std::set<std::string>{"dwi.nrrd"});
}
} // namespace
