/*
 * Judges the motion of a DWI's volumes by registering each one rigidly onto a single reference
 * volume and comparing the result with two thresholds. GenerateOutputInformation drives it:
 * calculate picks the reference and fills ResultsContainer with one record per volume, DoCheck
 * turns the records into keep flags in qcResults, and the report writers print from both. The
 * registrations run as tasks side by side, each writing its own record, so the container gets its
 * full size before they start. The blank flags, the choice of reference and its note are settled
 * before the tasks as well, and DoCheck and the reports read them afterwards.
 */
#pragma once

#include "itkDWIQCGradientChecker.h"

#include "DWIQCReportFormat.h"
#include "DWIRigidRegistration.h"
#include "DWIVolumeCopy.h"
#include "GradientReference.h"
#include "GradientRegistrationsAhead.h"
#include "VolumeTaskPool.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>

namespace zentrel::gradientwise
{
// Pads a cell on the left to ten characters in a stream of its own, so that flags set on the
// report, such as left alignment, don't reach it. AngleX with its tab has seven characters and
// gets three blanks; TranslationX with its tab has thirteen and passes whole, since a width
// doesn't cut text.
inline std::string headingCell(const char* cell)
{
  std::ostringstream text;
  text << std::setw(10) << cell;
  return text.str();
}

// The names stand in the order in which writeMotion prints its values; a change to one list has to
// be made in the other, or the columns no longer match.
inline void writeMotionHeading(std::ostream& report, const char* prefix, const char* firstCell)
{
  report << prefix << headingCell(firstCell);
  for (const char* cell : {"AngleX\t", "AngleY\t", "AngleZ\t", "TranslationX\t", "TranslationY\t",
                           "TranslationZ\t", "Metric(MI)"})
    report << headingCell(cell);
  report << std::endl;
}

// Ends a row that the caller has begun: each value brings its own tab in front, so the caller
// writes the first cell without a tab after it.
template <typename TResult> void writeMotion(std::ostream& report, const TResult& result)
{
  for (double value : {result.AngleX, result.AngleY, result.AngleZ, result.TranslationX,
                       result.TranslationY, result.TranslationZ, result.MutualInformation})
    report << "\t" << zentrel::dwiqcreport::fixedValue(value);
  report << std::endl;
}
} // namespace zentrel::gradientwise

