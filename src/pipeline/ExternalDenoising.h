#pragma once

#include "PipelineContext.h"

#include <string>
#include <vector>

// The denoising steps, before the slice-wise check and after the gradient-wise check: the working
// DWI denoised by the external Rician LMMSE and joint LMMSE programs named in the protocol.
class ExternalDenoising
{
public:
  using DwiImagePointer = PipelineContext::DwiImagePointer;

  explicit ExternalDenoising(PipelineContext& context) : context(context) {}

  int Denoising(PipelineContext::DwiImagePointer dwi);
  int JointDenoising(PipelineContext::DwiImagePointer dwi);

  // The files the steps switched on write, and their programs: the programs'
  // inputs and outputs.
  std::vector<std::string> OutputFiles() const;

private:
  struct Files
  {
    std::string input;
    std::string output;
  };
  Files FilesOf(const char* step) const;
  // Writes the program's input and removes an output that an earlier run
  // left; false, said why, when the program must not start.
  bool PrepareFiles(const DwiImagePointer& dwi, const Files& files, const char* program);
  // The denoised DWI becomes the working DWI; false when the program wrote
  // none in this run, or it does not load or does not match its input.
  bool TakeOutput(const DwiImagePointer& input, const Files& files, const char* program);

  PipelineContext& context;
};
