#pragma once

#include "DWIRigidRegistration.h"
#include "itkDWIQCFilterBase.h"

#include <itkImage.h>

#include <atomic>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace zentrel
{
class GradientRegistrationsAhead;
}

namespace itk
{
/** \class DWIQCGradientChecker
 * Finds the volumes of a DWI that moved against a reference volume (the
 * first baseline, else volume 0): every other volume is registered rigidly
 * onto it by Mattes mutual information, and a volume whose rotation value or
 * translation exceeds its threshold in absolute value is dropped.
 *
 * The reference is never a blank volume: a blank first baseline gives way to
 * the next baseline that is not blank (without baselines, a blank volume 0 to
 * the next volume that is not blank), and the report says which. A volume
 * that cannot be judged fails the check and the report says why: a blank
 * one, one whose registration failed, and every volume when no usable
 * reference exists.
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT DWIQCGradientChecker : public DWIQCFilterBase<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DWIQCGradientChecker);

  using Self = DWIQCGradientChecker;
  using Superclass = DWIQCFilterBase<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(DWIQCGradientChecker, DWIQCFilterBase);

  using VolumeType = Image<typename TImage::InternalPixelType, TImage::ImageDimension>;
  using VolumePointer = typename VolumeType::Pointer;

  // Motion of one volume against the reference. The angles are the final
  // versor components times 45 / (pi/4), not rotation angles.
  struct GradientResult
  {
    double AngleX = 0.0;
    double AngleY = 0.0;
    double AngleZ = 0.0;
    double TranslationX = 0.0;
    double TranslationY = 0.0;
    double TranslationZ = 0.0;
    double MutualInformation = 0.0;
    bool bRegister = false;          // true for a registered volume and the reference
    std::string RegistrationFailure; // why the registration failed, when it did
  };

  itkSetMacro(TranslationThreshold, float);
  itkGetConstMacro(TranslationThreshold, float);
  itkSetMacro(RotationThreshold, float);
  itkGetConstMacro(RotationThreshold, float);
  itkSetMacro(ExcludeGradientsWithLargeMotionArtifacts, bool);
  itkGetConstMacro(ExcludeGradientsWithLargeMotionArtifacts, bool);
  itkBooleanMacro(ExcludeGradientsWithLargeMotionArtifacts);

  std::vector<GradientResult> GetResultsContainer() const { return ResultsContainer; }

  // Registrations of the input's volumes run ahead of the check (borrowed;
  // null: none). The check takes those made onto its own reference, with
  // their console text, in place of its own, and abandons them otherwise.
  void SetRegistrationsAhead(zentrel::GradientRegistrationsAhead* ahead)
  {
    m_RegistrationsAhead = ahead;
  }
  // Of the last check's registrations, those it took from the registrations
  // ahead and those it made itself.
  unsigned int GetRegistrationsTakenAhead() const { return m_RegistrationsTakenAhead; }
  unsigned int GetRegistrationsMadeByCheck() const { return m_RegistrationsMadeByCheck; }

protected:
  DWIQCGradientChecker() = default;
  ~DWIQCGradientChecker() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  void GenerateOutputInformation() override;
  bool OutputKeepsAllVolumes() const override
  {
    return !m_ExcludeGradientsWithLargeMotionArtifacts;
  }

  // Chooses the reference and registers every other volume onto it.
  void calculate();
  // Virtual so that tests can stand in for the slow registration. Called
  // for several volumes at once unless RegistrationWorkers is 1.
  virtual void rigidRegistration(const VolumePointer& fixed, const VolumePointer& moving,
                                 unsigned int BinsNumber, double SamplesPercent,
                                 GradientResult& regResult);
  void DoCheck();
  static void CopyRegistration(const zentrel::RigidRegistrationResult& registration,
                               GradientResult& regResult);

  unsigned int m_ReferenceIndex = 0;
  float m_TranslationThreshold = 2.0f;
  float m_RotationThreshold = 0.5f;
  std::vector<GradientResult> ResultsContainer;
  bool m_ExcludeGradientsWithLargeMotionArtifacts = true;

private:
  // The first baseline that is not blank (without baselines, the first volume
  // that is not blank); false when there is none.
  bool ChooseReference(const std::vector<bool>& blank);
  bool IsTooLarge(const GradientResult& result) const;
  // Why the volume cannot be judged; empty when it can.
  std::string UnjudgedReason(std::size_t volume) const;
  void WriteReference(std::ostream& report, bool machineReadable) const;

  // The registrations ahead that the check takes; null when there are none
  // it can use.
  zentrel::GradientRegistrationsAhead* TakeRegistrationsAhead();

  std::vector<bool> m_BlankVolumes;
  bool m_HasUsableReference = true;
  zentrel::GradientRegistrationsAhead* m_RegistrationsAhead = nullptr;
  std::atomic<unsigned int> m_RegistrationsTakenAhead{0};
  std::atomic<unsigned int> m_RegistrationsMadeByCheck{0};
  std::string m_ReferenceNote; // why the reference is not the usual one

  void WriteParameters(std::ostream& report) const;
  std::size_t WriteRegistrationRows(std::ostream& report, const char* prefix) const;
  std::size_t WriteArtefactRows(std::ostream& report, const char* prefix) const;
  void WriteShortReport(std::ostream& report) override;
  void WriteFullReport(std::ostream& report) override;
  void WriteMachineReadableReport(std::ostream& report) override;
};

extern template class DWIQCGradientChecker<DwiImage>;
} // namespace itk
