#include "CIntensityMotionCheck.h"

#include "DWIGradientTable.h"
#include "DiffusionInformationCheck.h"
#include "ExternalDenoising.h"
#include "FileNames.h"
#include "ImageInformationCheck.h"
#include "QCResult.h"
#include "TensorComputing.h"
#include "itkDWIQCGradientChecker.h"
#include "itkDWIQCInterlaceChecker.h"
#include "itkDWIQCSliceChecker.h"

#include <QFile>
#include <QFileInfo>

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkMetaDataObject.h>
#include <itkNrrdImageIO.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <locale>
#include <sstream>

const char* const ZENTREL_VERSION = "1.5";

namespace
{
const char* const kStepRule = "=====================";

using DwiImageType = CIntensityMotionCheck::DwiImageType;

// Keys that the reader adds for its own bookkeeping, and the axis kinds that
// the writer sets itself: written back they would give junk header lines.
bool IsReaderBookkeeping(const std::string& key)
{
  return key.rfind("ITK_", 0) == 0 || key.rfind("NRRD_old ", 0) == 0 ||
         key.rfind("NRRD_kinds[", 0) == 0;
}

itk::MetaDataDictionary HeaderForWriting(const itk::MetaDataDictionary& header)
{
  itk::MetaDataDictionary clean = header;
  for (const std::string& key : header.GetKeys())
  {
    std::string text;
    if (IsReaderBookkeeping(key) || (itk::ExposeMetaData(header, key, text) && text.empty()))
      clean.Erase(key);
  }
  return clean;
}

bool SamePath(const std::string& a, const std::string& b)
{
  const QFileInfo first(QFile::decodeName(a.c_str()));
  const QFileInfo second(QFile::decodeName(b.c_str()));
  return first.exists() && second.exists() &&
         first.canonicalFilePath() == second.canonicalFilePath();
}

// A failed write must not leave a file that looks complete.
void RemovePartialDwi(const std::string& fileName)
{
  QFile::remove(QFile::decodeName(fileName.c_str()));
  if (FileNames::extension(fileName) == "nhdr")
    for (const char* data : {".raw", ".raw.gz"})
      QFile::remove(QFile::decodeName((FileNames::stem(fileName) + data).c_str()));
}

std::string SpaceOf(const itk::MetaDataDictionary& header)
{
  std::string space;
  itk::ExposeMetaData(header, "NRRD_space", space);
  return space;
}

// The six motion values of a checker's record into the QC result's record.
template <typename From, typename To> void CopyMotion(const From& from, To& to)
{
  to.AngleX = from.AngleX;
  to.AngleY = from.AngleY;
  to.AngleZ = from.AngleZ;
  to.TranslationX = from.TranslationX;
  to.TranslationY = from.TranslationY;
  to.TranslationZ = from.TranslationZ;
}

// The default artefact checks write no DWI of their own, add to the run's report and stop the
// run when they fail.
template <typename CheckProtocol>
void WriteOnlyToTheRunReport(CheckProtocol& check, const std::string& report)
{
  check.outputDWIFileNameSuffix.clear();
  check.excludedDWINrrdFileNameSuffix.clear();
  check.reportFileNameSuffix = report;
  check.reportFileMode = REPORT_FILE_APPEND;
  check.bQuitOnCheckFailure = true;
}

int SpaceCode(const std::string& space)
{
  for (int code = 0; code < Protocol::SPACE_OTHER; ++code)
    if (space == Protocol::spaceWord(code))
      return code;
  return Protocol::SPACE_OTHER;
}
} // namespace

CIntensityMotionCheck::CIntensityMotionCheck() = default;

// ---------------------------------------------------------------------------
// Loading and header information

bool CIntensityMotionCheck::LoadDwiImage()
{
  const auto notLoaded = [this]
  {
    m_DwiOriginalImage = nullptr;
    m_DwiForcedConformanceImage = nullptr;
    m_bDwiLoaded = false;
    return false;
  };
  if (m_DwiFileName.empty())
  {
    std::cout << "Dwi file name not set" << std::endl;
    return notLoaded();
  }

  std::cout << "Loading in CIntensityMotionCheck: " << m_DwiFileName << " ... ";
  DwiImagePointer loaded = ReadDwiFile(m_DwiFileName);
  if (!loaded)
    return notLoaded();
  std::cout << "Done " << std::endl;

  m_DwiOriginalImage = loaded;
  m_DwiForcedConformanceImage = m_DwiOriginalImage;
  m_bDwiLoaded = true;

  if (GetGradientDirections())
    collectDiffusionStatistics();
  m_numGradients = m_DwiOriginalImage->GetVectorLength();

  if (qcResult)
  {
    qcResult->Clear();
    for (unsigned int j = 0; j < m_numGradients; ++j)
    {
      qcResult->GetIntensityMotionCheckResult().push_back(PerGradientEntry(j));
      std::cout << "Visual Checking Testing " << VC_NO_CHANGE << std::endl;
    }
  }
  return true;
}

CIntensityMotionCheck::DwiImagePointer
CIntensityMotionCheck::ReadDwiFile(const std::string& fileName)
{
  auto reader = itk::ImageFileReader<DwiImageType>::New();
  reader->SetImageIO(itk::NrrdImageIO::New());
  reader->SetFileName(fileName);
  try
  {
    // A file that is not a 3-D grid of volumes would be read as something else.
    reader->UpdateOutputInformation();
    if (reader->GetImageIO()->GetNumberOfDimensions() != 3)
    {
      std::cout << std::endl
                << "Error: " << fileName
                << " is not a DWI: it has no 3-D grid with one component per volume" << std::endl;
      return nullptr;
    }
    reader->Update();
  }
  catch (const itk::ExceptionObject& error)
  {
    std::cout << error.GetDescription() << std::endl;
    return nullptr;
  }
  DwiImagePointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}

