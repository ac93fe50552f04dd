// zentrel-standin: plays the pipeline's external programs (the two denoisers
// and the two tensor tools) in the tests. It appends its command line to the
// file named by ZENTREL_STANDIN_LOG, a line "@ " and its program path, then
// one argument per line. ZENTREL_STANDIN_ACTION says what it does with the
// DWI named by its second last argument and the output named by its last:
//   copy         writes the input unchanged
//   plus-one     adds 1 to every voxel
//   drop-volume  drops the last volume and its gradient key
//   drop-key     drops the last gradient key only
//   resize       drops the last slice
//   respace      doubles the spacing
//   crash        dies by a signal
//   (unset)      writes nothing
// Then it exits with ZENTREL_STANDIN_EXIT (default 0).
#include "DwiFixture.h"
#include "DwiNrrdIo.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

using namespace zentrel::testing;

namespace
{
std::string environment(const char* name)
{
  const char* value = std::getenv(name);
  return value ? value : "";
}

void logCommandLine(int argc, char** argv)
{
  const std::string logFile = environment("ZENTREL_STANDIN_LOG");
  if (logFile.empty())
    return;
  std::ofstream log(logFile, std::ios::app);
  log << "@ " << argv[0] << "\n";
  for (int i = 1; i < argc; ++i)
    log << argv[i] << "\n";
}

std::string lastGradientKey(unsigned volumes)
{
  char key[32];
  std::snprintf(key, sizeof key, "DWMRI_gradient_%04u", volumes - 1);
  return key;
}

void addOne(DwiImage* dwi)
{
  unsigned short* voxels = dwi->GetBufferPointer();
  const std::size_t count = dwi->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
    voxels[i] = static_cast<unsigned short>(std::min(voxels[i] + 1, 65535));
}

DwiImage::Pointer withoutLastVolume(const DwiImage* dwi)
{
  const unsigned kept = dwi->GetNumberOfComponentsPerPixel() - 1;
  auto out = DwiImage::New();
  out->CopyInformation(dwi);
  out->SetRegions(dwi->GetLargestPossibleRegion());
  out->SetNumberOfComponentsPerPixel(kept);
  out->Allocate();
  const std::size_t voxels = dwi->GetLargestPossibleRegion().GetNumberOfPixels();
  const unsigned short* from = dwi->GetBufferPointer();
  unsigned short* to = out->GetBufferPointer();
  for (std::size_t v = 0; v < voxels; ++v)
    std::copy_n(from + v * (kept + 1), kept, to + v * kept);
  out->SetMetaDataDictionary(dwi->GetMetaDataDictionary());
  out->GetMetaDataDictionary().Erase(lastGradientKey(kept + 1));
  return out;
}

// Slices are the slowest axis in the buffer: the first ones are a prefix.
DwiImage::Pointer withoutLastSlice(const DwiImage* dwi)
{
  DwiImage::RegionType region = dwi->GetLargestPossibleRegion();
  region.SetSize(2, region.GetSize(2) - 1);
  auto out = DwiImage::New();
  out->CopyInformation(dwi);
  out->SetRegions(region);
  out->SetNumberOfComponentsPerPixel(dwi->GetNumberOfComponentsPerPixel());
  out->Allocate();
  std::copy_n(dwi->GetBufferPointer(),
              region.GetNumberOfPixels() * dwi->GetNumberOfComponentsPerPixel(),
              out->GetBufferPointer());
  out->SetMetaDataDictionary(dwi->GetMetaDataDictionary());
  return out;
}

DwiImage::Pointer transformed(const std::string& action, DwiImage::Pointer dwi)
{
  if (action == "plus-one")
    addOne(dwi);
  else if (action == "drop-volume")
    return withoutLastVolume(dwi);
  else if (action == "drop-key")
    dwi->GetMetaDataDictionary().Erase(lastGradientKey(dwi->GetNumberOfComponentsPerPixel()));
  else if (action == "resize")
    return withoutLastSlice(dwi);
  else if (action == "respace")
    dwi->SetSpacing(dwi->GetSpacing() * 2.0);
  else if (action != "copy")
    throw std::invalid_argument("unknown ZENTREL_STANDIN_ACTION " + action);
  return dwi;
}
} // namespace

int main(int argc, char** argv)
{
  logCommandLine(argc, argv);
  const std::string action = environment("ZENTREL_STANDIN_ACTION");
  if (action == "crash")
    std::raise(SIGKILL);
  if (!action.empty())
  {
    if (argc < 3)
    {
      std::cerr << "zentrel-standin: " << action << " needs an input and an output DWI\n";
      return 2;
    }
    try
    {
      writeDwi(transformed(action, readDwi(argv[argc - 2])), argv[argc - 1]);
    }
    catch (const std::exception& error)
    {
      std::cerr << "zentrel-standin: " << error.what() << "\n";
      return 2;
    }
  }
  const std::string status = environment("ZENTREL_STANDIN_EXIT");
  return status.empty() ? 0 : std::atoi(status.c_str());
}
