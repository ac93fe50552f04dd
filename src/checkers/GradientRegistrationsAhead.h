#pragma once

#include "DWIRigidRegistration.h"
#include "VolumeTaskQueue.h"
#include "itkDWIQCFilterBase.h"

#include <atomic>
#include <optional>
#include <ostream>
#include <vector>

namespace zentrel
{
/** The gradient-wise check's registrations, started while the correction is
 * still at work. The correction hands over each volume as soon as it is
 * corrected; once the volumes so far settle the check's reference (the first
 * baseline that is not blank), every corrected volume is registered onto it
 * as the check would, on the cores that the correction leaves idle, and the
 * console text of each registration is held back for the check to pass on
 * in its place. The check takes these registrations only when its input is
 * the corrected DWI and its own choice of reference is the same; otherwise,
 * and for every volume not registered here, it registers as usual.
 *
 * All calls come from the thread that runs the correction and the check.
 */
class GradientRegistrationsAhead
{
public:
  // Of a budget of threads, the registrations that may run beside the
  // correction on the threads its evaluations leave idle (0 also when this
  // thread runs a task of a pool already).
  static unsigned int WorkersBesideCorrection(unsigned int budget);

  explicit GradientRegistrationsAhead(unsigned int workers);
  // Drops what has not started and waits for the rest.
  ~GradientRegistrationsAhead();
  GradientRegistrationsAhead(const GradientRegistrationsAhead&) = delete;
  GradientRegistrationsAhead& operator=(const GradientRegistrationsAhead&) = delete;

  // From the correction, for volume 0, 1, ... in turn: that volume of dwi
  // (the correction's output, filled up to it) holds its corrected voxels and
  // gradient key. Anything unexpected abandons the registrations here.
  void VolumeCorrected(const itk::DwiImage* dwi, unsigned int volume) noexcept;
  // The correction is done: the registrations may take `budget` threads.
  void CorrectionDone(unsigned int budget);
  // Nothing here will be used: drops what has not started, waits for the rest.
  void Abandon();

  // True when these are registrations of input's volumes onto `reference`.
  bool Serves(const itk::DwiImage* input, unsigned int reference) const;
  // Waits for every registration started.
  void Wait();
  // True when the volume was registered here (after Wait).
  bool Registered(unsigned int volume) const;
  // The text the volume's registration wrote, to out and err, and its result.
  RigidRegistrationResult PassOn(unsigned int volume, std::ostream& out, std::ostream& err) const;

private:
  // The threads that the correction's evaluations keep busy: their work
  // units run in rounds over the threads.
  static unsigned int ThreadsForCorrection(unsigned int budget);
  bool IsBlank(unsigned int volume);
  void SettleReference(unsigned int corrected);
  void Start(unsigned int volume);

  std::atomic<bool> m_CorrectionRunning{true};
  bool m_Abandoned = false;
  itk::DwiImage::ConstPointer m_Dwi;
  std::vector<bool> m_Baselines;    // of the volumes corrected so far, until the reference is known
  std::vector<signed char> m_Blank; // -1: not looked at yet
  std::optional<unsigned int> m_Reference;
  DwiVolume::Pointer m_ReferenceVolume;
  std::vector<RigidRegistrationResult> m_Results;
  std::vector<char> m_Registered; // one per volume, each set by its own task
  zentrel::volumetasks::VolumeTaskQueue m_Queue;
};
} // namespace zentrel