GradientIntensityMotionCheckResult
CIntensityMotionCheck::PerGradientEntry(unsigned int volume) const
{
  GradientIntensityMotionCheckResult entry;
  // A volume without a gradient key (the run refuses such a DWI) gets 0 0 0.
  if (m_GradientDirectionContainer && volume < m_GradientDirectionContainer->Size())
  {
    const GradientDirectionType& d = m_GradientDirectionContainer->ElementAt(volume);
    entry.OriginalDir = {d[0], d[1], d[2]};
  }
  entry.ReplacedDir = entry.OriginalDir;
  entry.CorrectedDir = entry.OriginalDir;
  return entry;
}

void CIntensityMotionCheck::GetImagesInformation()
{
  if (!m_bDwiLoaded && !LoadDwiImage())
  {
    std::cout << "DWI load error, no Gradient Direction Loaded" << std::endl;
    m_bGetGradientDirections = false;
    return;
  }
  if (qcResult && qcResult->GetIntensityMotionCheckResult().empty())
    for (unsigned int j = 0; j < m_DwiOriginalImage->GetVectorLength(); ++j)
      qcResult->GetIntensityMotionCheckResult().push_back(PerGradientEntry(j));

  const itk::MetaDataDictionary& header = m_DwiOriginalImage->GetMetaDataDictionary();
  const itk::dwigradients::BValueReading bValue =
      itk::dwigradients::ReadGradientTable(header, GradientDirectionContainerType::New());
  m_readb0 = bValue.found;
  if (bValue.found)
    m_b0 = bValue.value;
  std::string modality;
  if (itk::ExposeMetaData(header, "modality", modality) && modality != "DWMRI")
    std::cout << "Not a DWMRI modality!" << std::endl;
}

bool CIntensityMotionCheck::GetGradientDirections()
{
  if (!m_bDwiLoaded && !LoadDwiImage())
  {
    std::cout << "DWI load error, no Gradient Direction Loaded" << std::endl;
    m_bGetGradientDirections = false;
    return false;
  }
  m_GradientDirectionContainer = GradientDirectionContainerType::New();
  const itk::dwigradients::BValueReading bValue = itk::dwigradients::ReadGradientTable(
      m_DwiOriginalImage->GetMetaDataDictionary(), m_GradientDirectionContainer);
  m_readb0 = bValue.found;
  if (bValue.found)
    m_b0 = bValue.value;
  if (!m_readb0)
  {
    std::cout << "BValue not specified in header file" << std::endl;
    return false;
  }
  if (m_GradientDirectionContainer->Size() <= 6)
  {
    std::cout << "Gradient Images Less than 7" << std::endl;
    return false;
  }
  m_bGetGradientDirections = true;
  return true;
}

bool CIntensityMotionCheck::GetGradientDirections(DwiImagePointer image, double& bValue,
                                                  GradientDirectionContainerType::Pointer container)
{
  if (!image)
  {
    std::cout << "DWI error, no Gradient Direction Loaded" << std::endl;
    return false;
  }
  const itk::dwigradients::BValueReading reading =
      itk::dwigradients::ReadGradientTable(image->GetMetaDataDictionary(), container);
  if (reading.found)
    bValue = reading.value;
  if (bValue < 0.0)
  {
    std::cout << "BValue not specified in header file" << std::endl;
    return false;
  }
  if (container->Size() <= 6)
  {
    std::cout << "Gradient Images Less than 7" << std::endl;
    return false;
  }
  return true;
}

Matrix3d CIntensityMotionCheck::GetMeasurementFrame(DwiImagePointer image) const
{
  Matrix3d frame = identityMatrix3d();
  std::vector<std::vector<double>> vectors;
  if (!image ||
      !itk::ExposeMetaData(image->GetMetaDataDictionary(), "NRRD_measurement frame", vectors))
    return frame;
  if (vectors.size() != 3)
    return frame;
  for (const std::vector<double>& v : vectors)
    if (v.size() != 3)
      return frame;
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j)
      frame(i, j) = vectors[i][j];
  return frame;
}

// ---------------------------------------------------------------------------
// Gradient statistics

void CIntensityMotionCheck::collectDiffusionStatistics()
{
  const auto groups = itk::dwigradients::GroupDirections(*m_GradientDirectionContainer);
  std::vector<int> counts;
  for (const itk::dwigradients::DirectionGroup& group : groups)
  {
    if (itk::dwigradients::IsZeroDirection(group.direction))
      m_baselineNumber = group.count;
    else
      counts.push_back(group.count);
  }
  m_gradientDirNumber = static_cast<int>(counts.size());
  m_bValueNumber = itk::dwigradients::CountShells(groups);

  if (counts.size() < 2)
    std::cout << " too less independent gradient dir detected in DWI " << std::endl;
  else
  {
    m_repetitionNumber = counts.front();
    for (std::size_t j = 1; j < counts.size(); ++j)
    {
      if (counts[j] == counts.front())
        continue;
      std::cout << "DWI data error. Not all the gradient directions have same repetition. "
                << "GradientNumber= " << j << " " << counts[j] << " != " << counts.front()
                << std::endl;
      m_repetitionNumber = -1;
    }
  }
  m_gradientNumber = static_cast<int>(m_GradientDirectionContainer->Size()) - m_baselineNumber;
}

