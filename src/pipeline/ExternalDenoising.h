#pragma once

#include "PipelineContext.h"

// The denoising steps, before the slice-wise check and after the gradient-wise check: the working
// DWI denoised by the external Rician LMMSE and joint LMMSE programs named in the protocol.
class ExternalDenoising
{
public:
  explicit ExternalDenoising(PipelineContext& context) : context(context) {}

  int Denoising(PipelineContext::DwiImagePointer dwi);
  int JointDenoising(PipelineContext::DwiImagePointer dwi);

private:
  PipelineContext& context;
};
