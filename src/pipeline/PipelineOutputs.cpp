/*
 * Turns a step's suffix into an output name, checks it against the run's inputs and leads what is
 * written through a temporary file. For a report, BeginReport stages a copy, the writer fills it,
 * and EndReport either keeps it for the next step or, outside a run, commits it; FinishRun commits
 * what the run has staged. The staged copies are kept by file name, so EndReport must get the name
 * that BeginReport got. DWIs bypass that map: WriteDwi hands them straight to the DWI writer. A
 * failed write stays remembered until the next StartRun.
 */
#include "PipelineOutputs.h"

#include "DwiFileWriting.h"
#include "FileNames.h"
#include "OutputNodes.h"
#include "Protocol.h"
#include "ReportFile.h"
#include "WithoutAddresses.h"

#include <itkMetaDataObject.h>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>
#include <iostream>

namespace
{
// Keys that the reader adds for its own bookkeeping, and the axis kinds that
// the writer sets itself: written back they would give junk header lines.
bool IsReaderBookkeeping(const std::string& key)
{
  // Searching back from position 0 can match only at the start, so this tests prefixes:
  // "NRRD_kinds[0]" is dropped, "my NRRD_kinds[0]" stays.
  return key.rfind("ITK_", 0) == 0 || key.rfind("NRRD_old ", 0) == 0 ||
         key.rfind("NRRD_kinds[", 0) == 0;
}

itk::MetaDataDictionary HeaderForWriting(const itk::MetaDataDictionary& header)
{
  itk::MetaDataDictionary clean = header;
  for (const std::string& key : header.GetKeys())
  {
    std::string text;
    // ExposeMetaData is false for a value that is no string, so such an entry is not taken for an
    // empty one and stays.
    if (IsReaderBookkeeping(key) || (itk::ExposeMetaData(header, key, text) && text.empty()))
      clean.Erase(key);
  }
  return clean;
}

// A writer that opened nothing leaves a new report unwritten, as it was.
bool LeftEmpty(const StagedFile& staged)
{
  struct stat status
  {
  };
  // A report that existed before and is empty now was emptied by its writer, so it does not count.
  // If stat fails the answer is false too, and the commit is still tried.
  return !staged.FinalExisted() && stat(staged.TemporaryName().c_str(), &status) == 0 &&
         status.st_size == 0;
}
} // namespace

void PipelineOutputs::StartRun()
{
  reportFilesWritten.clear();
  stagedReports.clear();
  writeFailed = false;
  inRun = true;
}

void PipelineOutputs::FinishRun()
{
  inRun = false;
  // One report that cannot be put in place does not stop the others. The result is dropped here
  // because PutInPlace has set writeFailed, so HadWriteFailure is complete only after this loop.
  for (auto& [fileName, report] : stagedReports)
    PutInPlace(report, fileName);
  stagedReports.clear();
}

bool PipelineOutputs::PutInPlace(StagedReport& report, const std::string& fileName)
{
  // A failed report had its message when it failed and gets no second one. A new report left empty
  // counts as success, though no file appears.
  if (report.failed || LeftEmpty(report.file))
    return !report.failed;
  if (report.file.Commit())
    return true;
  std::cerr << "Error: Cannot write file " << fileName << ": " << report.file.Why() << std::endl;
  writeFailed = true;
  return false;
}

std::string PipelineOutputs::BeginReport(const std::string& fileName)
{
  // A step without a report passes an empty name through; EndReport then finds no entry for it and
  // returns true.
  if (fileName.empty())
    return fileName;
  auto found = stagedReports.find(fileName);
  // Staged once per name: a second step in the same run gets the same temporary and so finds the
  // first step's section in it.
  if (found == stagedReports.end())
  {
    found = stagedReports.emplace(fileName, StagedReport{StagedFile(fileName), false}).first;
    StagedFile& file = found->second.file;
    if (!file.IsReserved() || !file.CopyFinal())
    {
      std::cerr << "Error: Cannot write file " << fileName << ": " << file.Why() << std::endl;
      writeFailed = true;
      file.Discard();
      // The entry stays in the map as failed, so later steps that ask for this report get an empty
      // name without staging it again.
      found->second.failed = true;
    }
  }
  return found->second.failed ? std::string() : found->second.file.TemporaryName();
}