void CIntensityMotionCheck::collectLeftDiffusionStatistics(DwiImagePointer dwi,
                                                           std::string reportfilename)
{
  auto directions = GradientDirectionContainerType::New();
  double bValue = -1.0;
  GetGradientDirections(dwi, bValue, directions);
  const auto groups = itk::dwigradients::GroupDirections(*directions);

  m_baselineLeftNumber = 0;
  m_repetitionLeftNumber.clear();
  for (const itk::dwigradients::DirectionGroup& group : groups)
  {
    if (itk::dwigradients::IsZeroDirection(group.direction))
      m_baselineLeftNumber = group.count;
    else
      m_repetitionLeftNumber.push_back(group.count);
  }
  m_gradientDirLeftNumber = 0;
  m_gradientLeftNumber = 0;
  for (int count : m_repetitionLeftNumber)
  {
    m_gradientDirLeftNumber += count > 0 ? 1 : 0;
    m_gradientLeftNumber += count;
  }
  m_bValueLeftNumber = itk::dwigradients::CountShells(groups);
  m_bLeftStatisticsDone = true;

  std::vector<std::string> numbers = {
      "\tbaselineLeftNumber: " + std::to_string(m_baselineLeftNumber),
      "\tbValueLeftNumber: " + std::to_string(m_bValueLeftNumber),
      "\tgradientDirLeftNumber: " + std::to_string(m_gradientDirLeftNumber)};
  std::cout << "Left DWI Diffusion: " << std::endl;
  for (const std::string& line : numbers)
    std::cout << line << std::endl;
  if (reportfilename.empty())
    return;

  std::vector<std::string> lines = {"--------------------------------",
                                    "Diffusion Gradient information:", "Left DWI Diffusion: "};
  lines.insert(lines.end(), numbers.begin(), numbers.end());
  std::vector<std::string> groupLines;
  for (std::size_t j = 0; j < groups.size(); ++j)
  {
    std::ostringstream line;
    line.imbue(std::locale::classic());
    const GradientDirectionType& d = groups[j].direction;
    line << "\t" << j << "\t[ " << d[0] << ", " << d[1] << ", " << d[2] << " ]"
         << "\t" << groups[j].count;
    groupLines.push_back(line.str());
    std::cout << line.str() << std::endl;
  }
  lines.insert(lines.end(), groupLines.begin(), groupLines.end());
  AppendLinesToReport(reportfilename, lines);
}

unsigned char CIntensityMotionCheck::validateLeftDiffusionStatistics()
{
  // Beside the run's other outputs, so an output folder holds them all.
  const std::string suffix = protocol->GetImageProtocol().reportFileNameSuffix;
  const std::string fileName = suffix.empty() ? std::string() : OutputFileName(suffix);

  std::vector<std::string> lines = {"================================", "  QC result summary:",
                                    "================================"};
  unsigned char bits = 0;
  if (m_gradientDirLeftNumber < 6)
  {
    lines.push_back("\tGradient direction # is less than 6!");
    bits |= 0x1;
  }
  if (m_baselineLeftNumber == 0 && m_bValueLeftNumber == 1)
  {
    lines.push_back("\tSingle b-value DWI without a b0/baseline!");
    bits |= 0x2;
  }
  if (static_cast<double>(m_gradientDirNumber - m_gradientDirLeftNumber) >
      m_gradientDirNumber * protocol->GetBadGradientPercentageTolerance())
  {
    lines.push_back("\tToo many bad gradient directions found! ");
    bits |= 0x4;
  }
  for (const std::string& line : lines)
    std::cout << line << std::endl;
  if (!fileName.empty())
    AppendLinesToReport(fileName, lines);
  return bits;
}

// ---------------------------------------------------------------------------
// Files

std::string CIntensityMotionCheck::OutputFileName(const std::string& suffix) const
{
  return FileNames::derived(protocol ? protocol->GetQCOutputDirectory() : std::string(),
                            m_DwiFileName, suffix);
}

int CIntensityMotionCheck::ReportFileModeFor(const std::string& fileName, int requestedMode)
{
  if (fileName.empty())
    return requestedMode;
  const bool written = !m_ReportFilesWritten.insert(fileName).second;
  return written ? REPORT_FILE_APPEND : requestedMode;
}

bool CIntensityMotionCheck::AppendLinesToReport(const std::string& fileName,
                                                const std::vector<std::string>& lines)
{
  ReportFileModeFor(fileName, REPORT_FILE_APPEND);
  std::ofstream report(fileName.c_str(), std::ios::out | std::ios::app);
  for (const std::string& line : lines)
    report << line << std::endl;
  if (!report)
  {
    std::cerr << "Error: Cannot write file " << fileName << std::endl;
    m_bWriteFailed = true;
    return false;
  }
  return true;
}

