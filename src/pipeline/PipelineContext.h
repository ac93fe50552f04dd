#pragma once

#include "PipelineOutputs.h"

#include <string>

class Protocol;
class QCResult;

// What a pipeline step works with: the run's protocol and QC result, the
// working DWI it consumes and replaces, and the run's outputs. The driver
// hands each step one for the duration of its call.
struct PipelineContext
{
  using DwiImageType = PipelineOutputs::DwiImageType;
  using DwiImagePointer = PipelineOutputs::DwiImagePointer;

  Protocol& protocol;
  QCResult& qcResult;
  DwiImagePointer& workingDwi;
  const std::string& dwiFileName;
  PipelineOutputs& outputs;
  // The loaded DWI's header b-value, for the step's report.
  double headerBValue;
  // Cleared by a step that changes the DWI's directions or grid.
  bool& gradientDirectionsRead;
  // The QC'ed DWI the run wrote (empty when it wrote none).
  const std::string& qcedDwiFileName;
};
