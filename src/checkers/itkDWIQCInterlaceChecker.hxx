/*
 * Looks for motion within a volume by splitting it into its odd and even slices and comparing the
 * two halves. calculateCorrelationsAndMotions registers the even half onto the odd one and
 * correlates them voxel by voxel, one record per volume in ResultsContainer. DoCheck then gathers
 * statistics over the measured volumes, plain or around a fit over the b-values, and clears the
 * keep flag of a volume that can't be judged, moved too far or correlates too little. The
 * statistics need all records, so no volume is judged before the last one is measured. The report
 * writers print the records and pick the dropped ones by flag.
 */
#pragma once

#include "itkDWIQCInterlaceChecker.h"

#include "DWIQCMeasures.h"
#include "DWIQCReportFormat.h"
#include "DWIVolumeCopy.h"
#include "VolumeTaskPool.h"

#include <vnl/vnl_vector.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>

namespace zentrel::interlace
{
// Both constants go unchanged through rigidRegistration to RegisterRigidly, so the Metric values
// of one report are all made with the same settings.
constexpr unsigned int kHistogramBins = 25;
constexpr double kSampledShare = 0.1;

} // namespace zentrel::interlace

namespace itk
{
template <typename TImage> DWIQCInterlaceChecker<TImage>::DWIQCInterlaceChecker() = default;

template <typename TImage>
void DWIQCInterlaceChecker<TImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "DWI QC interlace-wise check filter: " << std::endl;
}

// Measuring, deciding and reporting have to run in this order: DoCheck reads the records, and the
// artefact table of the report is picked by the flags that DoCheck clears. Without an input or an
// output none of it runs.
template <typename TImage> void DWIQCInterlaceChecker<TImage>::GenerateOutputInformation()
{
  Superclass::GenerateOutputInformation();
  if (!this->GetInput() || !this->GetOutput())
    return;
  this->PrepareGradientBookkeeping();
  calculateCorrelationsAndMotions();
  DoCheck();
  this->collectLeftDiffusionStatistics();
  this->writeReport();
  this->FinishOutputInformation();
}

// ---------------------------------------------------------------------------
// Measurement

template <typename TImage> void DWIQCInterlaceChecker<TImage>::calculateCorrelationsAndMotions()
{
  std::cout << "Interlace calculating " << std::endl;
  const TImage* input = this->GetInput();
  const unsigned int volumes = input->GetVectorLength();
  // A second update measures afresh.
  ResultsContainer.assign(volumes, InterlaceResults{});
  // Filled before the tasks start, since they only read it; DoCheck uses the same flags to keep
  // blank volumes out of the statistics.
  m_BlankVolumes = zentrel::dwivolumes::BlankComponents(input);
  // The halves of one volume are registered against each other alone: the
  // volumes run side by side.
  zentrel::volumetasks::RunInVolumeOrder(
      volumes, this->GetRegistrationWorkers(),
      [&](std::size_t j, std::ostream& out, std::ostream&)
      {
        const int number = this->ReportVolumeNumber(j);
        // The record stays at its defaults, with a correlation of 0. That 0 is no measurement, so
        // MeasuredVolumes leaves the volume out.
        if (m_BlankVolumes[j])
        {
          out << "Interlace correlation for gradient " << number << ": blank volume, not measured"
              << std::endl;
          return;
        }
        // Each task has halves of its own and shares only the input, which it reads. At most as
        // many pairs of halves are needed at a time as there are tasks running.
        const typename HalfVolumeType::Pointer odd = makeHalf(input);
        const typename HalfVolumeType::Pointer even = makeHalf(input);
        splitIntoHalves(input, static_cast<unsigned int>(j), odd, even);

        // The container has its full size already and does not grow while tasks run, so this
        // reference stays valid and no two tasks write to the same record.
        InterlaceResults& result = ResultsContainer[j];
        rigidRegistration(odd, even, zentrel::interlace::kHistogramBins,
                          zentrel::interlace::kSampledShare, result);
        // Taken from the halves as they were split, not after moving one by the registration's
        // result, and also when the registration failed. The correlation of such a volume
        // therefore still enters the statistics.
        result.Correlation = computeCorrelation(odd, even);
        out << "Interlace correlation for gradient " << number << ": " << result.Correlation
            << std::endl;
      });
  std::cout << " DONE" << std::endl;
}