bool CIntensityMotionCheck::WriteDwi(DwiImagePointer image, const std::string& fileName)
{
  if (SamePath(fileName, m_DwiFileName))
  {
    std::cerr << "Error: Cannot write file " << fileName << ": it is the input DWI" << std::endl;
    m_bWriteFailed = true;
    return false;
  }
  auto writer = itk::ImageFileWriter<DwiImageType>::New();
  writer->SetImageIO(itk::NrrdImageIO::New());
  writer->SetFileName(fileName);
  writer->UseCompressionOn();
  // Written through a copy whose header holds the DWI's own keys only.
  auto copy = DwiImageType::New();
  copy->Graft(image);
  copy->SetMetaDataDictionary(HeaderForWriting(image->GetMetaDataDictionary()));
  writer->SetInput(copy);
  try
  {
    writer->Update();
  }
  catch (const itk::ExceptionObject& error)
  {
    std::cout << error.GetDescription() << std::endl;
    std::cerr << "Error: Cannot write file " << fileName << ": " << error.GetDescription()
              << std::endl;
    RemovePartialDwi(fileName);
    m_bWriteFailed = true;
    return false;
  }
  return true;
}

bool CIntensityMotionCheck::SaveDwiForcedConformanceImage()
{
  const std::string suffix = protocol->GetQCedDWIFileNameSuffix();
  std::cout << " protocol->GetQCedDWIFileNameSuffix()" << suffix << std::endl;
  if (suffix.empty())
    return true;
  m_outputDWIFileName = OutputFileName(suffix);
  if (WriteDwi(m_DwiForcedConformanceImage, m_outputDWIFileName))
    return true;
  // Later steps must not find the name of a file this run did not write.
  m_outputDWIFileName.clear();
  return false;
}

// ---------------------------------------------------------------------------
// The run

unsigned char CIntensityMotionCheck::Refuse(const char* message)
{
  std::cout << message << std::endl;
  if (qcResult)
  {
    qcResult->GetImageInformationCheckResult().info =
        QString::fromStdString(FileNames::fileName(m_DwiFileName));
    qcResult->Set_result(RESULT_NOT_RUN);
  }
  return RESULT_NOT_RUN;
}

void CIntensityMotionCheck::WriteRunHeader(const std::string& reportFileName)
{
  ReportFileModeFor(reportFileName, REPORT_FILE_NEW);
  std::ofstream report(reportFileName.c_str(), std::ios::out | std::ios::trunc);
  const std::time_t now = std::time(nullptr);
  report << "================================= " << std::endl;
  report << "* DWI QC Report ( Zentrel " << ZENTREL_VERSION << " ) * " << std::endl;
  report << "================================= " << std::endl;
  report << "DWI File: " << m_DwiFileName << std::endl;
  report << "xml File: " << m_XmlFileName << std::endl;
  report << "Check Time: " << std::ctime(&now) << std::endl;
  if (!report)
  {
    std::cerr << "Error: Cannot write file " << reportFileName << std::endl;
    m_bWriteFailed = true;
  }
}

void CIntensityMotionCheck::ResetMapping()
{
  m_Original_ForcedConformance_Mapping.clear();
  for (unsigned int j = 0; j < m_DwiOriginalImage->GetVectorLength(); ++j)
    m_Original_ForcedConformance_Mapping.push_back({{static_cast<int>(j)}, static_cast<int>(j)});
}

void CIntensityMotionCheck::AssignQCIndices()
{
  auto& gradients = qcResult->GetIntensityMotionCheckResult();
  for (std::size_t p = 0; p < m_Original_ForcedConformance_Mapping.size(); ++p)
  {
    const std::vector<int>& originals = m_Original_ForcedConformance_Mapping[p].index_original;
    if (p == 0)
      for (int o : originals)
      {
        std::cout << "Baselines_indices:"
                  << " " << o << " QCIndex: " << 0 << std::endl;
        gradients.at(o).QCIndex = 0;
      }
    else
      std::cout << "Included Gradients:"
                << " " << originals.front() << " QCIndex: " << p << std::endl;
    gradients.at(originals.front()).QCIndex = static_cast<int>(p);
  }
}

void CIntensityMotionCheck::StepNotAvailable(bool switchedOn, const char* offLine,
                                             const char* stepName) const
{
  if (switchedOn)
    std::cout << stepName << " is not available in this version; it is passed over." << std::endl;
  else
    std::cout << offLine << std::endl;
}

unsigned char CIntensityMotionCheck::ImageCheck(DwiImagePointer image)
{
  return ImageInformationCheck(*this).Run(image);
}

void CIntensityMotionCheck::ForceCroppingOfImage(bool bReport, std::string ImageCheckReportFileName)
{
  ImageInformationCheck(*this).ForceCroppingOfImage(bReport, ImageCheckReportFileName);
}

bool CIntensityMotionCheck::DiffusionCheck(DwiImagePointer image)
{
  return DiffusionInformationCheck(*this).Run(image);
}

int CIntensityMotionCheck::Denoising(DwiImagePointer dwi)
{
  return ExternalDenoising(*this).Denoising(dwi);
}

int CIntensityMotionCheck::JointDenoising(DwiImagePointer dwi)
{
  return ExternalDenoising(*this).JointDenoising(dwi);
}

bool CIntensityMotionCheck::DTIComputing()
{
  return TensorComputing(*this).DTIComputing();
}

bool CIntensityMotionCheck::narvofit()
{
  return TensorComputing(*this).narvofit();
}

bool CIntensityMotionCheck::narvomap()
{
  return TensorComputing(*this).narvomap();
}