namespace itk
{
// The steps build on each other: calculate measures, DoCheck clears keep flags from what was
// measured, and the report comes last because its artefact rows are picked by those flags. Without
// an input or an output nothing is measured or reported.
template <typename TImage> void DWIQCGradientChecker<TImage>::GenerateOutputInformation()
{
  Superclass::GenerateOutputInformation();
  if (!this->GetInput() || !this->GetOutput())
    return;

  // A second check after a parameter change starts from scratch.
  ResultsContainer.clear();

  this->PrepareGradientBookkeeping();
  calculate();
  DoCheck();
  this->collectLeftDiffusionStatistics();
  this->writeReport();
  this->FinishOutputInformation();
}

// Turns the gradient table into baseline flags and lets GradientReference pick. m_ReferenceIndex
// is set also when false comes back, so it counts as a reference only while m_HasUsableReference
// is true. The blank flags need an entry for each volume of the table.
template <typename TImage>
bool DWIQCGradientChecker<TImage>::ChooseReference(const std::vector<bool>& blank)
{
  const auto& table = *this->m_GradientDirectionContainer;
  std::vector<bool> baseline(table.Size());
  for (unsigned int i = 0; i < table.Size(); ++i)
    baseline[i] = Superclass::IsZeroDirection(table.ElementAt(i));
  const zentrel::GradientReference choice = zentrel::GradientReference::Choose(
      baseline, [&blank](unsigned int i) { return blank[i]; }, true);
  m_ReferenceIndex = choice.index;
  m_ReferenceNote.clear();
  const bool baselines = choice.amongBaselines;
  if (choice.outcome == zentrel::GradientReference::Outcome::None)
  {
    m_ReferenceNote = baselines ? "every baseline is blank" : "every volume is blank";
    return false;
  }
  // A note is left only when the pick is not the first candidate. With baselines at volumes 0 and
  // 4 and volume 0 blank, first is 0 and index is 4, so the report explains the choice; with a
  // usable volume 0 the note stays empty and WriteReference prints nothing.
  if (choice.index != choice.first)
    m_ReferenceNote =
        baselines ? "the first baseline that is not blank" : "the first volume that is not blank";
  return true;
}

// Has to run after ChooseReference, since both the usable flag and the index decide whether the
// registrations fit. The pointer is cleared at once, so one set of registrations serves one check:
// a later check registers for itself unless SetRegistrationsAhead is called again.
template <typename TImage>
zentrel::GradientRegistrationsAhead* DWIQCGradientChecker<TImage>::TakeRegistrationsAhead()
{
  zentrel::GradientRegistrationsAhead* ahead = m_RegistrationsAhead;
  m_RegistrationsAhead = nullptr;
  if (!ahead)
    return nullptr;
  if (m_HasUsableReference && ahead->Serves(this->GetInput(), m_ReferenceIndex))
  {
    // Registered and PassOn may be asked only once the started registrations have ended, so the
    // wait comes before the tasks of calculate.
    ahead->Wait();
    return ahead;
  }
  // Motion measured against another reference can't be compared with the rest. Abandoning also
  // waits for what is still running, so nothing is left working beside the check's own
  // registrations.
  ahead->Abandon();
  return nullptr;
}

// Leaves a record for every volume: the default one, with zeros and bRegister false, remains for
// blank volumes, and for all volumes when there is no usable reference. DoCheck and the report
// tables go by the size of this container.
template <typename TImage> void DWIQCGradientChecker<TImage>::calculate()
{
  std::cout << "Gradient calculating " << std::endl;
  const TImage* input = this->GetInput();
  const unsigned int volumes = input->GetVectorLength();
  ResultsContainer.assign(volumes, GradientResult{});
  m_RegistrationsTakenAhead = 0;
  m_RegistrationsMadeByCheck = 0;
  m_BlankVolumes = zentrel::dwivolumes::BlankComponents(input);
  m_HasUsableReference = ChooseReference(m_BlankVolumes);
  // Asked for ahead of the early return below, so that the registrations ahead are given up also
  // when no reference exists.
  const zentrel::GradientRegistrationsAhead* ahead = TakeRegistrationsAhead();
  if (!m_HasUsableReference)
  {
    std::cout << "No usable reference (" << m_ReferenceNote << "): no volume can be judged."
              << std::endl;
    std::cout << " DONE" << std::endl;
    return;
  }
  // This copy is shared by the tasks, so a registration must not change it; each moving volume is
  // copied inside its own task.
  const VolumePointer reference = zentrel::dwivolumes::CopyComponent(input, m_ReferenceIndex);

  // Each volume is registered against the reference alone: they run side by side.
  zentrel::volumetasks::RunInVolumeOrder(
      volumes, this->GetRegistrationWorkers(),
      [&](std::size_t j, std::ostream& out, std::ostream& err)
      {
        if (j == m_ReferenceIndex)
        {
          // The reference is not registered onto itself: its motion is zero, and the metric of 1
          // is set here, not measured.
          ResultsContainer[j] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, true, {}};
          return;
        }
        const int number = this->ReportVolumeNumber(j);
        // The record keeps its defaults; DoCheck later finds the reason in m_BlankVolumes, not in
        // the record.
        if (m_BlankVolumes[j])
        {
          out << "Gradient " << number << " is blank: not registered" << std::endl;
          return;
        }
        const auto volume = static_cast<unsigned int>(j);
        // The heading line is written here and the held-back text follows it, so the console shows
        // the same order as for a registration that the check makes itself.
        if (ahead && ahead->Registered(volume))
        {
          out << "Register Gradient " << number << " to Baseline or first Image ..." << std::endl;
          CopyRegistration(ahead->PassOn(volume, out, err), ResultsContainer[j]);
          ++m_RegistrationsTakenAhead;
          return;
        }
        const VolumePointer moving = zentrel::dwivolumes::CopyComponent(input, volume);
        out << "Register Gradient " << number << " to Baseline or first Image ..." << std::endl;
        rigidRegistration(reference, moving, zentrel::gradientwise::kBinsNumber,
                          zentrel::gradientwise::kSamplesPercent, ResultsContainer[j]);
        // Tasks on several threads add to this counter and to m_RegistrationsTakenAhead, hence the
        // atomics. Blank volumes and the reference count in neither: of 10 volumes with one blank
        // and 4 taken ahead, 4 are made here.
        ++m_RegistrationsMadeByCheck;
      });
  std::cout << " DONE" << std::endl;
}

// Here fixed is the reference and moving the volume to judge. regResult belongs to the calling
// task alone, which lets several calls run at once.
template <typename TImage>
void DWIQCGradientChecker<TImage>::rigidRegistration(const VolumePointer& fixed,
                                                     const VolumePointer& moving,
                                                     unsigned int BinsNumber, double SamplesPercent,
                                                     GradientResult& regResult)
{
  CopyRegistration(
      zentrel::RegisterRigidly(fixed.GetPointer(), moving.GetPointer(), BinsNumber, SamplesPercent),
      regResult);
}

