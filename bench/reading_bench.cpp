// Times the reading of a DWI with every check against the toolkit's reader
// alone: a scanner-sized phantom (128 x 128 x 60 voxels, 35 volumes) as raw
// and gzip NRRD, in unsigned short and in float, and the real scanner DWI when
// the shared data folder is there.
#include "DwiFile.h"
#include "DwiFixture.h"
#include "DwiNrrdIo.h"

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkNrrdImageIO.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace
{
using Clock = std::chrono::steady_clock;
// The table's heading prints this count too, so both stay in step.
constexpr int Repeats = 5;

// Keeps the shortest of the repeats, which drops the slow first read from a cold disk cache and
// other disturbances.
template <typename Read> double bestSeconds(Read read)
{
  // Larger than any real read, so the first repeat replaces it.
  double best = 1e9;
  for (int i = 0; i < Repeats; ++i)
  {
    std::ostringstream sink;
    // Swallows what the readers print. The console's buffer has to be back before sink goes out of
    // scope at the end of each pass.
    std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
    const auto start = Clock::now();
    read();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    std::cout.rdbuf(console);
  }
  return best;
}

// Reads one file both ways and prints the extra time as a share of the toolkit's: 0.300 s checked
// against 0.250 s gives 100 * 0.05 / 0.25 = 20 %.
void compare(const std::string& label, const std::string& file)
{
  const double checked = bestSeconds([&] { DwiFile::ReadDwiFile(file); });
  const double toolkit = bestSeconds(
      [&]
      {
        // A new reader for each repeat: an ITK reader that is up to date would not read again on a
        // second Update().
        auto reader = itk::ImageFileReader<DwiFile::DwiImageType>::New();
        reader->SetImageIO(itk::NrrdImageIO::New());
        reader->SetFileName(file);
        reader->Update();
      });
  std::cout << std::left << std::setw(34) << label << std::right << std::setw(8) << checked
            << " s  " << std::setw(8) << toolkit << " s  " << std::setw(6)
            << 100.0 * (checked - toolkit) / toolkit << " %" << std::endl;
}

// The phantom in float: its values as they are, in a file of that type.
void writeAsFloat(const std::string& ushortFile, const std::string& floatFile)
{
  using FloatDwi = itk::VectorImage<float, 3>;
  // The reader converts the stored unsigned short values to float as it loads them. The header's
  // entries travel in the image's metadata dictionary to the writer.
  auto reader = itk::ImageFileReader<FloatDwi>::New();
  reader->SetImageIO(itk::NrrdImageIO::New());
  reader->SetFileName(ushortFile);
  reader->Update();
  auto writer = itk::ImageFileWriter<FloatDwi>::New();
  writer->SetImageIO(itk::NrrdImageIO::New());
  writer->SetInput(reader->GetOutput());
  writer->SetFileName(floatFile);
  writer->Update();
}
} // namespace

int main()
{
  using namespace zentrel::testing;
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X in place, so folder holds the real, unique name afterwards. The X
  // must stay at the end of the template.
  std::string folder = (fs::temp_directory_path() / "zentrel-reading-bench-XXXXXX").string();
  if (!mkdtemp(folder.data()))
    return 1;
  DwiParameters parameters;
  parameters.size = {128, 128, 60};
  // 5 baselines and 30 directions make the 35 volumes: 128 * 128 * 60 * 35 is about 34.4 million
  // values, or 69 MB in unsigned short.
  parameters.gradients = makeGradientTable({5, 30, 1, BaselinePlacement::First});
  const DwiImage::Pointer dwi = makeDwi(parameters);
  writeDwi(dwi, folder + "/raw.nhdr", false);
  writeDwi(dwi, folder + "/gzip.nhdr", true);
  writeDwi(dwi, folder + "/attached.nrrd", true);
  // Reads raw.nhdr back, so it has to come after that file is written.
  writeAsFloat(folder + "/raw.nhdr", folder + "/float.nrrd");

  std::cout << std::fixed << std::setprecision(3);
  std::cout << "best of " << Repeats << " reads          checked     toolkit   overhead"
            << std::endl;
  compare("phantom raw, detached", folder + "/raw.nhdr");
  compare("phantom gzip, detached", folder + "/gzip.nhdr");
  compare("phantom gzip, attached", folder + "/attached.nrrd");
  compare("phantom float raw (converted)", folder + "/float.nrrd");
  // Joined at compile time, so the macro must expand to a string literal.
  const std::string scanner = ZENTREL_SHARED_DATA_DIR "/real/philips_dwi.nhdr";
  if (fs::exists(scanner))
    compare("scanner int16 gzip (converted)", scanner);
  fs::remove_all(folder);
  return 0;
}