unsigned char CIntensityMotionCheck::RunPipelineByProtocol()
{
  m_bWriteFailed = false;
  m_bLeftStatisticsDone = false;
  m_ReportFilesWritten.clear();
  if (!protocol)
  {
    std::cout << "Protocol NOT set." << std::endl;
    if (qcResult)
      qcResult->Set_result(RESULT_NOT_RUN);
    return RESULT_NOT_RUN;
  }
  if (!qcResult)
  {
    std::cout << "QC result NOT set." << std::endl;
    return RESULT_NOT_RUN;
  }
  if (!m_bDwiLoaded && !LoadDwiImage())
    return Refuse("DWI NOT loaded, pipeline not run.");
  const unsigned int gradientKeys =
      itk::dwigradients::CountGradientKeys(m_DwiOriginalImage->GetMetaDataDictionary());
  if (m_DwiOriginalImage->GetVectorLength() != gradientKeys || !m_GradientDirectionContainer ||
      m_GradientDirectionContainer->Size() != gradientKeys)
    return Refuse("Bad DWI: mismatch between gradient image # and gradient vector #");

  const std::string reportSuffix = protocol->GetReportFileNameSuffix();
  const std::string reportFileName =
      OutputFileName(reportSuffix.empty() ? "_QC_CheckReports.txt" : reportSuffix);
  WriteRunHeader(reportFileName);
  ResetMapping();
  qcResult->Set_result(0);
  m_DwiForcedConformanceImage = m_DwiOriginalImage;

  const auto frame = [](const char* opening) {
    std::cout << kStepRule << std::endl << opening << std::endl;
  };
  const auto stopsHere = [this](const char* termination, const char* closing)
  {
    std::cout << termination << std::endl << closing << std::endl;
    return qcResult->Get_result();
  };
  const auto fail = [this](unsigned char bit, const char* format)
  {
    qcResult->Set_result(qcResult->Get_result() | bit);
    if (format)
      std::printf(format, qcResult->Get_result());
    std::fflush(stdout);
  };

  frame("ImageCheck ... ");
  const unsigned char imageFailures = ImageCheck(m_DwiForcedConformanceImage);
  if (imageFailures)
  {
    fail(RESULT_IMAGE_INFORMATION_FAILED, "result of ImageCheck = %d");
    const ImageProtocol& image = protocol->GetImageProtocol();
    if ((imageFailures & 0x01) && image.bQuitOnCheckSizeFailure)
      return stopsHere("Image size check failed, pipeline terminated. ", "ImageCheck DONE ");
    if ((imageFailures & 0x10) && image.bQuitOnCheckSpacingFailure)
      return stopsHere("Image spacing check failed, pipeline terminated. ", "ImageCheck DONE ");
  }
  std::cout << "ImageCheck DONE " << std::endl;

  frame("DiffusionCheck ... ");
  if (!DiffusionCheck(m_DwiForcedConformanceImage))
  {
    fail(RESULT_DIFFUSION_INFORMATION_FAILED, "result of DiffusionCheck = %d");
    if (protocol->GetDiffusionProtocol().bQuitOnCheckFailure)
      return stopsHere("Diffusion Check failed, pipeline terminated. ", "DiffusionCheck DONE ");
  }
  std::cout << "DiffusionCheck DONE " << std::endl;

  frame("Denoising LMMSE... ");
  Denoising(m_DwiForcedConformanceImage);
  std::cout << "Denoising LMMSE DONE " << std::endl;

  frame("SliceWiseCheck ... ");
  if (!SliceWiseCheck(m_DwiForcedConformanceImage))
  {
    fail(RESULT_SLICE_CHECK_FAILED, nullptr);
    if (protocol->GetSliceCheckProtocol().bQuitOnCheckFailure)
      return stopsHere("SliceWise Check failed, pipeline terminated. ", "SliceWiseCheck DONE ");
  }
  std::cout << "SliceWiseCheck DONE " << std::endl;

  frame("InterlaceWiseCheck ... ");
  if (!InterlaceWiseCheck(m_DwiForcedConformanceImage))
  {
    fail(RESULT_INTERLACE_CHECK_FAILED, "result of InterlaceWiseCheck = %d");
    if (protocol->GetInterlaceCheckProtocol().bQuitOnCheckFailure)
      return stopsHere("InterlaceWise Check failed, pipeline terminated. ",
                       "InterlaceWiseCheck DONE ");
  }
  std::cout << "InterlaceWiseCheck DONE " << std::endl;
  std::cout << "Mapping Original and Comforce image: "
            << "length of Map: " << m_Original_ForcedConformance_Mapping.size() << std::endl;

  frame("BaselineAverage ... ");
  StepNotAvailable(protocol->GetBaselineAverageProtocol().bAverage, "Baseline average NOT set.",
                   "Baseline averaging");
  std::cout << "BaselineAverage DONE " << std::endl;

  frame("EddyCurrentHeadMotionCorrect ... ");
  std::cout << "EddyCurrentHeadMotionCorrectVarnok ... " << std::endl;
  StepNotAvailable(protocol->GetEddyMotionCorrectionProtocol().bCorrect,
                   "Eddy-current and head-motion correction NOT set.",
                   "Eddy-current and head-motion correction");
  std::cout << "EddyCurrentHeadMotionCorrect DONE " << std::endl;

  frame("GradientCheck ... ");
  if (!GradientWiseCheck(m_DwiForcedConformanceImage))
  {
    fail(RESULT_GRADIENT_CHECK_FAILED, "result of GradientCheck = %d");
    if (protocol->GetGradientCheckProtocol().bQuitOnCheckFailure)
      return stopsHere("GradientWise Check failed, pipeline terminated. ", "GradientCheck DONE ");
  }
  std::cout << "GradientCheck DONE " << std::endl;

  AssignQCIndices();

  frame("Denoising Joint LMMSE... ");
  JointDenoising(m_DwiForcedConformanceImage);
  std::cout << "Denoising Joint LMMSE DONE " << std::endl;

  std::cout << kStepRule << std::endl << "Save QC'ed DWI ... ";
  SaveDwiForcedConformanceImage();
  std::cout << "DONE" << std::endl;

  frame("DTIComputing ... ");
  DTIComputing();
  std::cout << "DTIComputing DONE" << std::endl;

  collectLeftDiffusionStatistics(m_DwiForcedConformanceImage, reportFileName);
  qcResult->Set_result(qcResult->Get_result() + validateLeftDiffusionStatistics() * 32);
  return qcResult->Get_result();
}

