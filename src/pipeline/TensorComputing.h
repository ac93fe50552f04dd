#pragma once

#include "PipelineContext.h"

#include <string>
#include <vector>

// The step after saving the QC'ed DWI: tensors and scalar maps of the QC'ed DWI computed
// by the two external tensor tools named in the protocol.
class TensorComputing
{
public:
  explicit TensorComputing(PipelineContext& context) : context(context) {}

  bool DTIComputing();
  bool narvofit();
  bool narvomap();

  // The files the tools would write: the tensor file and the outputs asked
  // for; none when the step is off.
  std::vector<std::string> OutputFiles() const;

private:
  PipelineContext& context;
};