bool PipelineOutputs::EndReport(const std::string& fileName, bool writerFailed)
{
  const auto found = stagedReports.find(fileName);
  if (found == stagedReports.end())
    return true;
  StagedReport& report = found->second;
  if (report.failed)
    return false;
  if (writerFailed)
  {
    WriteFailed(fileName);
    // The whole staged copy goes, including sections that earlier steps of the run put into it.
    report.file.Discard();
    report.failed = true;
    return false;
  }
  if (inRun)
    return true;
  const bool placed = PutInPlace(report, fileName);
  // With the entry gone, the next BeginReport copies the file just put in place instead of reusing
  // a committed temporary.
  stagedReports.erase(found);
  return placed;
}

bool PipelineOutputs::OpenReport(std::ofstream& report, const std::string& fileName, bool append)
{
  const std::string staged = BeginReport(fileName);
  if (!staged.empty() && OpenReportFile(report, staged, append))
    return true;
  // An empty staged name means no report or a failure already reported; only a staged file that
  // did not open is passed on as a writer's failure.
  EndReport(fileName, !staged.empty());
  return false;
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
  // The insertion fails when the name is already there. The first call for a name thus returns the
  // requested mode and the second REPORT_FILE_APPEND, so ask once per write.
  const bool written = !reportFilesWritten.insert(fileName).second;
  return written ? REPORT_FILE_APPEND : requestedMode;
}

bool PipelineOutputs::AppendLinesToReport(const std::string& fileName,
                                          const std::vector<std::string>& lines)
{
  if (Refuses(fileName))
    return false;
  // Called for its record only: a later step that asks to overwrite this file will append instead.
  ReportFileModeFor(fileName, REPORT_FILE_APPEND);
  std::ofstream report;
  if (!OpenReport(report, fileName, true))
    return false;
  for (const std::string& line : lines)
    report << line << std::endl;
  return CloseReport(report, fileName);
}

bool PipelineOutputs::CloseReport(std::ofstream& report, const std::string& fileName)
{
  // Closing a stream that is not open sets its fail bit, which would be taken for a failed write.
  if (!report.is_open())
    return EndReport(fileName);
  report.close();
  // Asked after the close, which flushes the last buffered text; errors of earlier writes are
  // still set in the stream.
  return EndReport(fileName, report.fail());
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
  // Of the data files our writer puts beside a header, only those that the
  // header names are its own: any other file there is left alone.
  std::vector<QString> named;
  // Collected before anything is removed, since the names come from the header, which is itself
  // among the files to go.
  for (const std::string& data : DetachedDataFiles(fileName))
    named.push_back(QFileInfo(QFile::decodeName(data.c_str())).canonicalFilePath());
  for (const std::string& file : FilesWrittenFor(fileName))
  {
    const QString path = QFile::decodeName(file.c_str());
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // If dwi.nhdr names dwi.raw.gz, those two go and a dwi.raw beside them stays. A missing file
    // has an empty canonical path, which must not match a named file that is missing too.
    const bool own =
        file == fileName ||
        (!canonical.isEmpty() && std::find(named.begin(), named.end(), canonical) != named.end());
    // A device or FIFO under the name is no DWI of ours.
    if (own && zentrel::OutputNodes::KindOf(file) == zentrel::OutputNodes::Kind::Regular)
      QFile::remove(path);
  }
  return true;
}

bool PipelineOutputs::WriteDwi(DwiImagePointer image, const std::string& fileName)
{
  if (Refuses(fileName))
    return false;
  // Written through a copy whose header holds the DWI's own keys only.
  auto copy = DwiImageType::New();
  // Graft shares the voxels, so only the header is replaced and the caller's image keeps its own.
  copy->Graft(image);
  copy->SetMetaDataDictionary(HeaderForWriting(image->GetMetaDataDictionary()));
  std::string why;
  try
  {
    if (DwiFile::WriteDwiFile(copy, fileName, why))
      return true;
  }
  catch (const itk::ExceptionObject& error)
  {
    why = zentrel::WithoutAddresses(error.GetDescription());
    std::cout << why << std::endl;
  }
  std::cerr << "Error: Cannot write file " << fileName << ": " << why << std::endl;
  writeFailed = true;
  return false;
}