// Half the slices on the DWI's grid: the z spacing and the origin stay the
// DWI's. A DWI of one slice gives an empty half, whose registration then
// fails like any other.
template <typename TImage>
typename DWIQCInterlaceChecker<TImage>::HalfVolumeType::Pointer
DWIQCInterlaceChecker<TImage>::makeHalf(const TImage* dwi)
{
  // The division drops a remainder: 45 slices give halves of 22. CopyInformation also copies the
  // DWI's full region, so SetRegions must come after it, and Allocate after both. The voxels are
  // not set here; splitIntoHalves writes every one of them.
  auto size = dwi->GetLargestPossibleRegion().GetSize();
  size[2] /= 2;
  auto half = HalfVolumeType::New();
  half->CopyInformation(dwi);
  half->SetRegions(size);
  half->Allocate();
  return half;
}

// The odd slices of one volume to one half, the even ones to the other; an
// odd last slice to neither. Read straight from the DWI's buffer.
template <typename TImage>
void DWIQCInterlaceChecker<TImage>::splitIntoHalves(const TImage* dwi, unsigned int component,
                                                    HalfVolumeType* oddHalf,
                                                    HalfVolumeType* evenHalf)
{
  // The components of a voxel lie side by side in the buffer, so one volume is read by starting at
  // its component and stepping by the number of components: with 7 volumes, volume 2 is read at 2,
  // 9, 16 and so on. Slices count from 0, so the first goes to the even half. With 45 slices the
  // loop ends at 44, after 22 slices for each half.
  const auto size = dwi->GetLargestPossibleRegion().GetSize();
  const std::size_t sliceVoxels = size[0] * size[1];
  const std::size_t stride = dwi->GetNumberOfComponentsPerPixel();
  const unsigned short* voxel = dwi->GetBufferPointer() + component;
  unsigned short* odd = oddHalf->GetBufferPointer();
  unsigned short* even = evenHalf->GetBufferPointer();
  for (std::size_t z = 0; z < 2 * (size[2] / 2); ++z)
  {
    // A reference to the pointer, not a copy: the writes below advance odd or even itself, so each
    // half goes on where its last slice ended.
    unsigned short*& half = z % 2 == 1 ? odd : even;
    for (std::size_t i = 0; i < sliceVoxels; ++i, voxel += stride)
      *half++ = *voxel;
  }
}

// The odd half is the fixed image and the even one the moving image. On failure the early return
// leaves motion and metric untouched, which means 0 here because the caller passes a fresh record.
template <typename TImage>
void DWIQCInterlaceChecker<TImage>::rigidRegistration(const HalfVolumeType* odd,
                                                      const HalfVolumeType* even,
                                                      unsigned int BinsNumber,
                                                      double SamplesPercent,
                                                      InterlaceResults& regResult)
{
  const zentrel::RigidRegistrationResult registration =
      zentrel::RegisterRigidly(odd, even, BinsNumber, SamplesPercent);
  regResult.bRegister = registration.registered;
  if (!registration.registered)
  {
    regResult.RegistrationFailure = registration.failure;
    return;
  }
  CopyMotion(registration.motion, regResult);
  regResult.Metric = registration.metric;
}

// Pairs voxel i of one half with voxel i of the other, that is, each voxel with its neighbour in
// the adjacent slice. Both halves must have the same size, as makeHalf gives them, because only
// the odd one's voxels are counted.
template <typename TImage>
double DWIQCInterlaceChecker<TImage>::computeCorrelation(const HalfVolumeType* odd,
                                                         const HalfVolumeType* even)
{
  const unsigned short* a = odd->GetBufferPointer();
  const unsigned short* b = even->GetBufferPointer();
  const std::size_t voxels = odd->GetBufferedRegion().GetNumberOfPixels();
  zentrel::dwiqcmeasures::ProductSums sums;
  for (std::size_t i = 0; i < voxels; ++i)
    sums.Add(a[i], b[i]);
  return zentrel::dwiqcmeasures::Correlation(sums);
}

