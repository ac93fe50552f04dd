#pragma once

#include "CIntensityMotionCheck.h"
#include "DwiFixture.h"
#include "DwiNrrdIo.h"
#include "ModelTestSupport.h"
#include "QCResult.h"

#include <QFile>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

// What the tests need to play the external programs with zentrel-standin: its
// path, the environment it reads, the command lines it logged, and a pipeline
// run on a small DWI that starts it.
namespace zentrel::testing
{
inline std::string standinProgram()
{
  return ZENTREL_STANDIN;
}

// One start of the stand-in: the program path it was started as and its arguments.
struct Invocation
{
  std::string program;
  std::vector<std::string> arguments;

  bool operator==(const Invocation& other) const
  {
    return program == other.program && arguments == other.arguments;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Invocation& invocation)
{
  out << invocation.program;
  for (const std::string& argument : invocation.arguments)
    out << " [" << argument << "]";
  return out;
}

// The stand-in's environment for the life of the object; the started programs
// inherit it.
class StandinSetup
{
public:
  explicit StandinSetup(const std::string& logFile, const std::string& action = "",
                        int exitStatus = 0)
  {
    set("ZENTREL_STANDIN_LOG", logFile);
    set("ZENTREL_STANDIN_ACTION", action);
    set("ZENTREL_STANDIN_EXIT", exitStatus ? std::to_string(exitStatus) : "");
  }
  ~StandinSetup()
  {
    for (const char* name :
         {"ZENTREL_STANDIN_LOG", "ZENTREL_STANDIN_ACTION", "ZENTREL_STANDIN_EXIT"})
      unsetenv(name);
  }
  StandinSetup(const StandinSetup&) = delete;
  StandinSetup& operator=(const StandinSetup&) = delete;

private:
  static void set(const char* name, const std::string& value)
  {
    if (value.empty())
      unsetenv(name);
    else
      setenv(name, value.c_str(), 1);
  }
};

// The starts logged so far, in order; none when the log does not exist.
inline std::vector<Invocation> readStandinLog(const std::string& logFile)
{
  std::vector<Invocation> invocations;
  std::ifstream log(logFile);
  for (std::string line; std::getline(log, line);)
  {
    if (line.rfind("@ ", 0) == 0)
      invocations.push_back({line.substr(2), {}});
    else if (!invocations.empty())
      invocations.back().arguments.push_back(line);
  }
  return invocations;
}
// A driver on a small DWI file (1 baseline, 6 directions) in a scratch folder,
// every step off; a run starts the programs with the stand-in's environment
// and its log in that folder.
struct StandinPipelineRun
{
  ScratchDir dir;
  std::string dwiFile = dir.path("dwi.nrrd");
  std::string logFile = dir.path("standin.log");
  Protocol protocol;
  QCResult result;
  CIntensityMotionCheck driver;
  std::string out; // standard output of the last run
  std::string err; // standard error of the last run

  StandinPipelineRun()
  {
    DwiParameters parameters;
    parameters.size = {12, 12, 4};
    parameters.gradients = makeGradientTable({1, 6, 1, BaselinePlacement::First});
    writeDwi(makeDwi(parameters), dwiFile);
    protocol.clear();
    result.Clear();
    driver.SetDwiFileName(dwiFile);
    driver.SetProtocol(&protocol);
    driver.SetQCResult(&result);
    capturedStdout([&] { driver.GetImagesInformation(); });
  }

  // The log is started afresh for each run.
  unsigned char run(const std::string& action = "", int exitStatus = 0)
  {
    QFile::remove(QFile::decodeName(logFile.c_str()));
    StandinSetup standin(logFile, action, exitStatus);
    unsigned char byte = 0;
    err = capturedStderr([&]
                         { out = capturedStdout([&] { byte = driver.RunPipelineByProtocol(); }); });
    return byte;
  }

  std::vector<Invocation> invocations() const { return readStandinLog(logFile); }
};

// The voxels of a DWI file, component by component within each voxel.
inline std::vector<unsigned short> voxelsOf(const std::string& dwiFile)
{
  const DwiImage::Pointer dwi = readDwi(dwiFile);
  const unsigned short* buffer = dwi->GetBufferPointer();
  return {buffer, buffer + dwi->GetPixelContainer()->Size()};
}
} // namespace zentrel::testing
