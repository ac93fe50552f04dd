/*
 * Runs two external LMMSE filters, each switched on by its own protocol section, and takes their
 * result as the working DWI. Both steps go the same way: PrepareFiles writes the DWI for the
 * program and clears away an earlier output, RunExternalProgram starts it, and TakeOutput reads
 * the new file and compares it with the input. That order matters, because TakeOutput takes an
 * existing output file as proof that this run wrote it. Until the last check has passed,
 * context.workingDwi keeps what it held, so a failed or rejected run leaves the DWI unchanged.
 */
#include "ExternalDenoising.h"

#include "Protocol.h"
#include "QCResult.h"

#include "DwiFile.h"
#include "ExternalProgram.h"

#include "DWIGradientTable.h"

#include <QFile>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using DwiImageType = PipelineContext::DwiImageType;
using DwiImagePointer = PipelineContext::DwiImagePointer;

// Written without spaces, so that the radius stays one value after its flag: 1, 2 and 3 give
// "1,2,3".
QString RadiusText(const Radius3i& radius)
{
  return QString::number(radius[0]) + ',' + QString::number(radius[1]) + ',' +
         QString::number(radius[2]);
}

// For the log only: the program gets the list itself, not this joined text.
std::string CommandLineText(const QStringList& arguments)
{
  return arguments.join(' ').toLocal8Bit().toStdString();
}

// Needs nothing but an index operator, so it serves sizes and spacings alike; count must not
// exceed their length. The classic locale keeps the decimal point and leaves out thousands
// separators: 96, 96 and 60 give "96 x 96 x 60".
template <typename Values> std::string JoinedText(const Values& values, unsigned count)
{
  std::ostringstream text;
  text.imbue(std::locale::classic());
  for (unsigned i = 0; i < count; ++i)
    text << (i ? " x " : "") << values[i];
  return text.str();
}

bool SameSpacing(const DwiImageType& a, const DwiImageType& b)
{
  // Spacings come back from the file text with rounding in the last digits.
  for (unsigned axis = 0; axis < 3; ++axis)
  {
    const double x = a.GetSpacing()[axis];
    const double y = b.GetSpacing()[axis];
    // The tolerance is relative to the larger spacing: against 2.0, a value of 2.000001 passes and
    // 2.00001 does not. Two zeros count as equal, since the comparison is strict.
    if (std::abs(x - y) > 1e-6 * std::max(std::abs(x), std::abs(y)))
      return false;
  }
  return true;
}

// What keeps the denoised DWI from standing in for its input, empty when
// nothing does: the gradient mapping assumes the same volumes on the same grid.
std::string Differences(const DwiImageType& input, const DwiImageType& output)
{
  // All differences are collected instead of stopping at the first, so one message names
  // everything that is off, as in "size 96 x 96 x 59 instead of 96 x 96 x 60, 30 volumes instead
  // of 31".
  std::vector<std::string> differences;
  const auto inputSize = input.GetLargestPossibleRegion().GetSize();
  const auto outputSize = output.GetLargestPossibleRegion().GetSize();
  if (inputSize != outputSize)
    differences.push_back("size " + JoinedText(outputSize, 3) + " instead of " +
                          JoinedText(inputSize, 3));
  if (!SameSpacing(input, output))
    differences.push_back("spacing " + JoinedText(output.GetSpacing(), 3) + " instead of " +
                          JoinedText(input.GetSpacing(), 3));
  const unsigned inputVolumes = input.GetNumberOfComponentsPerPixel();
  const unsigned outputVolumes = output.GetNumberOfComponentsPerPixel();
  if (inputVolumes != outputVolumes)
    differences.push_back(std::to_string(outputVolumes) + " volumes instead of " +
                          std::to_string(inputVolumes));
  // The volumes can match while the program has dropped gradient keys from the header, so the keys
  // are counted separately. Only their number is compared, not the directions.
  const unsigned inputKeys =
      zentrel::dwigradients::CountGradientKeys(input.GetMetaDataDictionary());
  const unsigned outputKeys =
      zentrel::dwigradients::CountGradientKeys(output.GetMetaDataDictionary());
  if (inputKeys != outputKeys)
    differences.push_back(std::to_string(outputKeys) + " gradient keys instead of " +
                          std::to_string(inputKeys));

  std::string text;
  for (const std::string& difference : differences)
    text += (text.empty() ? "" : ", ") + difference;
  return text;
}

} // namespace

// The one place where the two names are built, so that the list in OutputFiles and the files a
// step really uses agree. "_Denoise" asks for "_DenoiseInput.nhdr" and "_DenoiseOutput.nhdr".
ExternalDenoising::Files ExternalDenoising::FilesOf(const char* step) const
{
  return {context.outputs.OutputFileName(std::string(step) + "Input.nhdr"),
          context.outputs.OutputFileName(std::string(step) + "Output.nhdr")};
}

// Lists input and output of each step that the protocol switches on, and is empty when both are
// off. The step names here must stay the same as those in Denoising and JointDenoising.
std::vector<std::string> ExternalDenoising::OutputFiles() const
{
  std::vector<std::string> files;
  if (context.protocol.GetDenoisingLMMSEProtocol().bCheck)
    for (const std::string& file : {FilesOf("_Denoise").input, FilesOf("_Denoise").output})
      files.push_back(file);
  if (context.protocol.GetDenoisingJointLMMSE().bCheck)
    for (const std::string& file :
         {FilesOf("_JointDenoise").input, FilesOf("_JointDenoise").output})
      files.push_back(file);
  return files;
}