// ---------------------------------------------------------------------------
// Decision

template <typename TImage> bool DWIQCInterlaceChecker<TImage>::UseQuadraticFit() const
{
  // More than two b-values always ask for the fit, exactly two only when there are baselines. With
  // two b-values and no baseline, or with one b-value, the plain statistics are used.
  const bool severalShells =
      this->bValueNumber > 2 || (this->bValueNumber == 2 && this->baselineNumber > 0);
  // Without a b-value per volume there is nothing to fit against.
  return severalShells && this->bValues.size() == ResultsContainer.size();
}

// A volume beyond the end of the flags counts as not blank, so the check also holds before any
// flags exist.
template <typename TImage> bool DWIQCInterlaceChecker<TImage>::IsBlank(std::size_t volume) const
{
  return volume < m_BlankVolumes.size() && m_BlankVolumes[volume];
}

// Gives volume indices in ascending order. A volume whose registration failed is among them,
// because its correlation was computed all the same.
template <typename TImage>
std::vector<std::size_t> DWIQCInterlaceChecker<TImage>::MeasuredVolumes() const
{
  std::vector<std::size_t> measured;
  for (std::size_t i = 0; i < ResultsContainer.size(); ++i)
    if (!IsBlank(i))
      measured.push_back(i);
  return measured;
}

template <typename TImage>
void DWIQCInterlaceChecker<TImage>::collectPlainStatistics(const std::vector<std::size_t>& measured)
{
  const auto& table = *this->m_GradientDirectionContainer;
  int baselineCount = 0;
  int gradientCount = 0;
  // The counts must be complete before the next loop, which divides each correlation as it adds
  // it. No division by zero can occur there, since a sum is touched only for a volume of its own
  // kind.
  for (std::size_t i : measured)
    ++(this->IsZeroDirection(table.ElementAt(i)) ? baselineCount : gradientCount);
  const auto baselines = static_cast<double>(baselineCount);
  const auto gradients = static_cast<double>(gradientCount);
  for (std::size_t i : measured)
  {
    if (this->IsZeroDirection(table.ElementAt(i)))
      interlaceBaselineMeans += ResultsContainer[i].Correlation / baselines;
    else
      interlaceGradientMeans += ResultsContainer[i].Correlation / gradients;
  }

  // A second pass is needed because the distances are taken from the finished means. Dividing by
  // the count n puts a volume at most sqrt(n - 1) deviations from its mean, so a factor of 3.5 can
  // single one out only from 14 volumes on.
  double baselineSquares = 0.0;
  double gradientSquares = 0.0;
  for (std::size_t i : measured)
  {
    if (this->IsZeroDirection(table.ElementAt(i)))
    {
      const double d = ResultsContainer[i].Correlation - interlaceBaselineMeans;
      baselineSquares += d * d / baselines;
    }
    else
    {
      const double d = ResultsContainer[i].Correlation - interlaceGradientMeans;
      gradientSquares += d * d / gradients;
    }
  }
  interlaceBaselineDeviations = baselineCount < 1 ? 0.0 : std::sqrt(baselineSquares);
  interlaceGradientDeviations = gradientCount < 1 ? 0.0 : std::sqrt(gradientSquares);
}

// The fit sees measured volumes only, as the 0 of a blank one would pull the curve down. Every
// volume needs a b-value at its own index, which UseQuadraticFit has checked.
template <typename TImage>
std::vector<double>
DWIQCInterlaceChecker<TImage>::quadraticFitResiduals(const std::vector<std::size_t>& measured) const
{
  vnl_vector<double> correlationVector(static_cast<unsigned int>(measured.size()));
  std::vector<double> measuredBValues;
  // Here r is the position within the fit and measured[r] the volume. With volume 1 blank,
  // position 1 holds volume 2; correlations and b-values have to keep this same order.
  for (unsigned int r = 0; r < measured.size(); ++r)
  {
    correlationVector[r] = ResultsContainer[measured[r]].Correlation;
    measuredBValues.push_back(this->bValues[measured[r]]);
  }
  const vnl_vector<double> coefficients =
      zentrel::dwiqcmeasures::QuadraticFitInB(measuredBValues).Coefficients(correlationVector);

  // The result is indexed by volume again, not by position in the fit, so that DoCheck can look up
  // residuals[i] directly.
  std::vector<double> normalizedMetric(ResultsContainer.size(), 0.0);
  for (std::size_t i : measured)
    normalizedMetric[i] = zentrel::dwiqcmeasures::QuadraticFitInB::Residual(
        ResultsContainer[i].Correlation, this->bValues[i], coefficients);
  return normalizedMetric;
}