// Registrations made ahead and those made by the check both fill their records here, so a volume
// is judged alike whichever route it took.
template <typename TImage>
void DWIQCGradientChecker<TImage>::CopyRegistration(
    const zentrel::RigidRegistrationResult& registration, GradientResult& regResult)
{
  // A failed registration comes back with zero motion and metric.
  regResult = GradientResult{};
  CopyMotion(registration.motion, regResult);
  regResult.MutualInformation = registration.metric;
  regResult.bRegister = registration.registered;
  regResult.RegistrationFailure = registration.failure;
}

// One excess among the six values is enough, and a value equal to its threshold passes. At a
// rotation threshold of 0.5, a turn about a single axis passes up to about 1 degree: the versor
// component is the sine of half the angle, and sin(0.5 degrees) times 57.3 is 0.5.
template <typename TImage>
bool DWIQCGradientChecker<TImage>::IsTooLarge(const GradientResult& result) const
{
  // Written as "greater than" so that a NaN never drops a volume.
  const auto exceeds = [](double value, float threshold)
  { return std::fabs(value) > static_cast<double>(threshold); };
  return exceeds(result.AngleX, m_RotationThreshold) ||
         exceeds(result.AngleY, m_RotationThreshold) ||
         exceeds(result.AngleZ, m_RotationThreshold) ||
         exceeds(result.TranslationX, m_TranslationThreshold) ||
         exceeds(result.TranslationY, m_TranslationThreshold) ||
         exceeds(result.TranslationZ, m_TranslationThreshold);
}

// The first reason found wins. When every baseline is blank, the blank volumes are reported as
// such and the others as lacking a reference. The volume must lie within ResultsContainer, which
// is not checked here.
template <typename TImage>
std::string DWIQCGradientChecker<TImage>::UnjudgedReason(std::size_t volume) const
{
  if (volume < m_BlankVolumes.size() && m_BlankVolumes[volume])
    return "blank volume";
  if (!m_HasUsableReference)
    return "no usable reference";
  const GradientResult& r = ResultsContainer[volume];
  return zentrel::UnjudgedRegistration(r, r.MutualInformation);
}

// Flags are cleared here but not set, so they must be true beforehand for the volumes that are to
// stay. The test for an unjudged volume comes first, because the zeros in its record would pass
// the thresholds.
template <typename TImage> void DWIQCGradientChecker<TImage>::DoCheck()
{
  std::cout << "Gradient checking ...";
  for (std::size_t i = 0; i < ResultsContainer.size(); ++i)
  {
    const std::string unjudged = UnjudgedReason(i);
    if (!unjudged.empty())
      this->ExcludeWithReason(i, unjudged);
    else if (IsTooLarge(ResultsContainer[i]))
      this->qcResults[i] = false;
  }
  std::cout << " DONE" << std::endl;
}

template <typename TImage>
void DWIQCGradientChecker<TImage>::WriteReference(std::ostream& report, bool machineReadable) const
{
  if (m_ReferenceNote.empty())
    return;
  // The machine-readable line shows -1 for a missing reference; m_ReferenceIndex still holds some
  // index then, which must not be taken for one.
  const int number = m_HasUsableReference ? this->ReportVolumeNumber(m_ReferenceIndex) : -1;
  const std::string note =
      m_HasUsableReference ? m_ReferenceNote : "no usable reference: " + m_ReferenceNote;
  if (machineReadable)
    report << "Gradientwise_reference\t" << std::setw(10) << number << "\t" << note << std::endl;
  else if (m_HasUsableReference)
    report << "  Reference: gradient " << number << ", " << note << std::endl;
  else
    report << "  Reference: none, " << note << std::endl;
}

template <typename TImage>
void DWIQCGradientChecker<TImage>::WriteParameters(std::ostream& report) const
{
  report << std::endl;
  report << "================================" << std::endl;
  report << "    Gradient-wise checking      " << std::endl;
  report << "================================" << std::endl;
  report << std::endl;
  report << "Parameters:" << std::endl;
  report << "  TranslationThreshold: " << m_TranslationThreshold << std::endl;
  report << "  RotationThreshold: " << m_RotationThreshold << std::endl;
  report << std::endl;
}

// Blank volumes and failed registrations get a row too, with zeros for their motion. The returned
// count decides how the callers lay out later headings: 8 volumes give 7 rows, as the reference is
// skipped.
template <typename TImage>
std::size_t DWIQCGradientChecker<TImage>::WriteRegistrationRows(std::ostream& report,
                                                                const char* prefix) const
{
  std::size_t rows = 0;
  for (unsigned int i = 0; i < ResultsContainer.size(); ++i)
  {
    if (i == m_ReferenceIndex)
      continue;
    report << prefix << "Register " << this->ReportVolumeNumber(i) << "-"
           << this->ReportVolumeNumber(m_ReferenceIndex);
    zentrel::gradientwise::writeMotion(report, ResultsContainer[i]);
    ++rows;
  }
  return rows;
}

