/*
 * Compares a DWI's geometry with the protocol and records each verdict in the QC result, on the
 * console and in the report. Run decides from the verdicts whether the pipeline's working DWI
 * stays as it is, becomes the checked image, or is replaced by a cropped one. Cropping first tests
 * the protocol's size against the cropper's int range and the machine's memory, and any ITK
 * exception there leaves the working DWI unchanged. The check and the cropper write to the same
 * report file, so the check closes it before the cropper starts.
 */
#include "ImageInformationCheck.h"

#include "NrrdDataCheck.h"
#include "Protocol.h"
#include "QCResult.h"

#include "WithoutAddresses.h"
#include "itkDWICropper.h"

#include <itkMacro.h>
#include <itkMetaDataObject.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>

namespace
{
using DwiImageType = PipelineContext::DwiImageType;

// Looks the image's NRRD space up by comparing it with the protocol's word for each code. A word
// that matches none of them gives SPACE_OTHER, so two different unlisted spaces compare as equal
// in Run.
int SpaceCode(const DwiImageType* image)
{
  std::string space;
  itk::ExposeMetaData(image->GetMetaDataDictionary(), "NRRD_space", space);
  for (int code = 0; code < Protocol::SPACE_OTHER; ++code)
    if (space == Protocol::spaceWord(code))
      return code;
  return Protocol::SPACE_OTHER;
}

bool SizeMatches(const ImageProtocol& section, const DwiImageType* image)
{
  const auto size = image->GetLargestPossibleRegion().GetSize();
  for (unsigned int axis = 0; axis < 3; ++axis)
    if (section.size[axis] != size[axis])
      return false;
  return true;
}

// The comparison is exact, without the tolerance that spacings get: an origin of -119.169 against
// -119.1690001 fails.
bool OriginMatches(const ImageProtocol& section, const DwiImageType* image)
{
  for (unsigned int axis = 0; axis < 3; ++axis)
    if (section.origin[axis] != image->GetOrigin()[axis])
      return false;
  return true;
}

bool SpacingMatches(const ImageProtocol& section, const DwiImageType* image)
{
  // The tolerance is 0.01 per axis: 2.0 against 2.005 passes, 2.0 against 2.02 fails. The test is
  // written as "not less than" so that a NaN spacing, for which every comparison is false, fails
  // too.
  for (unsigned int axis = 0; axis < 3; ++axis)
    if (!(std::fabs(section.spacing[axis] - image->GetSpacing()[axis]) < 0.01))
      return false;
  return true;
}

// Console and report line of one comparison; the report, when open, gets its line too.
bool Verdict(bool passed, const char* consoleLabel, const char* reportLabel, std::ofstream& report)
{
  std::cout << consoleLabel << (passed ? "\t\tOK" : "\t\tFAILED") << std::endl;
  if (report.is_open())
    report << "Image_information_checking" << reportLabel << (passed ? "OK" : "FAILED")
           << std::endl;
  return passed;
}

// The cropper takes int sizes; a protocol size beyond them is refused like a bad size.
std::array<int, 3> CroppingSize(const ImageProtocol& section)
{
  std::array<int, 3> size{};
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    // Without this test the cast below could turn a large size negative: 3000000000 is above the
    // int limit of 2147483647.
    if (section.size[axis] > static_cast<unsigned int>(std::numeric_limits<int>::max()))
    {
      std::ostringstream message;
      message.imbue(std::locale::classic());
      message << "Image size " << section.size[axis] << " of the protocol on axis " << axis
              << " does not fit the cropper's sizes.";
      throw itk::ExceptionObject(__FILE__, __LINE__, message.str(), ITK_LOCATION);
    }
    size[axis] = static_cast<int>(section.size[axis]);
  }
  return size;
}

// The cropped DWI is made beside the working one: both must fit the memory,
// or the allocation would fail or, overcommitted, end the process later.
void RefuseCroppingBeyondMemory(const std::array<int, 3>& size, const DwiImageType* dwi)
{
  // Bytes of an image with these sizes and the DWI's number of volumes, at one unsigned short per
  // value. For 128 x 128 x 70 voxels and 65 volumes that is 2 * 65 * 1146880 = 149094400. A
  // product that overflows 64 bits becomes the largest value, so it cannot wrap round to a small
  // one that seems to fit.
  const auto bytesOf = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z)
  {
    std::uint64_t bytes = sizeof(unsigned short) * dwi->GetNumberOfComponentsPerPixel();
    for (std::uint64_t axis : {x, y, z})
      if (__builtin_mul_overflow(bytes, axis, &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
  };
  const auto in = dwi->GetLargestPossibleRegion().GetSize();
  const std::uint64_t cropped = bytesOf(size[0], size[1], size[2]);
  const std::uint64_t working = bytesOf(in[0], in[1], in[2]);
  const std::uint64_t memory = DwiFile::PhysicalMemory();
  // The order matters: memory - cropped is unsigned and would wrap if cropped were the larger, so
  // that is ruled out first. Adding the two sizes instead could overflow.
  if (cropped <= memory && working <= memory - cropped)
    return;
  std::ostringstream message;
  message.imbue(std::locale::classic());
  message << "Cropping to the protocol's image size " << size[0] << " x " << size[1] << " x "
          << size[2] << " with " << dwi->GetNumberOfComponentsPerPixel() << " volumes needs "
          << cropped << " bytes beside the DWI's " << working << ", more than the " << memory
          << " bytes of memory of this machine.";
  throw itk::ExceptionObject(__FILE__, __LINE__, message.str(), ITK_LOCATION);
}
} // namespace

