#pragma once

#include "DWIRigidRegistration.h"
#include "itkDWIQCFilterBase.h"

#include <ostream>
#include <string>
#include <vector>

namespace itk
{
/** \class DWIQCInterlaceChecker
 * Drops the volumes of a DWI whose odd and even slices disagree: the even
 * half-volume is registered rigidly onto the odd one, and a volume goes when
 * the motion between the halves is too large or their correlation is too
 * low, either below a fixed threshold or far below the correlations of the
 * other volumes of its kind (baselines and gradient volumes apart, or around
 * a quadratic fit over the b-values when there are several shells).
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT DWIQCInterlaceChecker : public DWIQCFilterBase<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DWIQCInterlaceChecker);

  using Self = DWIQCInterlaceChecker;
  using Superclass = DWIQCFilterBase<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(DWIQCInterlaceChecker, DWIQCFilterBase);

  using GradientDirectionType = typename Superclass::GradientDirectionType;
  // A half-volume: the odd or the even slices of one volume.
  using HalfVolumeType = zentrel::DwiVolume;

  // What the check measured for one volume.
  struct InterlaceResults
  {
    bool bRegister = false; // false: the registration failed and the motion fields stay 0
    double AngleX = 0.0;    // versor components times 45 / (pi/4), see RegisterRigidly
    double AngleY = 0.0;
    double AngleZ = 0.0;
    double TranslationX = 0.0;
    double TranslationY = 0.0;
    double TranslationZ = 0.0;
    double Metric = 0.0; // mutual information of the registered halves
    double Correlation =
        0.0; // uncentred normalised correlation of the halves; 0 for a blank volume
    std::string RegistrationFailure; // why the registration failed, when it did
  };

  itkGetConstMacro(CorrelationThresholdBaseline, float);
  itkSetMacro(CorrelationThresholdBaseline, float);
  itkGetConstMacro(CorrelationThresholdGradient, float);
  itkSetMacro(CorrelationThresholdGradient, float);
  itkGetConstMacro(TranslationThreshold, float);
  itkSetMacro(TranslationThreshold, float);
  itkGetConstMacro(RotationThreshold, float);
  itkSetMacro(RotationThreshold, float);
  itkGetConstMacro(CorrelationStedvTimesBaseline, float);
  itkSetMacro(CorrelationStedvTimesBaseline, float);
  itkGetConstMacro(CorrelationStdevTimesGradient, float);
  itkSetMacro(CorrelationStdevTimesGradient, float);

  // One record per volume, in component order.
  std::vector<InterlaceResults> GetResultsContainer() const { return ResultsContainer; }

protected:
  DWIQCInterlaceChecker();
  ~DWIQCInterlaceChecker() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  void GenerateOutputInformation() override;

  // Fills ResultsContainer with one record per volume, in component order.
  void calculateCorrelationsAndMotions();
  // Registers even onto odd; a failed registration leaves the motion fields
  // as they are, bRegister false and the failure's description.
  void rigidRegistration(const HalfVolumeType* odd, const HalfVolumeType* even,
                         unsigned int BinsNumber, double SamplesPercent,
                         InterlaceResults& regResult);
  static double computeCorrelation(const HalfVolumeType* odd, const HalfVolumeType* even);
  // Clears the keep flag of every volume that a rule drops.
  void DoCheck();
  void WriteShortReport(std::ostream& report) override;
  void WriteFullReport(std::ostream& report) override;
  void WriteMachineReadableReport(std::ostream& report) override;

  double interlaceBaselineMeans = 0.0;
  double interlaceBaselineDeviations = 0.0;
  double interlaceGradientMeans = 0.0;
  double interlaceGradientDeviations = 0.0;
  double quardraticFittedMeans = 0.0;
  double quardraticFittedDeviations = 0.0;

  float m_CorrelationThresholdBaseline = 0.95f;
  float m_CorrelationThresholdGradient = 0.95f;
  float m_CorrelationStedvTimesBaseline = 3.0f;
  float m_CorrelationStdevTimesGradient = 3.5f;
  float m_TranslationThreshold = 2.0f;
  float m_RotationThreshold = 0.5f;

  std::vector<InterlaceResults> ResultsContainer;

private:
  static typename HalfVolumeType::Pointer makeHalf(const TImage* dwi);
  static void splitIntoHalves(const TImage* dwi, unsigned int component, HalfVolumeType* oddHalf,
                              HalfVolumeType* evenHalf);
  bool UseQuadraticFit() const;
  // The volumes whose correlation was measured: all but the blank ones,
  // which have no halves to compare and take no part in the statistics.
  std::vector<std::size_t> MeasuredVolumes() const;
  bool IsBlank(std::size_t volume) const;
  // The correlation of each volume minus the quadratic fit over the b-values
  // of the measured volumes (0 for the others).
  std::vector<double> quadraticFitResiduals(const std::vector<std::size_t>& measured) const;
  void collectPlainStatistics(const std::vector<std::size_t>& measured);
  void collectFittedStatistics(const std::vector<double>& residuals,
                               const std::vector<std::size_t>& measured);
  bool DropsForMotion(const InterlaceResults& result) const;
  // Why the volume cannot be judged; empty when it can.
  std::string UnjudgedReason(std::size_t volume) const;

  std::vector<bool> m_BlankVolumes;

  void writeParameters(std::ostream& report, const char* prefix, const char* separator) const;
  void writeMotionTable(std::ostream& report, const char* prefix, const char* indexLabel,
                        bool droppedOnly) const;
  void writeReadableHeading(std::ostream& report) const;
  void writeMachineReadableLeftStatistics(std::ostream& report) const;
};

extern template class DWIQCInterlaceChecker<DwiImage>;
} // namespace itk