// ---------------------------------------------------------------------------
// Artefact-check steps

// What one check step takes from its protocol section and gives its checker.
template <typename Checker> struct CIntensityMotionCheck::CheckStep
{
  bool on;
  const char* offLine;
  std::string reportSuffix;
  int reportMode;
  std::string outputSuffix;
  std::string excludedSuffix;
  const char* outputProgress;
  const char* excludedProgress;
  ProcessingCode droppedCode;
  // The gradient-wise check marks only volumes that no earlier step excluded.
  bool keepsEarlierExclusions;
  bool printsExcludedIds;
  std::function<void(Checker*)> configure;
  // Copies the checker's records into the QC result; originals[p] is the
  // original gradient of the checker's input volume p.
  std::function<void(Checker*, const std::vector<int>& originals)> copyResults;
};

template <typename Checker>
bool CIntensityMotionCheck::RunCheckStep(const CheckStep<Checker>& step, DwiImagePointer dwi)
{
  if (!step.on)
  {
    std::cout << step.offLine << std::endl;
    return true;
  }
  const std::string reportFileName =
      step.reportSuffix.empty() ? std::string() : OutputFileName(step.reportSuffix);

  auto checker = Checker::New();
  checker->SetInput(dwi);
  step.configure(checker);
  checker->SetReportFileName(reportFileName);
  checker->SetReportFileMode(ReportFileModeFor(reportFileName, step.reportMode));
  checker->SetReportType(protocol->GetReportType());
  try
  {
    checker->Update();
  }
  catch (const itk::ExceptionObject& error)
  {
    // The check has no verdict: the step fails and the DWI stays as it was.
    std::cout << error.GetDescription() << std::endl;
    return false;
  }

  std::vector<int> originals;
  for (const Original_ForcedConformance_Mapping& entry : m_Original_ForcedConformance_Mapping)
    originals.push_back(entry.index_original.front());

  DwiImagePointer kept = checker->GetOutput();
  kept->DisconnectPipeline();
  m_DwiForcedConformanceImage = kept;

  const std::vector<bool> flags = checker->getQCResults();
  auto& gradients = qcResult->GetIntensityMotionCheckResult();
  std::size_t p = 0;
  for (bool keep : flags)
  {
    if (keep)
    {
      ++p;
      continue;
    }
    const int o = m_Original_ForcedConformance_Mapping[p].index_original.front();
    int& code = gradients.at(o).processing;
    if (!step.keepsEarlierExclusions || code < QC_EXCLUDE_SLICECHECK)
      code = step.droppedCode;
    if (step.printsExcludedIds)
      std::cout << "Original Excluded id: " << o << "id: " << p << std::endl;
    m_Original_ForcedConformance_Mapping.erase(m_Original_ForcedConformance_Mapping.begin() +
                                               static_cast<std::ptrdiff_t>(p));
  }
  step.copyResults(checker, originals);

  if (!step.outputSuffix.empty())
  {
    const std::string name = OutputFileName(step.outputSuffix);
    std::cout << step.outputProgress << name << " ... ";
    WriteDwi(m_DwiForcedConformanceImage, name);
    std::cout << "DONE" << std::endl;
  }
  DwiImagePointer excluded = checker->GetExcludedGradients();
  if (!excluded)
    std::cout << "No excluded gradient file created." << std::endl;
  else if (!step.excludedSuffix.empty())
  {
    const std::string name = OutputFileName(step.excludedSuffix);
    std::cout << step.excludedProgress << name << " ... ";
    WriteDwi(excluded, name);
    std::cout << "DONE" << std::endl;
  }

  std::vector<std::string> lines;
  if (checker->getGradientDirLeftNumber() < 6)
    lines.push_back("  Gradient direction # is less than 6!");
  if (checker->getBaselineLeftNumber() == 0 && checker->getBValueLeftNumber() == 1)
    lines.push_back("  Single b-value DWI without a b0/baseline!");
  if (static_cast<double>(checker->getGradientDirNumber() - checker->getGradientDirLeftNumber()) >
      checker->getGradientDirNumber() * protocol->GetBadGradientPercentageTolerance())
    lines.push_back("  Too many bad gradient directions found!");
  for (const std::string& line : lines)
    std::cout << line << std::endl;
  if (!reportFileName.empty() && !lines.empty())
    AppendLinesToReport(reportFileName, lines);
  return lines.empty();
}

