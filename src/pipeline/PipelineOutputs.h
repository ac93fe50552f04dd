#pragma once

#include "RunInputs.h"
#include "StagedFile.h"

#include <itkVectorImage.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

class Protocol;

// Naming and writing of every file a pipeline run writes: output names from
// the protocol's output directory and the DWI's name, report files that the
// run appends to once it has written them, and DWIs written as compressed
// NRRD. Every file is written aside and put in place when complete. It
// remembers whether a write failed, so the batch run can say so.
class PipelineOutputs
{
public:
  using DwiImageType = itk::VectorImage<unsigned short, 3>;
  using DwiImagePointer = DwiImageType::Pointer;

  // The protocol, the DWI name and the inputs are the driver's own, read at
  // every call.
  PipelineOutputs(Protocol* const& protocol, const std::string& dwiFileName,
                  const RunInputs& inputs)
      : protocol(protocol), dwiFileName(dwiFileName), inputs(inputs)
  {
  }

  // Forgets the report files written and the write failures of the last
  // run. Until FinishRun the reports are written aside and stay there.
  void StartRun();
  // Puts the run's reports in place, each as the run left it.
  void FinishRun();

  // StartRun, and FinishRun however the run ends.
  class RunScope
  {
  public:
    explicit RunScope(PipelineOutputs& outputs) : outputs(outputs) { outputs.StartRun(); }
    ~RunScope() { outputs.FinishRun(); }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

  private:
    PipelineOutputs& outputs;
  };

  // The output directory (or the DWI's folder), the DWI's name without its
  // extension, and the suffix.
  std::string OutputFileName(const std::string& suffix) const;

  // True, with the message and a failed write, when the file may not be
  // written: a name too long for the system or the toolkit, or an input of
  // the run; for a detached NRRD header its data file counts too.
  bool Refuses(const std::string& fileName);

  // The report file of a step's suffix; empty when the suffix is empty or
  // the file would be an input of the run.
  std::string ReportFileName(const std::string& suffix);

  // The mode a step gives its report file: a file this run has written already
  // is appended to, whatever mode the step asks for.
  int ReportFileModeFor(const std::string& fileName, int requestedMode);

  // A step's write to a report file: the writer writes to the name that
  // BeginReport gives, a temporary copy of the report that holds what the
  // file held and the run's sections so far (the writer appends to them or
  // empties it, as its mode says). Within a run the report is put in place
  // when the run ends; a step called on its own puts it in place at
  // EndReport. A writer that failed, or a report that cannot be staged,
  // leaves the report as it was for the rest of the run: reported, and a
  // failed write.
  std::string BeginReport(const std::string& fileName);
  bool EndReport(const std::string& fileName, bool writerFailed = false);

  // The same for a report that the step writes itself: false, reported,
  // when it does not open.
  bool OpenReport(std::ofstream& report, const std::string& fileName, bool append);

  // Appends the lines to a report file (not to the console).
  bool AppendLinesToReport(const std::string& fileName, const std::vector<std::string>& lines);

  // Writes a DWI as compressed NRRD (DwiFile::WriteDwiFile); false (reported
  // on standard error) when it failed or would overwrite an input.
  bool WriteDwi(DwiImagePointer image, const std::string& fileName);

  // Removes the DWI (with a detached data file) that an earlier run wrote
  // under the name, unless the name is one this run may not write; true
  // when there was one.
  bool RemoveEarlierDwi(const std::string& fileName);

  // Remembers a failed write of the caller's own, with the message.
  void WriteFailed(const std::string& fileName);

  // Closes a report opened by OpenReport and puts it in place; a section
  // that did not reach the disk whole (a full disk) is a failed write, and
  // false.
  bool CloseReport(std::ofstream& report, const std::string& fileName);

  // True when an output of the run (a DWI or a report) could not be written.
  bool HadWriteFailure() const { return writeFailed; }

private:
  Protocol* const& protocol;
  const std::string& dwiFileName;
  const RunInputs& inputs;
  std::set<std::string> reportFilesWritten;
  struct StagedReport
  {
    StagedFile file;
    bool failed = false;
  };
  bool PutInPlace(StagedReport& report, const std::string& fileName);

  // The reports written aside, by their names.
  std::map<std::string, StagedReport> stagedReports;
  bool inRun = false;
  bool writeFailed = false;
};
