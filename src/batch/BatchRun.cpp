#include "BatchRun.h"

#include "CIntensityMotionCheck.h"
#include "FileNames.h"
#include "OutputNodes.h"
#include "Protocol.h"
#include "QCResult.h"
#include "QCResultBatchWriter.h"
#include "RunInputs.h"
#include "RunOutputs.h"
#include "SummaryNotes.h"
#include "XmlStreamReader.h"

#include <QFile>
#include <QFileInfo>

#include <metaCommand.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

namespace
{
struct BatchOptions
{
  std::string DWIFileName;
  std::string xmlFileName;
  std::string resultXMLFile;
  std::string resultNotes;
  std::string resultFolder;
  bool bCreateDefaultProtocol = false;
  bool bcheckByProtocol = false;
};

void DefineOption(MetaCommand& command, const char* name, const char* tag, const char* longTag,
                  bool required, const char* description, const char* field)
{
  command.SetOption(name, tag, required, description);
  command.SetOptionLongTag(name, longTag);
  if (field)
    command.AddOptionField(name, field, MetaCommand::STRING, true);
}

// The option parser refuses an empty value outright, but an empty protocol
// name beside a DWI asks for nothing to be done: it is parsed as a name no
// file has, and every other option is still parsed.
const char* const kEmptyProtocolName = "\x01";

std::vector<char*> WithEmptyProtocolNameMarked(int argc, char** argv)
{
  std::vector<char*> arguments(argv, argv + argc);
  for (int i = 1; i + 1 < argc; ++i)
  {
    const std::string option = argv[i];
    if ((option == "-p" || option == "--xmlProtocol") && argv[i + 1][0] == '\0')
      arguments[i + 1] = const_cast<char*>(kEmptyProtocolName);
  }
  return arguments;
}

bool ParseOptions(int argc, char** argv, BatchOptions& options)
{
  std::vector<char*> arguments = WithEmptyProtocolNameMarked(argc, argv);
  MetaCommand command;
  DefineOption(command, "DWIFileName", "w", "DWINrrdFile", true,
               "DWI file name to convert dicom image series into or to be checked (nhdr)",
               "DWIFileName");
  DefineOption(command, "xmlSetting", "p", "xmlProtocol", true,
               "protocol xml file containing all the parameters", "xmlFileName");
  DefineOption(command, "resultXML", "q", "resultXMLFile", false, "QCresult XML file", "xmlQCFile");
  DefineOption(command, "createDefaultProtocol", "d", "default", false,
               "create default protocol xml file", nullptr);
  DefineOption(command, "checkByProtocol", "c", "check", false,
               "check by protocol xml file. Default operatoin.", nullptr);
  DefineOption(command, "resultNotes", "n", "resultNotesFile", false, "result notes", "NotesFile");
  DefineOption(command, "outputFolder", "f", "outputFolder", false, "output folder name",
               "OutputFolder");
  if (!command.Parse(argc, arguments.data()))
    return false;

  options.DWIFileName = command.GetValueAsString("DWIFileName", "DWIFileName");
  options.xmlFileName = command.GetValueAsString("xmlSetting", "xmlFileName");
  if (options.xmlFileName == kEmptyProtocolName)
    options.xmlFileName.clear();
  options.resultXMLFile = command.GetValueAsString("resultXML", "xmlQCFile");
  options.resultNotes = command.GetValueAsString("resultNotes", "NotesFile");
  options.resultFolder = command.GetValueAsString("outputFolder", "OutputFolder");
  options.bCreateDefaultProtocol = command.GetOptionWasSet("createDefaultProtocol");
  options.bcheckByProtocol = command.GetOptionWasSet("checkByProtocol");
  return true;
}

// Found before any work rather than after the whole pipeline ran.
bool OutputFolderRefused(const std::string& folder)
{
  if (folder.empty())
    return false;
  struct stat status
  {
  };
  const char* why = nullptr;
  if (stat(folder.c_str(), &status) != 0)
    why = errno == ENOENT ? "it does not exist" : std::strerror(errno);
  else if (!S_ISDIR(status.st_mode))
    why = "it is not a folder";
  else if (access(folder.c_str(), W_OK | X_OK) != 0)
    why = "it cannot be written";
  if (!why)
    return false;
  std::cerr << "Error: Cannot write into output folder " << folder << ": " << why << std::endl;
  return true;
}

bool FileExists(const std::string& name)
{
  return QFileInfo::exists(QFile::decodeName(name.c_str()));
}

// Found before any work rather than after the whole pipeline ran, and
// temporaries of runs that were killed cleared away.
bool OutputsRefused(const RunOutputs& outputs)
{
  const std::string refusal = outputs.Refusal();
  if (refusal.empty())
    return false;
  std::cerr << "Error: " << refusal << std::endl;
  return true;
}

void RemoveStaleTemporaries(const RunOutputs& outputs)
{
  for (const std::string& name : outputs.RemoveStaleTemporaries())
    std::cout << "Removed " << name << ", a temporary file that a stopped run left" << std::endl;
}

SummaryCounts CountsOf(const CIntensityMotionCheck& driver)
{
  SummaryCounts counts;
  counts.baselines = driver.getBaselineNumber();
  counts.gradients = driver.getGradientNumber();
  counts.gradientDirections = driver.getGradientDirNumber();
  counts.repetitions = driver.getRepetitionNumber();
  if (driver.HasLeftStatistics())
  {
    counts.baselinesLeft = driver.getBaselineLeftNumber();
    counts.gradientsLeft = driver.getGradientLeftNumber();
    counts.gradientDirectionsLeft = driver.getGradientDirLeftNumber();
  }
  return counts;
}

// A run whose outputs could not all be written must not look successful.
int ExitCode(unsigned char result, bool writeFailed)
{
  return writeFailed && result == 0 ? 1 : result;
}
} // namespace