// Unlike the plain statistics, these put baselines and gradient volumes together, since the fit
// has already taken out the dependence on the b-value. The members are added onto and must be zero
// at the start.
template <typename TImage>
void DWIQCInterlaceChecker<TImage>::collectFittedStatistics(
    const std::vector<double>& residuals, const std::vector<std::size_t>& measured)
{
  const auto& table = *this->m_GradientDirectionContainer;
  const double volumes = static_cast<double>(measured.size());
  int gradientCount = 0;
  for (std::size_t i : measured)
    gradientCount += this->IsZeroDirection(table.ElementAt(i)) ? 0 : 1;
  for (std::size_t i : measured)
    quardraticFittedMeans += residuals[i] / volumes;
  // With at most one gradient volume the deviation stays at the 0 that DoCheck set. Past this line
  // at least two volumes are measured, so the divisor volumes - 1 below is 1 or more.
  if (gradientCount <= 1)
    return;
  double squares = 0.0;
  // Divides by one less than the count, where the plain statistics divide by the count. Residuals
  // of 0.01, -0.02 and 0.01 have mean 0 and squares adding up to 0.0006; half of that is 0.0003,
  // which gives a deviation of about 0.017.
  for (std::size_t i : measured)
    squares += (residuals[i] - quardraticFittedMeans) * (residuals[i] - quardraticFittedMeans) /
               (volumes - 1.0);
  quardraticFittedDeviations = std::sqrt(squares);
}

// Blank is tested first, because a blank volume was not registered and its record would otherwise
// be read as that of a registration. The volume must lie within ResultsContainer.
template <typename TImage>
std::string DWIQCInterlaceChecker<TImage>::UnjudgedReason(std::size_t volume) const
{
  if (IsBlank(volume))
    return "blank volume";
  const InterlaceResults& r = ResultsContainer[volume];
  return zentrel::UnjudgedRegistration(r, r.Metric);
}

// One excess among the six values is enough, and a value equal to its limit passes. The angles are
// scaled versor components, so a rotation threshold of 0.5 lets a turn about a single axis through
// up to about 1 degree.
template <typename TImage>
bool DWIQCInterlaceChecker<TImage>::DropsForMotion(const InterlaceResults& result) const
{
  const double rotation = m_RotationThreshold;
  const double translation = m_TranslationThreshold;
  // Slices 2k and 2k + 1 both become slice k of their halves, which keep the DWI's spacing, so one
  // slice of the DWI spans only half a spacing there. Halves of a volume without motion thus
  // already lie half a spacing apart along z, and the limit is widened by that much: a threshold
  // of 2 with a spacing of 3 allows 3.5.
  const double zTranslation = translation + 0.5 * this->GetSliceSpacing();
  return std::fabs(result.AngleX) > rotation || std::fabs(result.AngleY) > rotation ||
         std::fabs(result.AngleZ) > rotation || std::fabs(result.TranslationX) > translation ||
         std::fabs(result.TranslationY) > translation ||
         std::fabs(result.TranslationZ) > zTranslation;
}

