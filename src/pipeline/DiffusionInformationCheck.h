#pragma once

#include "DwiFile.h"
#include "PipelineContext.h"

// The step after the image information check: compares the DWI's b-value and gradient directions
// (in anatomical space) with the protocol's diffusion section, and replaces
// mismatched header values by the protocol's when asked to.
class DiffusionInformationCheck
{
public:
  explicit DiffusionInformationCheck(PipelineContext& context) : context(context) {}

  // True when passed or switched off.
  bool Run(PipelineContext::DwiImagePointer image);

private:
  class Report;
  using Directions = DwiFile::DirectionContainer;
  using Direction = DwiFile::DirectionContainer::Element;

  bool CheckBValue(PipelineContext::DwiImagePointer image, double bValue, Report& report);
  bool CheckGradients(PipelineContext::DwiImagePointer image, const Directions& directions,
                      Report& report);
  bool DirectionsMatch(PipelineContext::DwiImagePointer image, unsigned int index,
                       const Direction& fromImage, const Matrix3d& imageToAnatomical,
                       const Matrix3d& protocolToAnatomical, Report& report);
  void ReportGradientVerdict(bool matched, Report& report);
  void WriteUpdatedDwi();

  PipelineContext& context;
};