std::string DefaultQCResultFileName(const std::string& dwiFileName, const std::string& outputFolder)
{
  const std::string stem = FileNames::stem(dwiFileName);
  std::string name = FileNames::fileName(stem);
  const std::string folder = stem.substr(0, stem.size() - name.size());
  for (auto at = name.find("_QCed"); at != std::string::npos; at = name.find("_QCed", at))
    name.erase(at, 5);
  name += "_XMLQCResult.xml";
  return outputFolder.empty() ? folder + name : FileNames::inFolder(outputFolder, name);
}

int RunBatch(int argc, char** argv)
{
  BatchOptions options;
  if (!ParseOptions(argc, argv, options))
    return 1;
  if (options.xmlFileName.empty())
    return 0;
  if (OutputFolderRefused(options.resultFolder))
    return 1;
  const bool savesDefault = options.bCreateDefaultProtocol || !FileExists(options.xmlFileName);
  const bool runs = options.bcheckByProtocol || !options.bCreateDefaultProtocol;
  const std::string saved = Protocol::SavedFileName(options.xmlFileName);
  // The outputs that the options name, before anything is read.
  RunOutputs named;
  if (runs && !options.resultXMLFile.empty())
    named.Add("QC-result XML file", options.resultXMLFile);
  if (runs && !options.resultNotes.empty())
    named.AddAppended("notes file", options.resultNotes);
  if (savesDefault)
    named.Add("saved protocol", saved);
  if (OutputsRefused(named))
    return 1;

  Protocol protocol;
  QCResult qcResult;
  qcResult.Clear();
  protocol.clear();
  if (options.resultXMLFile.empty())
    options.resultXMLFile = DefaultQCResultFileName(options.DWIFileName, options.resultFolder);

  CIntensityMotionCheck driver;
  driver.SetXmlFileName(options.resultXMLFile);
  driver.SetDwiFileName(options.DWIFileName);

  const bool protocolFileExists = FileExists(options.xmlFileName);
  XmlStreamReader reader;
  reader.setProtocol(&protocol);
  // A run on a half-read protocol would check the wrong things.
  if (protocolFileExists && !reader.readFile(QFile::decodeName(options.xmlFileName.c_str()), 1))
    return 1;
  protocol.GetQCOutputDirectory() = options.resultFolder;
  protocol.printProtocols();

  driver.SetProtocol(&protocol);
  driver.SetQCResult(&qcResult);
  driver.GetImagesInformation();
  if (!driver.GetDwiLoadStatus())
  {
    std::cerr << "Failed to load DWI file " << options.DWIFileName << std::endl;
    return 1;
  }

  // What the run reads and what it writes after the pipeline: no output of
  // the run may go onto any of them (the DWI is the driver's own). A file
  // written in place (the run's own standard output) takes each output in
  // turn.
  const auto writtenAfter = [](const std::string& output)
  { return !output.empty() && !zentrel::OutputNodes::WrittenInPlace(output); };
  if (!savesDefault)
    driver.AddRunInput(options.xmlFileName);
  for (const std::string& output : {options.resultXMLFile, options.resultNotes})
    if (writtenAfter(output))
      driver.AddRunInput(output);
  // The files other than output itself that it must not land on.
  const auto refused = [&](const std::string& output, std::vector<std::string> others)
  {
    RunInputs inputs;
    inputs.AddDwi(options.DWIFileName);
    if (!savesDefault)
      inputs.Add(options.xmlFileName);
    for (const std::string& other : others)
      if (writtenAfter(other))
        inputs.Add(other);
    const std::string why = inputs.RefusalOf(output);
    if (why.empty())
      return false;
    std::cerr << "Error: Cannot write file " << output << ": " << why << std::endl;
    return true;
  };

  if (savesDefault)
  {
    driver.MakeDefaultProtocol(&protocol);
    // The output folder holds for a default protocol too.
    protocol.GetQCOutputDirectory() = options.resultFolder;
  }
  RunOutputs outputs;
  if (runs)
  {
    driver.AddOutputsOfTheRun(outputs);
    outputs.Add("QC-result XML file", options.resultXMLFile);
    if (!options.resultNotes.empty())
      outputs.AddAppended("notes file", options.resultNotes);
  }
  if (savesDefault)
    outputs.Add("saved protocol", saved);
  const std::string collision = outputs.Collision();
  if (!collision.empty())
  {
    std::cerr << "Error: " << collision << std::endl;
    return 1;
  }
  if (OutputsRefused(outputs))
    return 1;
  RemoveStaleTemporaries(outputs);

  bool writeFailed = false;
  if (savesDefault)
    writeFailed =
        refused(saved, {options.resultXMLFile, options.resultNotes}) || !protocol.Save(saved);

  if (!options.bcheckByProtocol)
  {
    if (options.bCreateDefaultProtocol)
      return writeFailed ? 1 : 0;
    std::cout << "Create default protocol or check by protocol, at least one of them should be set."
              << std::endl;
    std::cout << "Neither of them was set. Check by default." << std::endl;
  }

  const unsigned char result = driver.RunPipelineByProtocol();
  writeFailed = writeFailed || driver.HadWriteFailure();

  // A run stopped by an information check ends its result file there, but
  // it failed all the same: its bit and its notes line tell the batch so.
  if (refused(options.resultXMLFile, {options.resultNotes}))
    writeFailed = true;
  else if (!WriteBatchQCResult(options.resultXMLFile, protocol, qcResult).written)
    writeFailed = true;

  if (!options.resultNotes.empty() &&
      (refused(options.resultNotes, {options.resultXMLFile}) ||
       !AppendSummaryNotes(options.resultNotes, options.DWIFileName, result, CountsOf(driver))))
    writeFailed = true;
  return ExitCode(result, writeFailed);
}