template <typename TImage> void DWIQCInterlaceChecker<TImage>::DoCheck()
{
  std::cout << "Interlace checking ...";
  // The collecting methods add onto the means and leave a deviation alone when they have too few
  // volumes, so values from an earlier check must not remain.
  interlaceBaselineMeans = interlaceBaselineDeviations = 0.0;
  interlaceGradientMeans = interlaceGradientDeviations = 0.0;
  quardraticFittedMeans = quardraticFittedDeviations = 0.0;

  // The statistics take every measured volume, also those a rule drops below.
  const std::vector<std::size_t> measured = MeasuredVolumes();
  const bool fitted = UseQuadraticFit();
  std::vector<double> residuals;
  // Only one set of statistics is filled and the other stays 0, so the outlier test below has to
  // branch on the same flag.
  if (fitted)
  {
    residuals = quadraticFitResiduals(measured);
    collectFittedStatistics(residuals, measured);
  }
  else
    collectPlainStatistics(measured);

  const auto& table = *this->m_GradientDirectionContainer;
  for (std::size_t i = 0; i < ResultsContainer.size(); ++i)
  {
    const std::string unjudged = UnjudgedReason(i);
    // An unjudged volume skips all further rules: after a failed registration its motion is 0 and
    // would pass as no motion at all.
    if (!unjudged.empty())
    {
      this->ExcludeWithReason(i, unjudged);
      continue;
    }
    const InterlaceResults& result = ResultsContainer[i];
    const bool baseline = this->IsZeroDirection(table.ElementAt(i));
    // The factor and the fixed threshold depend on the kind of volume also when the fit is used,
    // although mean and deviation are then common to both kinds.
    const double k = baseline ? m_CorrelationStedvTimesBaseline : m_CorrelationStdevTimesGradient;
    const double threshold =
        baseline ? m_CorrelationThresholdBaseline : m_CorrelationThresholdGradient;

    // Only values below the mean count; an unusually high correlation is no outlier. With a mean
    // residual of 0, a deviation of 0.01 and a factor of 3.5, a gradient volume goes when its
    // residual is below -0.035. Without the fit the correlation itself is compared in the same
    // way.
    bool outlier = false;
    if (fitted)
      outlier = quardraticFittedMeans - k * quardraticFittedDeviations > residuals[i];
    else if (baseline)
      outlier = interlaceBaselineMeans - k * interlaceBaselineDeviations > result.Correlation;
    else
      outlier = interlaceGradientMeans - k * interlaceGradientDeviations > result.Correlation;

    // The fixed threshold is held against the correlation itself, also when the outlier rule works
    // on residuals. Flags are only cleared here, so they must be true beforehand for the volumes
    // that are to stay.
    if (DropsForMotion(result) || threshold > result.Correlation || outlier)
      this->qcResults[i] = false;
  }
  std::cout << " DONE" << std::endl;
}

// ---------------------------------------------------------------------------
// Report

template <typename TImage>
void DWIQCInterlaceChecker<TImage>::writeParameters(std::ostream& report, const char* prefix,
                                                    const char* separator) const
{
  // Prefix and separator make one method serve both formats: the readable reports get lines such
  // as "  RotationThreshold: 0.5", the machine-readable one "Interlacewise_checking
  // RotationThreshold 0.5".
  report << prefix << "CorrelationThresholdBaseline" << separator << m_CorrelationThresholdBaseline
         << std::endl;
  report << prefix << "CorrelationThresholdGradient" << separator << m_CorrelationThresholdGradient
         << std::endl;
  report << prefix << "CorrelationStedvTimesBaseline" << separator
         << m_CorrelationStedvTimesBaseline << std::endl;
  report << prefix << "CorrelationStdevTimesGradient" << separator
         << m_CorrelationStdevTimesGradient << std::endl;
  report << prefix << "TranslationThreshold" << separator << m_TranslationThreshold << std::endl;
  report << prefix << "RotationThreshold" << separator << m_RotationThreshold << std::endl;
}