// Goes by the keep flags, so it has to follow DoCheck. A row of zeros belongs to a volume that was
// dropped as unjudged; the reason is printed by WriteExclusionReasons, not here.
template <typename TImage>
std::size_t DWIQCGradientChecker<TImage>::WriteArtefactRows(std::ostream& report,
                                                            const char* prefix) const
{
  std::size_t rows = 0;
  for (unsigned int i = 0; i < ResultsContainer.size(); ++i)
  {
    if (this->qcResults[i])
      continue;
    report << prefix << std::setw(10) << this->ReportVolumeNumber(i);
    zentrel::gradientwise::writeMotion(report, ResultsContainer[i]);
    ++rows;
  }
  return rows;
}

// The row count is ignored here, because no section whose layout depends on it follows.
template <typename TImage> void DWIQCGradientChecker<TImage>::WriteShortReport(std::ostream& report)
{
  WriteParameters(report);
  report << "Inter-gradient check Artifacts::" << std::endl;
  zentrel::gradientwise::writeMotionHeading(report, "\t", "Gradient#:\t");
  std::cout << "DWIGradientResultsContainer" << ResultsContainer.size() << std::endl;
  WriteArtefactRows(report, "\t");
  WriteReference(report, false);
  this->WriteExclusionReasons(report);
}

template <typename TImage> void DWIQCGradientChecker<TImage>::WriteFullReport(std::ostream& report)
{
  WriteParameters(report);
  report << "======" << std::endl;
  report << "Gradient-wise motion check with MI-based 3D rigid registration: " << std::endl;
  zentrel::gradientwise::writeMotionHeading(report, "\t", "Register#:\t");
  std::size_t numberRows = WriteRegistrationRows(report, "\t");
  report << std::endl;
  report << "Inter-gradient check Artifacts::" << std::endl;
  zentrel::gradientwise::writeMotionHeading(report, "\t", "Gradient#:\t");
  // Both tables count towards the layout of the last section. A DWI whose only volume is the
  // reference and is kept adds no row in either, so the count stays 0.
  numberRows += WriteArtefactRows(report, "\t");
  WriteReference(report, false);
  this->WriteExclusionReasons(report);
  report << std::endl;

  report << "======" << std::endl;
  // The volume rows close their bracket with a blank, and the "Included"
  // heading stands after its blanks only once rows of numbers came before.
  this->WriteLeftGradientInformation(report, {" ] ", numberRows > 0});
}

// The rows of each table repeat the prefix of its heading, so a line can be assigned to its table
// without the lines around it.
template <typename TImage>
void DWIQCGradientChecker<TImage>::WriteMachineReadableReport(std::ostream& report)
{
  report << std::endl;
  report << "Gradientwise_checking  TranslationThreshold " << m_TranslationThreshold << std::endl;
  report << "Gradientwise_checking  RotationThreshold " << m_RotationThreshold << std::endl;
  report << std::endl;
  zentrel::gradientwise::writeMotionHeading(report, "Gradientwise_motion_check\t",
                                            "RegisterGradientNum\t");
  std::size_t numberRows = WriteRegistrationRows(report, "Gradientwise_motion_check\t");
  report << std::endl;
  zentrel::gradientwise::writeMotionHeading(report, "Gradientwise_check_artifacts\t",
                                            "GradientNum\t");
  numberRows += WriteArtefactRows(report, "Gradientwise_check_artifacts\t");
  WriteReference(report, true);
  this->WriteExclusionReasons(report, "Gradientwise_reason");
  report << std::endl;

  // A heading stands right-aligned once rows of numbers came before it.
  using Heading = typename Superclass::MachineLeftSectionLayout::Heading;
  const auto after = [](std::size_t rows)
  { return rows > 0 ? Heading::RightAligned : Heading::LeftAligned; };
  typename Superclass::MachineLeftSectionLayout left;
  left.countsPrefix = "Post_gradientwise\t";
  left.tablePrefix = "Post_gradientwise";
  left.volumeNumberCell = "\tGradientNum ";
  left.histogramNumberCell = "\tGradientNum ";
  left.volumeHeading = after(numberRows);
  // The histogram heading also counts one row per entry of the gradient table. With a single kept
  // volume numberRows is 0, so the volume heading is left-aligned, while 0 + 1 makes the histogram
  // heading right-aligned.
  left.histogramHeading = after(numberRows + this->m_GradientDirectionContainer->Size());
  this->WriteMachineReadableLeftInformation(report, left);
}

template <typename TImage>
void DWIQCGradientChecker<TImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "DWI QC gradient-wise check filter: " << std::endl;
}
} // namespace itk
