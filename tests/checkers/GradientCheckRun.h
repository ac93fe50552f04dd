/*
 * Runs the real gradient checker with its default thresholds on a DWI and hands back its verdicts
 * and motion records, both indexed by volume. Standard output goes to a throwaway buffer during
 * the update.
 */
#pragma once

#include "itkDWIQCGradientChecker.h"

#include "DwiFixture.h"

#include <iostream>
#include <sstream>
#include <vector>

// Runs a gradient-wise check quietly and keeps what it decided and measured.
namespace gradientcheck
{
using itk::DwiImage;
using Checker = itk::DWIQCGradientChecker<DwiImage>;
using Result = Checker::GradientResult;

// An exact zero vector, which the checker takes as a baseline.
inline const zentrel::testing::Gradient baseline = zentrel::testing::makeGradient(0, 0, 0);

struct Outcome
{
  std::vector<bool> kept;
  std::vector<Result> motion;
};

inline Outcome check(DwiImage* dwi)
{
  auto checker = Checker::New();
  checker->SetInput(dwi);
  std::ostringstream quiet;
  std::streambuf* console = std::cout.rdbuf(quiet.rdbuf());
  checker->Update();
  std::cout.rdbuf(console);
  return {checker->getQCResults(), checker->GetResultsContainer()};
}
} // namespace gradientcheck