// With droppedOnly the rows are picked by keep flag, so DoCheck must have run; the heading is
// printed even when no row follows. The labels and the values in the loop below must keep the same
// order. Blank volumes show zeros throughout, failed registrations zeros except for their
// correlation.
template <typename TImage>
void DWIQCInterlaceChecker<TImage>::writeMotionTable(std::ostream& report, const char* prefix,
                                                     const char* indexLabel, bool droppedOnly) const
{
  report << prefix << "\t" << zentrel::dwiqcreport::rightAligned(indexLabel, 10);
  for (const char* label : {"AngleX\t", "AngleY\t", "AngleZ\t", "TranslationX\t", "TranslationY\t",
                            "TranslationZ\t", "Metric(MI)\t", "Correlation"})
    report << zentrel::dwiqcreport::rightAligned(label, 10);
  report << std::endl;

  for (std::size_t i = 0; i < ResultsContainer.size(); ++i)
  {
    if (droppedOnly && this->qcResults[i])
      continue;
    const InterlaceResults& r = ResultsContainer[i];
    // The width applies to the volume number alone, since a stream drops it after one output; the
    // values are formatted by fixedValue.
    report << prefix << "\t" << std::setw(10) << this->ReportVolumeNumber(i);
    for (double value : {r.AngleX, r.AngleY, r.AngleZ, r.TranslationX, r.TranslationY,
                         r.TranslationZ, r.Metric, r.Correlation})
      report << "\t" << zentrel::dwiqcreport::fixedValue(value);
    report << std::endl;
  }
}

template <typename TImage>
void DWIQCInterlaceChecker<TImage>::writeMachineReadableLeftStatistics(std::ostream& report) const
{
  typename Superclass::MachineLeftSectionLayout left;
  left.countsPrefix = "Post_interlacewise\t";
  left.tablePrefix = "Post_interlacewise";
  // Set outright, without counting rows as the gradient-wise check does: the full motion table
  // printed before this section has a row for each volume.
  left.volumeHeading = Superclass::MachineLeftSectionLayout::Heading::RightAligned;
  left.histogramHeading = left.volumeHeading;
  left.histogramInBrackets = true;
  this->WriteMachineReadableLeftInformation(report, left);
}

// Opens the short and the full report alike, so a change here shows in both.
template <typename TImage>
void DWIQCInterlaceChecker<TImage>::writeReadableHeading(std::ostream& report) const
{
  report << std::endl;
  report << "================================" << std::endl;
  report << "     Interlace-wise checking    " << std::endl;
  report << "================================" << std::endl;
  report << "Parameters:" << std::endl;
  writeParameters(report, "  ", ": ");
  report << std::endl;
  report << "======" << std::endl;
}

// Prints dropped volumes only; the reasons follow the table because its rows don't tell an
// unjudged volume from one that broke a rule.
template <typename TImage>
void DWIQCInterlaceChecker<TImage>::WriteShortReport(std::ostream& report)
{
  writeReadableHeading(report);
  report << "Interlace-wise Check Artifacts:" << std::endl;
  writeMotionTable(report, "", "Gradient#:\t", true);
  this->WriteExclusionReasons(report);
}

// The motion table is printed twice, first with all volumes and then with the dropped ones, so a
// dropped volume appears in both with the same values.
template <typename TImage> void DWIQCInterlaceChecker<TImage>::WriteFullReport(std::ostream& report)
{
  writeReadableHeading(report);
  report << "Interlace-wise motions and correlations: " << std::endl;
  report << std::endl;
  writeMotionTable(report, "", "Gradient#:\t", false);
  this->collectLeftDiffusionStatistics();
  report << std::endl;
  report << "======" << std::endl;
  report << "Interlace-wise Check Artifacts:" << std::endl;
  writeMotionTable(report, "", "Gradient#:\t", true);
  this->WriteExclusionReasons(report);
  report << std::endl;
  report << "======" << std::endl;
  this->WriteLeftGradientInformation(report);
}

// Follows the order of the full report, but each table row starts with its table's name, which
// tells the complete table from the one of dropped volumes.
template <typename TImage>
void DWIQCInterlaceChecker<TImage>::WriteMachineReadableReport(std::ostream& report)
{
  report << std::endl;
  writeParameters(report, "Interlacewise_checking  ", " ");
  report << std::endl;
  writeMotionTable(report, "Interlacewise_motions_corr", "GradientNum\t", false);
  this->collectLeftDiffusionStatistics();
  report << std::endl;
  writeMotionTable(report, "Interlacewise_artifacts", "GradientNum\t", true);
  this->WriteExclusionReasons(report, "Interlacewise_reason");
  report << std::endl;
  writeMachineReadableLeftStatistics(report);
}
} // namespace itk
