#pragma once

#include "itkDWIQCFilterBase.h"

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace itk
{
/** \class DWIQCSliceChecker
 * Drops the volumes of a DWI that hold a slice unlike its neighbours.
 *
 * For every volume it measures the normalised correlation of each two
 * adjacent z-slices (and, on request, of five half-size windows of them).
 * A check pass compares each pair's correlation with the same pair in the
 * other kept volumes of the same kind and drops a volume with a pair far
 * below their mean. Bad entries are stored negated and flagged; the report
 * and the bad-slice records are taken from the flags.
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT DWIQCSliceChecker : public DWIQCFilterBase<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DWIQCSliceChecker);

  using Self = DWIQCSliceChecker;
  using Superclass = DWIQCFilterBase<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(DWIQCSliceChecker, DWIQCFilterBase);

  // One row per volume, one entry per slice pair (slices k and k + 1).
  using CorrelationTable = std::vector<std::vector<double>>;
  using FlagTable = std::vector<std::vector<bool>>;

  // One bad whole-slice pair.
  struct SliceWiseCheckResult
  {
    int GradientNum = 0;      // volume (vector component)
    int SliceNum = 0;         // pair index + 1: the pair's upper slice
    double Correlation = 0.0; // as measured
  };

  itkGetConstMacro(HeadSkipRatio, float);
  itkSetMacro(HeadSkipRatio, float);
  itkGetConstMacro(TailSkipRatio, float);
  itkSetMacro(TailSkipRatio, float);
  itkGetConstMacro(BaselineStdevTimes, float);
  itkSetMacro(BaselineStdevTimes, float);
  itkGetConstMacro(GradientStdevTimes, float);
  itkSetMacro(GradientStdevTimes, float);
  // 0 or less: repeat the passes until they drop nothing more.
  itkGetConstMacro(CheckTimes, int);
  itkSetMacro(CheckTimes, int);
  itkBooleanMacro(QuadFit);
  itkGetConstMacro(QuadFit, bool);
  itkSetMacro(QuadFit, bool);
  itkBooleanMacro(Smoothing);
  itkGetConstMacro(Smoothing, bool);
  itkSetMacro(Smoothing, bool);
  itkBooleanMacro(SubRegionalCheck);
  itkGetConstMacro(SubRegionalCheck, bool);
  itkSetMacro(SubRegionalCheck, bool);
  itkGetConstMacro(SubregionalCheckRelaxationFactor, double);
  itkSetMacro(SubregionalCheckRelaxationFactor, double);
  itkGetConstMacro(GaussianVariance, double);
  itkSetMacro(GaussianVariance, double);
  itkGetConstMacro(MaxKernelWidth, double);
  itkSetMacro(MaxKernelWidth, double);

  const std::vector<SliceWiseCheckResult>& GetSliceWiseCheckResult() const
  {
    return sliceWiseCheckResult;
  }
  const CorrelationTable& GetResultsContainer() const { return ResultsContainer; }

protected:
  DWIQCSliceChecker() = default;
  ~DWIQCSliceChecker() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  // The whole check, then the output stage.
  void GenerateOutputInformation() override;

  void calculateCorrelations(bool smoothing);
  void calculateSmoothedCorrelations();
  void calculateSubRegionalCorrelations();
  void iterativeCheck();
  void DoCheck();
  void SubRegionalcheck();

  std::vector<SliceWiseCheckResult> sliceWiseCheckResult;

  CorrelationTable ResultsContainer;
  CorrelationTable ResultsContainer0;
  CorrelationTable ResultsContainer1;
  CorrelationTable ResultsContainer2;
  CorrelationTable ResultsContainer3;
  CorrelationTable ResultsContainer4;

  // Fit residuals of the quadratic-fit mode; -1.0 where none was computed.
  CorrelationTable normalizedMetric;

  // Entries that a check pass found bad, of the whole-slice table and of the
  // region tables. A correlation of 0 is no artefact unless flagged here.
  FlagTable m_BadEntries;
  std::array<FlagTable, 5> m_BadRegionEntries;

private:
  enum class CheckMode
  {
    Plain,
    QuadraticFit
  };

  struct RegionStatistics
  {
    CorrelationTable& table;
    FlagTable& flags;
  };
  std::array<RegionStatistics, 5> Regions();
  std::array<const CorrelationTable*, 5> RegionTables() const;

  struct PairRange
  {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  PairRange TestedPairs(std::size_t pairs) const;

  // The kept volumes at the start of a pass, in component order.
  struct KeptVolumeGroups
  {
    std::vector<std::size_t> all;
    std::vector<std::size_t> baselines;
    std::vector<std::size_t> gradients;
  };
  KeptVolumeGroups KeptGroups(std::size_t rows) const;
  bool IsBaselineVolume(std::size_t v) const;

  // A volume without a non-zero voxel holds no slice to judge: it is dropped
  // before the passes and takes no part in their statistics.
  void ExcludeBlankVolumes();
  CheckMode ChooseCheckMode() const;
  void CollectQuadraticFitResiduals(const std::vector<std::size_t>& kept, std::size_t pairs);
  void ShapeBadEntryFlags();
  void CollectSliceWiseCheckResults();

  void WriteParameters(std::ostream& report) const;
  void WriteArtifacts(std::ostream& report, const char* prefix) const;
  void WriteShortReport(std::ostream& report) override;
  void WriteFullReport(std::ostream& report) override;
  void WriteMachineReadableReport(std::ostream& report) override;

  float m_HeadSkipRatio = 0.1f;
  float m_TailSkipRatio = 0.1f;
  float m_BaselineStdevTimes = 3.5f;
  float m_GradientStdevTimes = 3.5f;
  int m_CheckTimes = 0;
  bool m_QuadFit = false;
  bool m_Smoothing = false;
  bool m_SubRegionalCheck = false;
  double m_SubregionalCheckRelaxationFactor = 1.1;
  double m_GaussianVariance = 2.0;
  double m_MaxKernelWidth = 6.0;
};

extern template class DWIQCSliceChecker<DwiImage>;
} // namespace itk
