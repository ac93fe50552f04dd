#pragma once

#include "itkBaselineOptimizedAverage.h"
#include "itkDWIQCFilterBase.h"

#include <itkImage.h>

#include <ostream>
#include <string>
#include <vector>

namespace itk
{
/** \class DWIBaselineAverager
 * Replaces the baselines of a DWI that has two or more of them by one
 * averaged baseline, placed first, followed by the gradient volumes in their
 * input order; a DWI with one baseline or none passes with its voxels
 * unchanged. A volume is a baseline when every component of its gradient is
 * below 1e-7 in magnitude.
 *
 * The average is the voxel-wise mean (Direct, and any method but the two
 * below), the mean after iterative rigid registration of the baselines to it
 * (BaselineOptimized), or the mean after group-wise registration of the
 * baselines (BSplineOptimized). All work is done in GenerateOutputInformation;
 * the threads only assemble the output voxels.
 *
 * Failures are thrown: a header whose gradients do not match the volumes, a
 * baseline count that does not match the statistics, a registration that
 * cannot run.
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT DWIBaselineAverager : public DWIQCFilterBase<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DWIBaselineAverager);

  using Self = DWIBaselineAverager;
  using Superclass = DWIQCFilterBase<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(DWIBaselineAverager, DWIQCFilterBase);

  using InputImageType = typename Superclass::InputImageType;
  using OutputImageType = typename Superclass::OutputImageType;
  using OutputImageRegionType = typename Superclass::OutputImageRegionType;
  using GradientDirectionType = typename Superclass::GradientDirectionType;
  using AverageImageType = AverageBaselineImageType;
  using IdwiImageType = Image<unsigned int, 3>;
  using StopCriteriaEnum = itk::StopCriteriaEnum;

  enum AverageMethodEnum
  {
    Direct = 0,
    BaselineOptimized = 1,
    GradientOptamized = 2, // runs the direct averaging
    BSplineOptimized = 3
  };

  itkGetConstMacro(AverageMethod, int);
  itkSetMacro(AverageMethod, int);
  itkGetConstMacro(BaselineFileName, std::string);
  itkSetMacro(BaselineFileName, std::string);
  itkGetConstMacro(IdwiFileName, std::string);
  itkSetMacro(IdwiFileName, std::string);
  itkGetConstMacro(StopCriteria, StopCriteriaEnum);
  itkSetMacro(StopCriteria, StopCriteriaEnum);
  itkGetConstMacro(StopThreshold, float);
  itkSetMacro(StopThreshold, float);
  itkGetConstMacro(MaxIteration, unsigned int);
  itkSetMacro(MaxIteration, unsigned int);
  itkBooleanMacro(AverageDone);
  itkGetConstMacro(AverageDone, bool);
  itkSetMacro(AverageDone, bool);

  // One flag per input volume, true for a baseline; filled by every run that
  // averages two or more baselines, empty otherwise.
  std::vector<bool> getGradient_indx_Baselines() const { return Gradient_indx_Baselines; }

  bool GradientDirectionIsB0Image(unsigned int i) const;

  // Why the average written is the direct mean although the method asked for
  // another one (baseline-optimized averaging that did not settle, or whose
  // registration of a baseline failed); empty when the method's own average
  // was written.
  const std::string& GetFallbackReason() const { return m_FallbackReason; }

protected:
  DWIBaselineAverager() = default;
  ~DWIBaselineAverager() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  void GenerateOutputInformation() override;
  void ThreadedGenerateData(const OutputImageRegionType& region, ThreadIdType threadId) override;

  void WriteShortReport(std::ostream& report) override;
  void WriteFullReport(std::ostream& report) override;
  void WriteMachineReadableReport(std::ostream& report) override;

  // This filter's variant of the statistics: directions within 1e-7 of one
  // another, component by component, count as one.
  void collectDiffusionStatistics();
  void average();
  void DirectAverage();
  void computeIDWI();

  typename IdwiImageType::Pointer idwi;

private:
  using UIntImageType = Image<unsigned int, 3>;

  bool MergesBaselines() const { return !Gradient_indx_Baselines.empty(); }
  void AllocateAverage();
  template <typename TBaselineImage>
  std::vector<typename TBaselineImage::Pointer> ExtractBaselines();
  void GroupwiseAverage();

  // The output's gradients, with the numbers the report gives them.
  struct NumberedDirection
  {
    int number;
    GradientDirectionType direction;
  };
  std::vector<NumberedDirection> OutputGradients() const;
  std::vector<NumberedDirection> InputGradients() const;
  MetaDataDictionary OutputHeader() const;
  std::string MethodLine() const;
  std::string MethodText() const;
  void WriteSectionHeading(std::ostream& report) const;
  void WriteGradientTable(std::ostream& report, const std::vector<NumberedDirection>& rows) const;
  void WriteOutputGradients(std::ostream& report) const;

  int m_AverageMethod = BaselineOptimized;
  StopCriteriaEnum m_StopCriteria = IntensityMeanSquareDiffBased;
  float m_StopThreshold = 0.02f;
  unsigned int m_MaxIteration = 15;
  std::string m_BaselineFileName;
  std::string m_IdwiFileName;
  bool m_AverageDone = false;

  typename AverageImageType::Pointer m_averagedBaseline;
  std::vector<bool> Gradient_indx_Baselines;
  std::string m_FallbackReason;

  std::string FallbackReason(const BaselineOptimizedOutcome& outcome) const;
};

extern template class DWIBaselineAverager<DwiImage>;
} // namespace itk

namespace zentrel::baselineaveraging
{
// The geometric mean of the components that are not baselines, over
// gradientNumber of them, truncated toward zero: 1 without such a component,
// 0 when one of them is 0. Taken through logarithms where the product would
// leave the range of a double.
unsigned int GeometricMean(const itk::VariableLengthVector<unsigned short>& pixel,
                           const std::vector<bool>& isBaseline, unsigned int gradientNumber);
} // namespace zentrel::baselineaveraging
