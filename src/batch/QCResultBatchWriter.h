#pragma once

#include <string>

class Protocol;
class QCResult;

struct BatchQCResultOutcome
{
  // The run ended at the image or diffusion information check: the file ends
  // after that entry. A run refused with 255 also ends the file after its
  // image entry but is not reported here.
  bool terminatedAtInformationCheck = false;
  // False when the file could not be written (the message is on standard
  // error); no partial file is left.
  bool written = true;
};

// Writes the batch run's QC-result XML file from its protocol and results.
BatchQCResultOutcome WriteBatchQCResult(const std::string& fileName, Protocol& protocol,
                                        QCResult& result);
