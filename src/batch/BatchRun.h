#pragma once

#include <string>

// The batch mode of the program: parses the options, reads or builds the
// protocol, runs the pipeline on one DWI and writes the QC-result XML file and
// the summary notes. Returns the process exit code.
int RunBatch(int argc, char** argv);

// The QC-result file name a run uses without option -q: the DWI's folder (or
// the output folder) and its name without extension and without "_QCed", then
// "_XMLQCResult.xml".
std::string DefaultQCResultFileName(const std::string& dwiFileName,
                                    const std::string& outputFolder);
