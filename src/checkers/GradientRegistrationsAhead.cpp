#include "GradientRegistrationsAhead.h"

#include "DWIGradientTable.h"
#include "DWIVolumeCopy.h"
#include "GradientReference.h"
#include "RegistrationWorkUnits.h"

#include <algorithm>

namespace zentrel
{
unsigned int GradientRegistrationsAhead::ThreadsForCorrection(unsigned int budget)
{
  // The work units of each of the correction's evaluations run in rounds
  // over the threads; as many threads as give the same rounds are enough.
  const unsigned int units = zentrel::kRegistrationWorkUnits;
  const unsigned int rounds = (units + std::max(1u, budget) - 1) / std::max(1u, budget);
  return (units + rounds - 1) / rounds;
}

unsigned int GradientRegistrationsAhead::WorkersBesideCorrection(unsigned int budget)
{
  if (budget <= 1 || zentrel::volumetasks::TaskConsole::InsideATask())
    return 0;
  const unsigned int correction = ThreadsForCorrection(budget);
  return budget > correction ? budget - correction : 0;
}

GradientRegistrationsAhead::GradientRegistrationsAhead(unsigned int workers) : m_Queue(workers) {}

GradientRegistrationsAhead::~GradientRegistrationsAhead()
{
  Abandon();
}

void GradientRegistrationsAhead::VolumeCorrected(const itk::DwiImage* dwi,
                                                 unsigned int volume) noexcept
{
  if (m_Abandoned)
    return;
  try
  {
    if (!m_Dwi)
    {
      m_Dwi = dwi;
      const unsigned int volumes = dwi->GetVectorLength();
      m_Results.resize(volumes);
      m_Registered.assign(volumes, 0);
      m_Blank.assign(volumes, -1);
    }
    if (dwi != m_Dwi.GetPointer() || volume >= m_Results.size())
    {
      Abandon();
      return;
    }
    if (m_Reference)
      Start(volume);
    else
      SettleReference(volume);
  }
  catch (...)
  {
    // The check registers everything itself.
    Abandon();
  }
}

void GradientRegistrationsAhead::SettleReference(unsigned int corrected)
{
  if (corrected != m_Baselines.size())
  {
    Abandon();
    return;
  }
  // Read as the check reads the header; the keys of the volumes still to
  // come hold their uncorrected directions, which are not looked at.
  auto table = zentrel::dwigradients::DirectionContainer::New();
  zentrel::dwigradients::ReadGradientTable(m_Dwi->GetMetaDataDictionary(), table);
  if (table->Size() != m_Results.size())
  {
    Abandon();
    return;
  }
  m_Baselines.push_back(zentrel::dwigradients::IsZeroDirection(table->ElementAt(corrected)));
  const GradientReference choice = GradientReference::Choose(
      m_Baselines, [this](unsigned int i) { return IsBlank(i); }, false);
  if (choice.outcome != GradientReference::Outcome::Found)
    return;
  m_Reference = choice.index;
  m_ReferenceVolume = zentrel::dwivolumes::CopyComponent(m_Dwi.GetPointer(), choice.index);
  for (unsigned int v = 0; v <= corrected; ++v)
    if (v != choice.index)
      Start(v);
}

bool GradientRegistrationsAhead::IsBlank(unsigned int volume)
{
  if (m_Blank[volume] < 0)
    m_Blank[volume] = zentrel::dwivolumes::IsBlankComponent(m_Dwi.GetPointer(), volume) ? 1 : 0;
  return m_Blank[volume] == 1;
}

void GradientRegistrationsAhead::Start(unsigned int volume)
{
  m_Queue.Add(volume,
              [this, volume](std::size_t, std::ostream&, std::ostream&)
              {
                try
                {
                  // Only this volume's voxels are read: the correction is
                  // writing later ones meanwhile.
                  const DwiVolume::Pointer moving =
                      zentrel::dwivolumes::CopyComponent(m_Dwi.GetPointer(), volume);
                  const unsigned short* voxel = moving->GetBufferPointer();
                  const std::size_t voxels = moving->GetBufferedRegion().GetNumberOfPixels();
                  // The check registers no blank volume.
                  if (std::all_of(voxel, voxel + voxels, [](unsigned short v) { return v == 0; }))
                    return;
                  m_Results[volume] =
                      RegisterRigidly(m_ReferenceVolume.GetPointer(), moving.GetPointer(),
                                      gradientwise::kBinsNumber, gradientwise::kSamplesPercent,
                                      &m_CorrectionRunning);
                  m_Registered[volume] = 1;
                }
                catch (...)
                {
                  // Left to the check, which registers the volume itself.
                }
              });
}

void GradientRegistrationsAhead::CorrectionDone(unsigned int budget)
{
  // The registrations under way spread their work units over every thread
  // from their next step on.
  m_CorrectionRunning = false;
  m_Queue.SetWorkers(budget);
}

void GradientRegistrationsAhead::Abandon()
{
  m_Abandoned = true;
  m_CorrectionRunning = false;
  m_Queue.Cancel();
}

bool GradientRegistrationsAhead::Serves(const itk::DwiImage* input, unsigned int reference) const
{
  return !m_Abandoned && m_Reference && *m_Reference == reference && input == m_Dwi.GetPointer();
}

void GradientRegistrationsAhead::Wait()
{
  m_CorrectionRunning = false;
  m_Queue.Wait();
}

bool GradientRegistrationsAhead::Registered(unsigned int volume) const
{
  return volume < m_Registered.size() && m_Registered[volume] && m_Queue.HasRun(volume);
}

RigidRegistrationResult GradientRegistrationsAhead::PassOn(unsigned int volume, std::ostream& out,
                                                           std::ostream& err) const
{
  m_Queue.PassOn(volume, out, err);
  return m_Results[volume];
}
} // namespace zentrel
