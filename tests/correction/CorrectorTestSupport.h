/*
 * Gives the corrector's tests standard image parameters, an angle measure for gradients, and a
 * scratch folder with a reader for text files.
 */
#pragma once

#include "itkDWIEddyCurrentHeadMotionCorrector.h"

#include "DwiArtefacts.h"
#include "DwiFixture.h"
#include "VolumeMeasures.h"

#include <itkMetaDataObject.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// Fixtures and measures shared by the corrector's tests.
namespace correctortest
{
using namespace zentrel::testing;
using Corrector = itk::DWIEddyCurrentHeadMotionCorrector<DwiImage>;

// The corrector's test DWI: 64 x 64 x 24 voxels of 2 mm, two baselines first,
// then the given number of directions.
inline DwiParameters correctorGeometry(unsigned directions = 12)
{
  DwiParameters p;
  p.size = {64, 64, 24};
  p.gradients = makeGradientTable({2, directions, 1, BaselinePlacement::First});
  p.noiseSigma = 5.0;
  return p;
}

inline double degreesBetween(const Gradient& a, const Gradient& b)
{
  // Rounding can push the quotient for parallel vectors just past 1, where acos gives NaN, hence
  // the clamp. Neither vector may have zero length. Opposite vectors measure 180 degrees, not 0.
  const double cosine = (a * b) / (a.GetNorm() * b.GetNorm());
  return std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / M_PI;
}

// A file that cannot be opened reads as an empty string, just like an empty one.
inline std::string readText(const std::string& file)
{
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

struct TempFolder
{
  std::filesystem::path path;
  // The process id keeps test programs running at once apart. Within one process, folders alive
  // together need different tags.
  explicit TempFolder(const std::string& tag)
      : path(std::filesystem::temp_directory_path() /
             ("zentrel-" + tag + "-" + std::to_string(::getpid())))
  {
    std::filesystem::create_directories(path);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};
} // namespace correctortest
