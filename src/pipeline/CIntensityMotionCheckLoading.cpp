/*
 * Loads the DWI named by m_DwiFileName, reads its b-value and gradient table from the header, and
 * prepares one result entry per volume. LoadDwiImage drives this: it stores the image, sets
 * m_bDwiLoaded, and only then asks for the gradients and their statistics. The two functions that
 * read the header load the DWI themselves when no load has succeeded yet. They share m_readb0 and
 * m_b0, so the later call decides what these hold.
 */
#include "CIntensityMotionCheck.h"

#include "DWIGradientTable.h"
#include "DwiFile.h"
#include "NrrdHeaderChecks.h"

#include <itkMetaDataObject.h>

#include <iostream>

// Loading the DWI and reading its header.

bool CIntensityMotionCheck::LoadDwiImage()
{
  // Failed loads end here, so no image, flag or repeated key of an earlier DWI outlives them. The
  // result is false, which lets callers return it directly.
  const auto notLoaded = [this]
  {
    m_DwiOriginalImage = nullptr;
    m_DwiForcedConformanceImage = nullptr;
    m_bDwiLoaded = false;
    m_RepeatedDiffusionKey.clear();
    return false;
  };
  if (m_DwiFileName.empty())
  {
    std::cout << "Dwi file name not set" << std::endl;
    return notLoaded();
  }

  std::cout << "Loading in CIntensityMotionCheck: " << m_DwiFileName << " ... ";
  DwiImagePointer loaded = ReadDwiFile(m_DwiFileName);
  if (!loaded)
    return notLoaded();
  std::cout << "Done " << std::endl;

  m_RunInputs.AddDwi(m_DwiFileName);
  // The toolkit keeps the last of two values: which one was meant is unknown.
  const zentrel::dwigradients::MisnamedKey repeated = DwiFile::RepeatedDiffusionKey(m_DwiFileName);
  m_RepeatedDiffusionKey = repeated.key.empty() ? std::string() : repeated.key + " " + repeated.why;
  m_DwiOriginalImage = loaded;
  // Both pointers refer to one image for now, so a change made through either shows in the other.
  m_DwiForcedConformanceImage = m_DwiOriginalImage;
  // Must be set before GetGradientDirections, which would otherwise call this function again
  // without end.
  m_bDwiLoaded = true;

  // A missing b-value or a short gradient table only skips the statistics; the load itself still
  // succeeds.
  if (GetGradientDirections())
    collectDiffusionStatistics();
  m_numGradients = m_DwiOriginalImage->GetVectorLength();

  if (qcResult)
  {
    // Emptied first, so that entry j belongs to volume j of this DWI.
    qcResult->Clear();
    for (unsigned int j = 0; j < m_numGradients; ++j)
    {
      qcResult->GetIntensityMotionCheckResult().push_back(PerGradientEntry(j));
      std::cout << "Visual Checking Testing " << VC_NO_CHANGE << std::endl;
    }
  }
  return true;
}

CIntensityMotionCheck::DwiImagePointer
CIntensityMotionCheck::ReadDwiFile(const std::string& fileName)
{
  return DwiFile::ReadDwiFile(fileName);
}

GradientIntensityMotionCheckResult
CIntensityMotionCheck::PerGradientEntry(unsigned int volume) const
{
  GradientIntensityMotionCheckResult entry;
  // A volume without a gradient key (the run refuses such a DWI) gets 0 0 0.
  if (m_GradientDirectionContainer && volume < m_GradientDirectionContainer->Size())
  {
    const GradientDirectionType& d = m_GradientDirectionContainer->ElementAt(volume);
    entry.OriginalDir = {d[0], d[1], d[2]};
  }
  // The three directions start out equal. A check that substitutes a direction overwrites the
  // replaced and corrected ones, and the original keeps what the file said.
  entry.ReplacedDir = entry.OriginalDir;
  entry.CorrectedDir = entry.OriginalDir;
  return entry;
}

void CIntensityMotionCheck::GetImagesInformation()
{
  if (!m_bDwiLoaded && !LoadDwiImage())
  {
    std::cout << "DWI load error, no Gradient Direction Loaded" << std::endl;
    m_bGetGradientDirections = false;
    return;
  }
  // Only an empty list is filled, so entries that a check has already changed are kept.
  if (qcResult && qcResult->GetIntensityMotionCheckResult().empty())
    for (unsigned int j = 0; j < m_DwiOriginalImage->GetVectorLength(); ++j)
      qcResult->GetIntensityMotionCheckResult().push_back(PerGradientEntry(j));

  const itk::MetaDataDictionary& header = m_DwiOriginalImage->GetMetaDataDictionary();
  // The table goes into a throwaway container, since only the b-value is wanted;
  // m_GradientDirectionContainer stays as it is.
  const zentrel::dwigradients::BValueReading bValue =
      zentrel::dwigradients::ReadGradientTable(header, GradientDirectionContainerType::New());
  m_readb0 = bValue.found;
  if (bValue.found)
    m_b0 = bValue.value;
  std::string modality;
  if (itk::ExposeMetaData(header, "modality", modality) && modality != "DWMRI")
    std::cout << "Not a DWMRI modality!" << std::endl;
}

bool CIntensityMotionCheck::GetGradientDirections()
{
  if (!m_bDwiLoaded && !LoadDwiImage())
  {
    std::cout << "DWI load error, no Gradient Direction Loaded" << std::endl;
    m_bGetGradientDirections = false;
    return false;
  }
  // A fresh container keeps directions of an earlier DWI out. It replaces the old one even when
  // the function then returns false.
  m_GradientDirectionContainer = GradientDirectionContainerType::New();
  const zentrel::dwigradients::BValueReading bValue = zentrel::dwigradients::ReadGradientTable(
      m_DwiOriginalImage->GetMetaDataDictionary(), m_GradientDirectionContainer);
  m_readb0 = bValue.found;
  if (bValue.found)
    m_b0 = bValue.value;
  if (!m_readb0)
  {
    std::cout << "BValue not specified in header file" << std::endl;
    return false;
  }
  // Baselines count here too: 6 entries are refused, 7 pass.
  if (m_GradientDirectionContainer->Size() <= 6)
  {
    std::cout << "Gradient Images Less than 7" << std::endl;
    return false;
  }
  m_bGetGradientDirections = true;
  return true;
}

bool CIntensityMotionCheck::GetGradientDirections(DwiImagePointer image, double& bValue,
                                                  GradientDirectionContainerType::Pointer container)
{
  return DwiFile::ReadGradientDirections(image, bValue, container);
}

Matrix3d CIntensityMotionCheck::GetMeasurementFrame(DwiImagePointer image) const
{
  return DwiFile::MeasurementFrame(image);
}
