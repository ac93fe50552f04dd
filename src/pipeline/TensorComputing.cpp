#include "TensorComputing.h"

#include "Protocol.h"
#include "QCResult.h"

#include "ExternalProgram.h"

#include "FileNames.h"

#include <QFile>
#include <QStringList>

#include <iostream>
#include <string>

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

bool QCedDwiWritten(const PipelineContext& context)
{
  const std::string written = context.qcedDwiFileName;
  return !context.protocol.GetQCedDWIFileNameSuffix().empty() && written == QCedDwiPath(context) &&
         QFile::exists(LocalPath(written));
}

// The tools' outputs and exit status are theirs; only a tool that is not there
// is worth a line, and the run goes on without it.
void RunTool(const char* tool, const std::string& command, const QStringList& arguments)
{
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
      "--dwi_image", LocalPath(dwi),        "--tensor_output", LocalPath(TensorFile(context)),
      "-m",          MethodWord(dti.method)};
  if (!dti.mask.empty())
    arguments << "-M" << LocalPath(dti.mask);
  arguments << "-t" << QString::number(dti.baselineThreshold);
  if (dti.bidwi)
    arguments << "--idwi" << LocalPath(dwiStem + dti.idwiSuffix);
  if (dti.bbaseline)
    arguments << "--B0" << LocalPath(dwiStem + dti.baselineSuffix);
  RunTool("narvofit", dti.narvofitCommand, arguments);
  return true;
}

bool TensorComputing::narvomap()
{
  const DTIProtocol& dti = context.protocol.GetDTIProtocol();
  const std::string tensor = TensorFile(context);
  const std::string tensorStem = FileNames::stem(tensor);
  QStringList arguments = {"--dti_image", LocalPath(tensor)};
  if (dti.bfa)
    arguments << "-f" << LocalPath(tensorStem + dti.faSuffix);
  if (dti.bmd)
    arguments << "-m" << LocalPath(tensorStem + dti.mdSuffix);
  if (dti.bcoloredfa)
    arguments << "--color_fa_output" << LocalPath(tensorStem + dti.coloredfaSuffix);
  if (dti.bfrobeniusnorm)
    arguments << "--frobenius-norm-output" << LocalPath(tensorStem + dti.frobeniusnormSuffix);
  RunTool("narvomap", dti.narvomapCommand, arguments);
  return true;
}