bool CIntensityMotionCheck::SliceWiseCheck(DwiImagePointer dwi)
{
  using Checker = itk::DWIQCSliceChecker<DwiImageType>;
  const SliceCheckProtocol& section = protocol->GetSliceCheckProtocol();
  CheckStep<Checker> step{
      section.bCheck,
      "Slice-wise check NOT set.",
      section.reportFileNameSuffix,
      section.reportFileMode,
      section.outputDWIFileNameSuffix,
      section.excludedDWINrrdFileNameSuffix,
      "Saving output of slice check: ",
      "Saving excluded gradients of slice check: ",
      QC_EXCLUDE_SLICECHECK,
      false,
      false,
      [&section](Checker* checker)
      {
        checker->SetCheckTimes(section.checkTimes);
        checker->SetHeadSkipRatio(static_cast<float>(section.headSkipSlicePercentage));
        checker->SetTailSkipRatio(static_cast<float>(section.tailSkipSlicePercentage));
        checker->SetBaselineStdevTimes(
            static_cast<float>(section.correlationDeviationThresholdbaseline));
        checker->SetGradientStdevTimes(
            static_cast<float>(section.correlationDeviationThresholdgradient));
        checker->SetQuadFit(false);
        checker->SetSubRegionalCheck(section.bSubregionalCheck);
        checker->SetSubregionalCheckRelaxationFactor(section.subregionalCheckRelaxationFactor);
      },
      [this](Checker* checker, const std::vector<int>& originals)
      {
        for (const auto& record : checker->GetSliceWiseCheckResult())
          qcResult->GetSliceWiseCheckResult().push_back(
              {originals.at(record.GradientNum), record.SliceNum, record.Correlation});
      }};
  return RunCheckStep(step, dwi);
}

bool CIntensityMotionCheck::InterlaceWiseCheck(DwiImagePointer dwi)
{
  using Checker = itk::DWIQCInterlaceChecker<DwiImageType>;
  const InterlaceCheckProtocol& section = protocol->GetInterlaceCheckProtocol();
  CheckStep<Checker> step{
      section.bCheck,
      "Interlace-wise check NOT set.",
      section.reportFileNameSuffix,
      section.reportFileMode,
      section.outputDWIFileNameSuffix,
      section.excludedDWINrrdFileNameSuffix,
      "Saving output of interlace check: ",
      "Saving excluded gradients of interlace check: ",
      QC_EXCLUDE_INTERLACECHECK,
      false,
      true,
      [&section](Checker* checker)
      {
        checker->SetCorrelationThresholdBaseline(
            static_cast<float>(section.correlationThresholdBaseline));
        checker->SetCorrelationThresholdGradient(
            static_cast<float>(section.correlationThresholdGradient));
        checker->SetCorrelationStedvTimesBaseline(
            static_cast<float>(section.correlationDeviationBaseline));
        checker->SetCorrelationStdevTimesGradient(
            static_cast<float>(section.correlationDeviationGradient));
        checker->SetTranslationThreshold(static_cast<float>(section.translationThreshold));
        checker->SetRotationThreshold(static_cast<float>(section.rotationThreshold));
      },
      [this](Checker* checker, const std::vector<int>& originals)
      {
        const auto records = checker->GetResultsContainer();
        for (std::size_t p = 0; p < records.size(); ++p)
        {
          const auto& r = records[p];
          InterlaceWiseCheckResult copy;
          copy.GradientNum = originals.at(p);
          CopyMotion(r, copy);
          copy.Metric = r.Metric;
          copy.Correlation = r.Correlation;
          qcResult->GetInterlaceWiseCheckResult().push_back(copy);
        }
      }};
  return RunCheckStep(step, dwi);
}

bool CIntensityMotionCheck::GradientWiseCheck(DwiImagePointer dwi)
{
  using Checker = itk::DWIQCGradientChecker<DwiImageType>;
  const GradientCheckProtocol& section = protocol->GetGradientCheckProtocol();
  CheckStep<Checker> step{
      section.bCheck,
      "Gradient-wise check NOT set.",
      section.reportFileNameSuffix,
      section.reportFileMode,
      section.outputDWIFileNameSuffix,
      section.excludedDWINrrdFileNameSuffix,
      "Saving output of gradient check: ",
      "Saving excluded gradients of gradient check: ",
      QC_EXCLUDE_GRADIENTCHECK,
      true,
      false,
      [&section](Checker* checker)
      {
        checker->SetTranslationThreshold(static_cast<float>(section.translationThreshold));
        checker->SetRotationThreshold(static_cast<float>(section.rotationThreshold));
      },
      [this](Checker* checker, const std::vector<int>& originals)
      {
        const auto records = checker->GetResultsContainer();
        for (std::size_t p = 0; p < records.size(); ++p)
        {
          const auto& r = records[p];
          GradientWiseCheckResult copy;
          copy.GradientNum = originals.at(p);
          CopyMotion(r, copy);
          copy.MutualInformation = r.MutualInformation;
          qcResult->GetGradientWiseCheckResult().push_back(copy);
        }
      }};
  return RunCheckStep(step, dwi);
}

// ---------------------------------------------------------------------------
// Default protocol