unsigned char ImageInformationCheck::Run(PipelineContext::DwiImagePointer image)
{
  const ImageProtocol& section = context.protocol.GetImageProtocol();
  const std::string reportFileName = context.outputs.ReportFileName(section.reportFileNameSuffix);
  std::ofstream report;
  // A report that cannot be opened does not stop the check. Verdict and the cropping step then
  // leave the report out, and the console still gets the verdicts.
  if (!reportFileName.empty() &&
      context.outputs.OpenReport(report, reportFileName,
                                 context.outputs.ReportFileModeFor(
                                     reportFileName, section.reportFileMode) == REPORT_FILE_APPEND))
    report << std::endl;
  else
    std::cout << "Image information check report file open failed." << std::endl;
  // Kept in a variable because the file is closed before ForceCroppingOfImage needs to know
  // whether there was a report.
  const bool reportOpened = report.is_open();

  ImageInformationCheckResult& result = context.qcResult.GetImageInformationCheckResult();
  const std::string dwiFileName = context.dwiFileName;
  // When the name has no slash, rfind gives npos, and npos + 1 is 0, so the whole name is kept.
  result.info = QString::fromStdString(dwiFileName.substr(dwiFileName.rfind('/') + 1));

  if (!section.bCheck)
  {
    std::cout << "Image information check NOT set." << std::endl;
    if (reportOpened)
      report << "Image information check NOT set." << std::endl;
    context.outputs.CloseReport(report, reportFileName);
    return 0;
  }
  if (!image)
  {
    std::cout << "DWI image error." << std::endl;
    context.gradientDirectionsRead = false;
    context.outputs.CloseReport(report, reportFileName);
    return 0;
  }

  // Only size and spacing reach the mask. Both failing gives 0x01 | 0x10 = 0x11, while a wrong
  // origin or space shows only in the result and the report.
  unsigned char failures = 0;
  result.size =
      Verdict(SizeMatches(section, image), "Image size Check: ", "Image_size_check ", report);
  result.origin =
      Verdict(OriginMatches(section, image), "Image origin Check: ", "Image_origin_check ", report);
  result.spacing = Verdict(SpacingMatches(section, image),
                           "Image Spacing Check: ", "Image_spacing_check ", report);
  result.space = Verdict(SpaceCode(image) == section.space,
                         "Image space Check: ", "Image_space_check ", report);
  if (!result.size)
    failures |= SIZE_FAILED;
  if (!result.spacing)
    failures |= SPACING_FAILED;
  // Closed before any cropping, since the cropper writes its own section to this same file.
  context.outputs.CloseReport(report, reportFileName);

  // The first match wins: a quit setting comes before cropping, so a size mismatch with both
  // bQuitOnCheckSizeFailure and bCrop set is not cropped. The quit branches only print and leave
  // context.workingDwi alone; the caller learns of the failure from the returned mask.
  if (!result.size && section.bQuitOnCheckSizeFailure)
    std::cout << "Image sizes mismatch, quit check pipeline by your settings in protocol."
              << std::endl;
  else if (!result.spacing && section.bQuitOnCheckSpacingFailure)
    std::cout << "Image spacings mismatch, quit check pipeline by your settings in protocol."
              << std::endl;
  else if (!result.size && section.bCrop)
    ForceCroppingOfImage(reportOpened, reportFileName);
  else
    context.workingDwi = image;
  return failures;
}

// The input is context.workingDwi, which must be set before the call. On success it is replaced by
// the cropped image.
void ImageInformationCheck::ForceCroppingOfImage(bool bReport, const std::string& reportFileName)
{
  const ImageProtocol& section = context.protocol.GetImageProtocol();
  auto cropper = itk::DWICropper<DwiImageType>::New();
  cropper->SetInput(context.workingDwi);
  // An empty name stands for "no report" in the EndReport calls below, which are made on success
  // and on failure alike.
  const std::string croppingReport = bReport ? reportFileName : std::string();
  if (bReport)
  {
    // The check has written this file already: the cropper's section follows its lines.
    cropper->SetReportFileMode(
        context.outputs.ReportFileModeFor(reportFileName, section.reportFileMode));
    cropper->SetReportFileName(context.outputs.BeginReport(croppingReport));
  }
  try
  {
    // Both tests throw before the cropper allocates anything, and the handler below treats them
    // like an error of the cropper itself.
    std::array<int, 3> size = CroppingSize(section);
    RefuseCroppingBeyondMemory(size, context.workingDwi);
    cropper->SetSize(size.data());
    cropper->Update();
    context.outputs.EndReport(croppingReport, cropper->GetReportWriteFailed());
  }
  catch (const itk::ExceptionObject& error)
  {
    // Nothing cropped: the run goes on with the DWI as it was, the size check failed.
    context.outputs.EndReport(croppingReport, cropper->GetReportWriteFailed());
    std::cout << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    return;
  }
  PipelineContext::DwiImagePointer cropped = cropper->GetOutput();
  // Cuts the image's link to the cropper, which ends with this method, so that a later update of
  // the image does not run the filter again.
  cropped->DisconnectPipeline();
  context.workingDwi = cropped;

  // Without a suffix the cropped DWI is used by the following steps but not saved.
  if (section.croppedDWIFileNameSuffix.empty())
    return;
  const std::string fileName = context.outputs.OutputFileName(section.croppedDWIFileNameSuffix);
  std::cout << "Saving cropped DWI: " << fileName << " ... ";
  context.outputs.WriteDwi(cropped, fileName);
  std::cout << "DONE." << std::endl;
}
