#include "PipelineOutputs.h"

#include "FileNames.h"
#include "Protocol.h"
#include "ReportFile.h"

#include <QFile>
#include <QFileInfo>

#include <itkImageFileWriter.h>
#include <itkMetaDataObject.h>
#include <itkNrrdImageIO.h>

#include <iostream>

namespace
{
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

// A failed write must not leave a file that looks complete.
void RemovePartialDwi(const std::string& fileName)
{
  for (const std::string& file : FilesWrittenFor(fileName))
    QFile::remove(QFile::decodeName(file.c_str()));
}
} // namespace

void PipelineOutputs::StartRun()
{
  reportFilesWritten.clear();
  writeFailed = false;
}

bool PipelineOutputs::Refuses(const std::string& fileName)
{
  const std::string why = inputs.RefusalOf(fileName);
  if (why.empty())
    return false;
  std::cerr << "Error: Cannot write file " << fileName << ": " << why << std::endl;
  writeFailed = true;
  return true;
}

std::string PipelineOutputs::ReportFileName(const std::string& suffix)
{
  if (suffix.empty())
    return std::string();
  const std::string fileName = OutputFileName(suffix);
  return Refuses(fileName) ? std::string() : fileName;
}

std::string PipelineOutputs::OutputFileName(const std::string& suffix) const
{
  return FileNames::derived(protocol ? protocol->GetQCOutputDirectory() : std::string(),
                            dwiFileName, suffix);
}

int PipelineOutputs::ReportFileModeFor(const std::string& fileName, int requestedMode)
{
  if (fileName.empty())
    return requestedMode;
  const bool written = !reportFilesWritten.insert(fileName).second;
  return written ? REPORT_FILE_APPEND : requestedMode;
}

bool PipelineOutputs::AppendLinesToReport(const std::string& fileName,
                                          const std::vector<std::string>& lines)
{
  if (Refuses(fileName))
    return false;
  ReportFileModeFor(fileName, REPORT_FILE_APPEND);
  std::ofstream report;
  if (!OpenReportFile(report, fileName, true))
  {
    WriteFailed(fileName);
    return false;
  }
  for (const std::string& line : lines)
    report << line << std::endl;
  return CloseReport(report, fileName);
}

bool PipelineOutputs::CloseReport(std::ofstream& report, const std::string& fileName)
{
  if (!report.is_open())
    return true;
  report.close();
  if (!report.fail())
    return true;
  WriteFailed(fileName);
  return false;
}

void PipelineOutputs::WriteFailed(const std::string& fileName)
{
  std::cerr << "Error: Cannot write file " << fileName << std::endl;
  writeFailed = true;
}

bool PipelineOutputs::RemoveEarlierDwi(const std::string& fileName)
{
  if (!inputs.RefusalOf(fileName).empty() ||
      !QFileInfo::exists(QFile::decodeName(fileName.c_str())))
    return false;
  RemovePartialDwi(fileName);
  return true;
}

bool PipelineOutputs::WriteDwi(DwiImagePointer image, const std::string& fileName)
{
  if (Refuses(fileName))
    return false;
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
    writeFailed = true;
    return false;
  }
  return true;
}
