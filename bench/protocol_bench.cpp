// Times the QC panel's protocol work on phantom DWIs (the tests' 48 x 48 x 16
// grid and a DWI-sized 128 x 128 x 60 one, 2 baselines and 30 directions)
// and on the scanner DWI when the shared data are there: the interlace and
// slice estimates alone, the whole Default button (estimate and tree), and a
// save of the tree with its re-read. Prints milliseconds and the peak memory.
#include "BestOfThree.h"
#include "DwiFile.h"
#include "DwiFixture.h"
#include "IntensityMotionCheckPanel.h"
#include "ProtocolEstimates.h"

#include <QApplication>
#include <QMainWindow>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
using namespace zentrel::testing;

ProtocolEstimates::DirectionContainer::Pointer directionsOf(const DwiImage& dwi)
{
  auto directions = ProtocolEstimates::DirectionContainer::New();
  for (const Gradient& g : gradientsFromHeader(dwi.GetMetaDataDictionary()))
    directions->InsertElement(directions->Size(), vnl_vector_fixed<double, 3>(g[0], g[1], g[2]));
  return directions;
}

void measure(const std::string& name, DwiImage::Pointer dwi)
{
  const auto directions = directionsOf(*dwi);
  const double interlace =
      milliseconds([&] { ProtocolEstimates::InterlaceCorrelations(*dwi, *directions); });
  const double slices = milliseconds(
      [&] { ProtocolEstimates::SliceCorrelationThresholds(*dwi, *directions, 0.1, 0.1); });

  QMainWindow window;
  auto* panel = new IntensityMotionCheckPanel(&window);
  panel->SetDWIImage(dwi);
  panel->pushButton_DefaultProtocol->setEnabled(true);
  const double press = milliseconds([&] { panel->pushButton_DefaultProtocol->click(); });

  QTemporaryDir folder;
  panel->lineEdit_Protocol->setText(folder.filePath("protocol.xml"));
  const double save = milliseconds([&] { panel->pushButton_Save->click(); });

  const auto size = dwi->GetLargestPossibleRegion().GetSize();
  std::cout << name << " (" << size[0] << " x " << size[1] << " x " << size[2] << ", "
            << dwi->GetVectorLength() << " volumes): interlace estimate " << interlace
            << " ms, slice estimate " << slices << " ms, Default button " << press
            << " ms, save and re-read " << save << " ms" << std::endl;
}

DwiImage::Pointer phantom(std::array<unsigned, 3> size)
{
  DwiParameters parameters;
  parameters.size = size;
  parameters.gradients = makeGradientTable({2, 30, 1, BaselinePlacement::First});
  return makeDwi(parameters);
}
} // namespace

int main(int argc, char** argv)
{
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  std::cout << std::fixed << std::setprecision(1);
  measure("phantom", phantom({48, 48, 16}));
  measure("phantom", phantom({128, 128, 60}));
  const std::string scanner = ZENTREL_SHARED_DATA_DIR "/real/philips_dwi.nhdr";
  if (std::filesystem::exists(scanner))
    measure("scanner DWI", DwiFile::ReadDwiFile(scanner));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << "peak memory: " << usage.ru_maxrss / 1024 << " MB" << std::endl;
  return 0;
}