bool CIntensityMotionCheck::MakeDefaultProtocol(Protocol* target)
{
  if (!target)
  {
    std::cout << "protocol error." << std::endl;
    return false;
  }
  if (!m_bDwiLoaded && !LoadDwiImage())
  {
    std::cout << "DWI error." << std::endl;
    return false;
  }
  Protocol& p = *target;
  p.clear();
  p.initDTIProtocol();

  p.GetQCOutputDirectory().clear();
  p.SetQCedDWIFileNameSuffix("_QCed.nrrd");
  p.SetReportFileNameSuffix("_QCReport.txt");
  p.SetReportType(REPORT_TYPE_SIMPLE);
  p.SetBadGradientPercentageTolerance(0.2);
  const std::string report = "_QCReport.txt";

  const DwiImageType* dwi = m_DwiOriginalImage;
  ImageProtocol& image = p.GetImageProtocol();
  image.bCheck = true;
  const auto size = dwi->GetLargestPossibleRegion().GetSize();
  for (unsigned axis = 0; axis < 3; ++axis)
  {
    image.size[axis] = static_cast<unsigned int>(size[axis]);
    image.origin[axis] = dwi->GetOrigin()[axis];
    image.spacing[axis] = dwi->GetSpacing()[axis];
    for (unsigned column = 0; column < 3; ++column)
      image.spacedirection(axis, column) = dwi->GetDirection()[axis][column];
  }
  image.space = SpaceCode(SpaceOf(dwi->GetMetaDataDictionary()));
  image.bCrop = true;
  image.croppedDWIFileNameSuffix.clear();
  image.reportFileNameSuffix = report;
  image.reportFileMode = REPORT_FILE_APPEND;
  image.bQuitOnCheckSpacingFailure = true;
  image.bQuitOnCheckSizeFailure = false;

  GetGradientDirections();
  DiffusionProtocol& diffusion = p.GetDiffusionProtocol();
  diffusion.bCheck = true;
  diffusion.bValue = m_b0;
  for (unsigned int i = 0; m_GradientDirectionContainer && i < m_GradientDirectionContainer->Size();
       ++i)
    diffusion.gradients.push_back(m_GradientDirectionContainer->ElementAt(i));
  diffusion.measurementFrame = GetMeasurementFrame(m_DwiOriginalImage);
  diffusion.bUseDiffusionProtocol = true;
  diffusion.diffusionReplacedDWIFileNameSuffix.clear();
  diffusion.reportFileNameSuffix = report;
  diffusion.reportFileMode = REPORT_FILE_APPEND;
  diffusion.bQuitOnCheckFailure = true;

  SliceCheckProtocol& slice = p.GetSliceCheckProtocol();
  slice.bCheck = true;
  slice.checkTimes = 0;
  slice.headSkipSlicePercentage = 0.1;
  slice.tailSkipSlicePercentage = 0.1;
  slice.correlationDeviationThresholdbaseline = 3.0;
  slice.correlationDeviationThresholdgradient = 3.5;
  slice.bSubregionalCheck = false;
  slice.subregionalCheckRelaxationFactor = 1.1;
  WriteOnlyToTheRunReport(slice, report);

  const double meanSpacing =
      (image.spacing[0] + image.spacing[1] + image.spacing[2]) * 0.3333333333333;
  InterlaceCheckProtocol& interlace = p.GetInterlaceCheckProtocol();
  interlace.bCheck = true;
  interlace.correlationThresholdBaseline = 0.85;
  interlace.correlationThresholdGradient = 0.85;
  interlace.correlationDeviationBaseline = 2.5;
  interlace.correlationDeviationGradient = 3.0;
  interlace.translationThreshold = meanSpacing;
  interlace.rotationThreshold = 0.5;
  WriteOnlyToTheRunReport(interlace, report);

  GradientCheckProtocol& gradient = p.GetGradientCheckProtocol();
  gradient.bCheck = true;
  gradient.translationThreshold = meanSpacing;
  gradient.rotationThreshold = 0.5;
  WriteOnlyToTheRunReport(gradient, report);

  BaselineAverageProtocol& baseline = p.GetBaselineAverageProtocol();
  baseline.bAverage = true;
  baseline.averageMethod = 1;
  baseline.stopThreshold = 0.02;
  baseline.outputDWIFileNameSuffix.clear();
  baseline.reportFileNameSuffix = report;

  EddyMotionCorrectionProtocol& eddy = p.GetEddyMotionCorrectionProtocol();
  eddy.bCorrect = true;
  eddy.numberOfBins = 24;
  eddy.numberOfSamples = 100000;
  eddy.translationScale = 0.001;
  eddy.stepLength = 0.1;
  eddy.relaxFactor = 0.5;
  eddy.maxNumberOfIterations = 500;
  eddy.outputDWIFileNameSuffix.clear();
  eddy.reportFileNameSuffix = report;
  eddy.reportFileMode = REPORT_FILE_APPEND;

  DTIProtocol& dti = p.GetDTIProtocol();
  dti.bCompute = true;
  dti.narvofitCommand = "/tools/bin_linux64/narvofit";
  dti.narvomapCommand = "/tools/bin_linux64/narvomap";
  dti.method = 0;
  dti.baselineThreshold = 50;
  dti.mask.clear();
  dti.tensorSuffix = "_DTI.nrrd";
  dti.bbaseline = true;
  dti.baselineSuffix = "_Baseline.nrrd";
  dti.bidwi = true;
  dti.idwiSuffix = "_IDWI.nrrd";
  dti.bfa = true;
  dti.faSuffix = "_FA.nrrd";
  dti.bmd = true;
  dti.mdSuffix = "_MD.nrrd";
  dti.bcoloredfa = true;
  dti.coloredfaSuffix = "_colorFA.nrrd";
  dti.bfrobeniusnorm = true;
  dti.frobeniusnormSuffix = "_frobeniusnorm.nrrd";
  dti.reportFileNameSuffix = report;
  dti.reportFileMode = REPORT_FILE_APPEND;
  return true;
}