// False means that the program must not be started. The refusal is tested first, so a file that
// the run reads is neither overwritten nor removed below. For the removal, a file that was not
// there (ENOENT) is as good as one deleted.
bool ExternalDenoising::PrepareFiles(const DwiImagePointer& dwi, const Files& files,
                                     const char* program)
{
  // The program writes its output: it must not be an input of the run either.
  if (context.outputs.Refuses(files.output) || !context.outputs.WriteDwi(dwi, files.input))
    return false;
  // A program that exits without writing must not hand on an earlier output.
  if (unlink(files.output.c_str()) == 0 || errno == ENOENT)
    return true;
  std::cout << " " << program << " is not started: the output of an earlier run, " << files.output
            << ", cannot be removed (" << std::strerror(errno) << ")." << std::endl;
  return false;
}

// The input is the DWI that was written for the program and must not be null. False leaves
// context.workingDwi as it was, whether the file is missing, does not read or does not match.
bool ExternalDenoising::TakeOutput(const DwiImagePointer& input, const Files& files,
                                   const char* program)
{
  // Removed before the start, so a file under the name is this run's.
  if (!QFile::exists(LocalPath(files.output)))
  {
    std::cout << " Output of " << program << " rejected: it wrote no " << files.output
              << "; the DWI is kept as it was." << std::endl;
    return false;
  }
  // A failed read has already put its reason on standard error, so nothing more is printed here.
  // Output in another voxel type, such as float, arrives clamped and rounded to unsigned short.
  DwiImagePointer output = DwiFile::ReadDwiFile(files.output);
  if (!output)
    return false;
  const std::string differences = Differences(*input, *output);
  if (!differences.empty())
  {
    std::cout << " Output of " << program << " rejected: " << differences
              << "; the DWI is kept as it was." << std::endl;
    return false;
  }
  // Replaced only now, after every check, so that later users of the context never see a
  // half-accepted result.
  context.workingDwi = output;
  return true;
}

// Returns the program's status when that is not 0. A 0 does not tell that the DWI was replaced: it
// also stands for a step switched off, files that could not be prepared and an output that
// TakeOutput rejected.
int ExternalDenoising::Denoising(PipelineContext::DwiImagePointer dwi)
{
  const DenoisingLMMSE& section = context.protocol.GetDenoisingLMMSEProtocol();
  if (!section.bCheck)
  {
    std::cout << "Denoising LMMSE check NOT set." << std::endl;
    return 0;
  }
  const Files files = FilesOf("_Denoise");
  if (!PrepareFiles(dwi, files, "Rician LMMSE Filter"))
    return 0;

  // Each flag shares one list entry with its value, and the two file names come last, input before
  // output. The histogram resolution is written in fixed notation, so 2 becomes "2.000000" and no
  // exponent can appear.
  const QStringList arguments = {"--iter " + QString::number(section.NumIter),
                                 "--re " + RadiusText(section.Est_Radius),
                                 "--rf " + RadiusText(section.Filter_Radius),
                                 "--mnvf " + QString::number(section.Min_VoxelNum_Filter),
                                 "--mnve " + QString::number(section.Min_VoxelNum_Est),
                                 "--minnstd " + QString::number(section.MinNoiseSTD),
                                 "--maxnstd " + QString::number(section.MaxNoiseSTD),
                                 "--hrf " + QString::number(section.HistogramResolution, 'f', 6),
                                 ProgramArgument(files.input),
                                 ProgramArgument(files.output)};
  std::cout << " Running Rician LMMSE Filter..." << std::endl
            << CommandLineText(arguments) << std::endl;
  const int status = RunExternalProgram(section.LMMSECommand, arguments);
  std::cout << " DONE" << std::endl;
  // After a failure the output file is not looked at, even if the program wrote one, because it
  // may be incomplete.
  if (status != 0)
  {
    std::cout << " Error in execution process of Rician LMMSE Filter." << std::endl;
    return status;
  }
  TakeOutput(dwi, files, "Rician LMMSE Filter");
  return 0;
}

// Works on the DWI it is handed, not on context.workingDwi; the caller decides whether this step
// builds on the result of Denoising.
int ExternalDenoising::JointDenoising(PipelineContext::DwiImagePointer dwi)
{
  const DenoisingJointLMMSE& section = context.protocol.GetDenoisingJointLMMSE();
  if (!section.bCheck)
  {
    std::cout << "Denoising ( Joint LMMSE ) check NOT set." << std::endl;
    return 1;
  }
  const Files files = FilesOf("_JointDenoise");
  if (!PrepareFiles(dwi, files, "Joint LMMSE Filter"))
    return 0;

  // Same layout as in Denoising, with the number of neighbor gradients in place of the iteration,
  // voxel count and noise settings.
  const QStringList arguments = {"--ng " + QString::number(section.NumNeighborGradients),
                                 "--re " + RadiusText(section.Est_Radius),
                                 "--rf " + RadiusText(section.Filter_Radius),
                                 ProgramArgument(files.input), ProgramArgument(files.output)};
  std::cout << " Running Joint LMMSE Filter..." << std::endl
            << CommandLineText(arguments) << std::endl;
  const int status = RunExternalProgram(section.JointLMMSECommand, arguments);
  std::cout << "JointCommand" << section.JointLMMSECommand << std::endl << " DONE" << std::endl;
  if (status != 0)
  {
    std::cout << "Error in execution process of Joint LMMSE Filter." << std::endl;
    return 1;
  }
  return TakeOutput(dwi, files, "Joint LMMSE Filter") ? 1 : 0;
}
