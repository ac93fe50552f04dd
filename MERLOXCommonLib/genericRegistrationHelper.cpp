/*
 * Generates the code of the linear registration stage for four pairs of transform and optimizer,
 * and builds the joint-histogram file names. The header declares the same instantiations extern,
 * so the two lists must stay in step.
 */
#include "genericRegistrationHelper.h"

#include <itkLBFGSBOptimizer.h>

#include <iomanip>
#include <sstream>

namespace itk
{
std::string DebugJointHistogramFileName(const std::string& debugOutputDirectory,
                                        int globalIteration, int currentIteration)
{
  std::ostringstream name;
  // The width applies to one output only, so it is set again for the second number. Iterations 3
  // and 12 give DEBUGHistogram_0003_0012.png; longer numbers are not cut.
  name << debugOutputDirectory << "/DEBUGHistogram_" << std::setw(4) << std::setfill('0')
       << globalIteration << "_" << std::setw(4) << std::setfill('0') << currentIteration << ".png";
  return name.str();
}

template class MultiModal3DMutualRegistrationHelper<
    MERLOXFitStages::RigidTransformType, VersorRigid3DTransformOptimizer,
    MERLOXFitStages::ImageType, MERLOXFitStages::ImageType, MERLOXFitStages::MetricType>;
template class MultiModal3DMutualRegistrationHelper<
    MERLOXFitStages::ScaleVersorTransformType, VersorTransformOptimizer, MERLOXFitStages::ImageType,
    MERLOXFitStages::ImageType, MERLOXFitStages::MetricType>;
template class MultiModal3DMutualRegistrationHelper<
    MERLOXFitStages::ScaleSkewVersorTransformType, VersorTransformOptimizer,
    MERLOXFitStages::ImageType, MERLOXFitStages::ImageType, MERLOXFitStages::MetricType>;
// Affine parameters contain no versor, so plain additive gradient steps suit them.
template class MultiModal3DMutualRegistrationHelper<
    MERLOXFitStages::AffineTransformType, RegularStepGradientDescentOptimizer,
    MERLOXFitStages::ImageType, MERLOXFitStages::ImageType, MERLOXFitStages::MetricType>;
} // namespace itk
