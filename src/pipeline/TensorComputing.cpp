#include "TensorComputing.h"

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
std::string QCedDwiPath(const CIntensityMotionCheck& driver)
{
  const std::string suffix = driver.GetProtocol()->GetQCedDWIFileNameSuffix();
  return suffix.empty() ? FileNames::stem(driver.GetDwiFileName()) : driver.OutputFileName(suffix);
}

std::string TensorFile(const CIntensityMotionCheck& driver)
{
  return FileNames::stem(QCedDwiPath(driver)) + driver.GetProtocol()->GetDTIProtocol().tensorSuffix;
}

bool QCedDwiWritten(const CIntensityMotionCheck& driver)
{
  const std::string written = driver.GetOutputDWIFileName();
  return !driver.GetProtocol()->GetQCedDWIFileNameSuffix().empty() &&
         written == QCedDwiPath(driver) && QFile::exists(LocalPath(written));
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
  if (!driver.GetProtocol()->GetDTIProtocol().bCompute)
  {
    std::cout << "DTI computing NOT set" << std::endl;
    return true;
  }
  // Otherwise the tools would read a file this run did not write.
  if (!QCedDwiWritten(driver))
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
  const DTIProtocol& dti = driver.GetProtocol()->GetDTIProtocol();
  if (!dti.bCompute)
  {
    std::cout << "DTI computing NOT set" << std::endl;
    return true;
  }
  const std::string dwi = QCedDwiPath(driver);
  const std::string dwiStem = FileNames::stem(dwi);
  QStringList arguments = {
      "--dwi_image", LocalPath(dwi),        "--tensor_output", LocalPath(TensorFile(driver)),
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
  const DTIProtocol& dti = driver.GetProtocol()->GetDTIProtocol();
  const std::string tensor = TensorFile(driver);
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
