#pragma once

#include "PipelineContext.h"

// The step after saving the QC'ed DWI: tensors and scalar maps of the QC'ed DWI computed
// by the two external tensor tools named in the protocol.
class TensorComputing
{
public:
  explicit TensorComputing(PipelineContext& context) : context(context) {}

  bool DTIComputing();
  bool narvofit();
  bool narvomap();

private:
  PipelineContext& context;
};
