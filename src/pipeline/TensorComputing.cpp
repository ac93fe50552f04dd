#include "TensorComputing.h"

#include "Protocol.h"
#include "QCResult.h"

#include "ExternalProgram.h"

#include "FileNames.h"

#include <QFile>
#include <QStringList>

#include <iostream>
#include <string>
#include <vector>

namespace
{
const char* MethodWord(int method)
{
  switch (method)
  {
  case 0:
    return "wls";
  case 2:
    return "ml";
  case 3:
    return "nls";
  default:
    return "lls";
  }
}

// The name under which the run saved the QC'ed DWI; without a QC'ed suffix the
// DWI's own stem, which names no file of the run.
std::string QCedDwiPath(const PipelineContext& context)
{
  const std::string suffix = context.protocol.GetQCedDWIFileNameSuffix();
  return suffix.empty() ? FileNames::stem(context.dwiFileName)
                        : context.outputs.OutputFileName(suffix);
}

std::string TensorFile(const PipelineContext& context)
{
  return FileNames::stem(QCedDwiPath(context)) + context.protocol.GetDTIProtocol().tensorSuffix;
}

// An output of a tool that the protocol may ask for: its switch, its
// option and the suffix of its name.
struct ToolOutput
{
  bool wanted;
  const char* option;
  std::string suffix;
};

// Named after the QC'ed DWI.
std::vector<ToolOutput> NarvofitOutputs(const DTIProtocol& dti)
{
  return {{dti.bidwi, "--idwi", dti.idwiSuffix}, {dti.bbaseline, "--B0", dti.baselineSuffix}};
}

// Named after the tensor file.
std::vector<ToolOutput> NarvomapOutputs(const DTIProtocol& dti)
{
  return {{dti.bfa, "-f", dti.faSuffix},
          {dti.bmd, "-m", dti.mdSuffix},
          {dti.bcoloredfa, "--color_fa_output", dti.coloredfaSuffix},
          {dti.bfrobeniusnorm, "--frobenius-norm-output", dti.frobeniusnormSuffix}};
}

// The arguments and names of the outputs wanted, each name the stem and the
// output's suffix.
void AddOutputs(const std::vector<ToolOutput>& wanted, const std::string& stem,
                QStringList& arguments, std::vector<std::string>& outputs)
{
  for (const ToolOutput& output : wanted)
    if (output.wanted)
    {
      outputs.push_back(stem + output.suffix);
      arguments << output.option << ProgramArgument(outputs.back());
    }
}

bool QCedDwiWritten(const PipelineContext& context)
{
  const std::string written = context.qcedDwiFileName;
  return !context.protocol.GetQCedDWIFileNameSuffix().empty() && written == QCedDwiPath(context) &&
         QFile::exists(LocalPath(written));
}

// The tools' outputs and exit status are theirs; only a tool that is not there
// is worth a line, and the run goes on without it.
void RunTool(const char* tool, const std::string& command, const QStringList& arguments,
             PipelineOutputs& outputs, const std::vector<std::string>& toolOutputs)
{
  // A tool writes its outputs itself: none may land on an input of the run.
  for (const std::string& output : toolOutputs)
    if (outputs.Refuses(output))
    {
      std::cout << tool << " is not started; the run goes on without it." << std::endl;
      return;
    }
  std::cout << "===============  Starting " << tool << " command ===============" << std::endl;
  std::cout << tool << " command: " << command << " "
            << arguments.join(' ').toLocal8Bit().toStdString() << std::endl;
  if (RunExternalProgram(command, arguments) == kProgramNotStarted)
    std::cout << tool << " could not be started (" << command << "); the run goes on without it."
              << std::endl;
}
} // namespace

bool TensorComputing::DTIComputing()
{
  if (!context.protocol.GetDTIProtocol().bCompute)
  {
    std::cout << "DTI computing NOT set" << std::endl;
    return true;
  }
  // Otherwise the tools would read a file this run did not write.
  if (!QCedDwiWritten(context))
  {
    std::cout << "DTI computing skipped: the QC'ed DWI was not written." << std::endl;
    return true;
  }
  narvofit();
  narvomap();
  return true;
}

bool TensorComputing::narvofit()
{
  const DTIProtocol& dti = context.protocol.GetDTIProtocol();
  if (!dti.bCompute)
  {
    std::cout << "DTI computing NOT set" << std::endl;
    return true;
  }
  const std::string dwi = QCedDwiPath(context);
  const std::string dwiStem = FileNames::stem(dwi);
  QStringList arguments = {
      "--dwi_image", ProgramArgument(dwi),  "--tensor_output", ProgramArgument(TensorFile(context)),
      "-m",          MethodWord(dti.method)};
  if (!dti.mask.empty())
    arguments << "-M" << ProgramArgument(dti.mask);
  arguments << "-t" << QString::number(dti.baselineThreshold);
  std::vector<std::string> outputs = {TensorFile(context)};
  AddOutputs(NarvofitOutputs(dti), dwiStem, arguments, outputs);
  RunTool("narvofit", dti.narvofitCommand, arguments, context.outputs, outputs);
  return true;
}

bool TensorComputing::narvomap()
{
  const DTIProtocol& dti = context.protocol.GetDTIProtocol();
  const std::string tensor = TensorFile(context);
  const std::string tensorStem = FileNames::stem(tensor);
  QStringList arguments = {"--dti_image", ProgramArgument(tensor)};
  std::vector<std::string> outputs;
  AddOutputs(NarvomapOutputs(dti), tensorStem, arguments, outputs);
  RunTool("narvomap", dti.narvomapCommand, arguments, context.outputs, outputs);
  return true;
}

std::vector<std::string> TensorComputing::OutputFiles() const
{
  const DTIProtocol& dti = context.protocol.GetDTIProtocol();
  if (!dti.bCompute)
    return {};
  std::vector<std::string> outputs = {TensorFile(context)};
  QStringList arguments;
  AddOutputs(NarvofitOutputs(dti), FileNames::stem(QCedDwiPath(context)), arguments, outputs);
  AddOutputs(NarvomapOutputs(dti), FileNames::stem(TensorFile(context)), arguments, outputs);
  return outputs;
}
