#pragma once

#include <QString>

#include <array>
#include <vector>

// Processing code of a gradient volume.
enum ProcessingCode
{
  QC_INCLUDE = 0,
  QC_BASELINE_AVERAGED = 1,
  QC_EDDY_MOTION_CORRECTED = 2,
  QC_EXCLUDE_SLICECHECK = 3,
  QC_EXCLUDE_INTERLACECHECK = 4,
  QC_EXCLUDE_GRADIENTCHECK = 5,
  QC_EXCLUDE_MANUALLY = 6
};

// Visual-checking status of a gradient volume.
enum VisualCheckingStatus
{
  VC_NO_CHANGE = -1,
  VC_INCLUDE = 0,
  VC_EXCLUDE = 6
};

// Bits of the result byte; the whole value 255 means the run did not start.
enum ResultBits : unsigned char
{
  RESULT_IMAGE_INFORMATION_FAILED = 0x01,
  RESULT_DIFFUSION_INFORMATION_FAILED = 0x02,
  RESULT_SLICE_CHECK_FAILED = 0x04,
  RESULT_INTERLACE_CHECK_FAILED = 0x08,
  RESULT_GRADIENT_CHECK_FAILED = 0x10,
  RESULT_TOO_FEW_GRADIENTS = 0x20,
  RESULT_SINGLE_BVALUE_WITHOUT_BASELINE = 0x40,
  RESULT_TOO_MANY_GRADIENTS_LOST = 0x80,
  RESULT_NOT_RUN = 0xFF
};

using Direction = std::array<double, 3>;

struct ImageInformationCheckResult
{
  QString info; // the DWI file name after its last '/'
  bool space = true;
  bool size = true;
  bool origin = true;
  bool spacing = true;
  bool spacedirection = true;
};

struct DiffusionInformationCheckResult
{
  bool b = true;
  bool gradient = true;
  bool measurementFrame = true;
};

struct OverallQCResult
{
  bool SWCk = true;
  bool IWCk = true;
  bool GWCk = true;
};

struct GradientIntensityMotionCheckResult
{
  int processing = QC_INCLUDE;
  Direction OriginalDir{0.0, 0.0, 0.0};
  Direction ReplacedDir{0.0, 0.0, 0.0};
  Direction CorrectedDir{0.0, 0.0, 0.0};
  int VisualChecking = VC_NO_CHANGE;
  int QCIndex = -1;
};

struct InterlaceWiseCheckResult
{
  int GradientNum = -1; // the original gradient whose volume was examined
  double AngleX = 0.0;
  double AngleY = 0.0;
  double AngleZ = 0.0;
  double TranslationX = 0.0;
  double TranslationY = 0.0;
  double TranslationZ = 0.0;
  double Metric = 0.0;
  double Correlation = 0.0;
  int InterlaceWiseCheckProcessing = QC_INCLUDE;
};

struct GradientWiseCheckResult
{
  int GradientNum = -1; // the original gradient whose volume was examined
  int GradientWiseCheckProcessing = QC_INCLUDE;
  double AngleX = 0.0;
  double AngleY = 0.0;
  double AngleZ = 0.0;
  double TranslationX = 0.0;
  double TranslationY = 0.0;
  double TranslationZ = 0.0;
  double MutualInformation = 0.0;
};

struct SliceWiseCheckResult
{
  int GradientNum = 0;
  int SliceNum = 0;
  double Correlation = 0.0;
};

// One volume of the current DWI and the input volumes it stands for.
struct Original_ForcedConformance_Map
{
  std::vector<int> index_original;
  int index_ForcedConformance = -1; // -1 for the averaged baseline
};

// What one QC run found on one DWI.
class QCResult
{
public:
  ImageInformationCheckResult& GetImageInformationCheckResult()
  {
    return imageInformationCheckResult;
  }
  DiffusionInformationCheckResult& GetDiffusionInformationCheckResult()
  {
    return diffusionInformationCheckResult;
  }
  OverallQCResult& GetOverallQCResult() { return overallQCResult; }
  std::vector<GradientIntensityMotionCheckResult>& GetIntensityMotionCheckResult()
  {
    return intensityMotionCheckResult;
  }
  std::vector<InterlaceWiseCheckResult>& GetInterlaceWiseCheckResult()
  {
    return interlaceWiseCheckResult;
  }
  std::vector<GradientWiseCheckResult>& GetGradientWiseCheckResult()
  {
    return gradientWiseCheckResult;
  }
  std::vector<SliceWiseCheckResult>& GetSliceWiseCheckResult() { return sliceWiseCheckResult; }
  std::vector<int>& GetSliceWiseCheckProcessing() { return sliceWiseCheckProcessing; }
  std::vector<Original_ForcedConformance_Map>& GetOriginal_ForcedConformance_Map()
  {
    return m_Original_ForcedConformance_Map;
  }
  int& getProcessing(int gradientIndex)
  {
    return intensityMotionCheckResult.at(gradientIndex).processing;
  }
  // Why baseline averaging wrote the direct mean instead of the average its
  // method asks for; empty when it did not fall back.
  QString& GetBaselineAverageFallback() { return baselineAverageFallback; }
  unsigned char& Get_result() { return result; }
  void Set_result(unsigned char value) { result = value; }

  // Empties the lists, marks the information checks passed and the result 0;
  // info and the overall verdicts stay.
  void Clear()
  {
    intensityMotionCheckResult.clear();
    interlaceWiseCheckResult.clear();
    gradientWiseCheckResult.clear();
    sliceWiseCheckResult.clear();
    sliceWiseCheckProcessing.clear();
    m_Original_ForcedConformance_Map.clear();

    ImageInformationCheckResult& image = imageInformationCheckResult;
    image.space = image.size = image.origin = image.spacing = image.spacedirection = true;
    diffusionInformationCheckResult = DiffusionInformationCheckResult();
    baselineAverageFallback.clear();
    result = 0;
  }

private:
  ImageInformationCheckResult imageInformationCheckResult;
  DiffusionInformationCheckResult diffusionInformationCheckResult;
  OverallQCResult overallQCResult;
  std::vector<GradientIntensityMotionCheckResult> intensityMotionCheckResult;
  std::vector<InterlaceWiseCheckResult> interlaceWiseCheckResult;
  std::vector<GradientWiseCheckResult> gradientWiseCheckResult;
  std::vector<SliceWiseCheckResult> sliceWiseCheckResult;
  std::vector<int> sliceWiseCheckProcessing;
  std::vector<Original_ForcedConformance_Map> m_Original_ForcedConformance_Map;
  QString baselineAverageFallback;
  unsigned char result = 0;
};
