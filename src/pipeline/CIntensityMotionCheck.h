#pragma once

#include "PipelineContext.h"
#include "PipelineOutputs.h"
#include "Protocol.h"
#include "QCResult.h"
#include "RunOutputs.h"

#include <itkVectorContainer.h>
#include <itkVectorImage.h>
#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector_fixed.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zentrel
{
class GradientRegistrationsAhead;
}

// The program's version, printed in the report headers.
extern const char* const ZENTREL_VERSION;

// The QC pipeline driver: holds one DWI, runs the protocol's steps on the
// working DWI in a fixed order, writes the reports and output DWIs, fills the
// borrowed QCResult and returns the result byte.
class CIntensityMotionCheck
{
public:
  using DwiImageType = itk::VectorImage<unsigned short, 3>;
  using DwiImagePointer = DwiImageType::Pointer;
  using GradientDirectionType = vnl_vector_fixed<double, 3>;
  using GradientDirectionContainerType = itk::VectorContainer<unsigned int, GradientDirectionType>;

  // One volume of the working DWI and the input volumes it stands for. The
  // index is the one the entry got when it was made; an entry's position in
  // the mapping is its volume's index in the working DWI.
  struct Original_ForcedConformance_Mapping
  {
    std::vector<int> index_original;
    int index_ForcedConformance = -1;
  };

  struct DiffusionDir
  {
    std::vector<double> gradientDir;
    int repetitionNumber = 0;
  };

  CIntensityMotionCheck();
  ~CIntensityMotionCheck();
  // The outputs refer to the driver's own members.
  CIntensityMotionCheck(const CIntensityMotionCheck&) = delete;
  CIntensityMotionCheck& operator=(const CIntensityMotionCheck&) = delete;

  void SetDwiFileName(const std::string& name) { m_DwiFileName = name; }
  std::string GetDwiFileName() const { return m_DwiFileName; }
  void SetXmlFileName(const std::string& name) { m_XmlFileName = name; }
  std::string GetXmlFileName() const { return m_XmlFileName; }
  void SetProtocol(Protocol* p) { protocol = p; }
  void SetQCResult(QCResult* r) { qcResult = r; }
  QCResult* GetQCResult() const { return qcResult; }

  bool GetDwiLoadStatus() const { return m_bDwiLoaded; }
  GradientDirectionContainerType::Pointer GetGradientDirectionContainer() const
  {
    return m_GradientDirectionContainer;
  }
  DwiImagePointer Getm_DwiForcedConformanceImage() const { return m_DwiForcedConformanceImage; }
  void Setm_DwiForcedConformanceImage(DwiImagePointer image)
  {
    m_DwiForcedConformanceImage = image;
  }
  std::vector<Original_ForcedConformance_Mapping> get_Original_ForcedConformance_Mapping() const
  {
    return m_Original_ForcedConformance_Mapping;
  }
  std::string GetOutputDWIFileName() const { return m_outputDWIFileName; }
  void SetOutputDWIFileName(const std::string& name) { m_outputDWIFileName = name; }

  int getBaselineNumber() const { return m_baselineNumber; }
  int getBValueNumber() const { return m_bValueNumber; }
  int getGradientDirNumber() const { return m_gradientDirNumber; }
  int getRepetitionNumber() const { return m_repetitionNumber; }
  int getGradientNumber() const { return m_gradientNumber; }
  int getBaselineLeftNumber() const { return m_baselineLeftNumber; }
  int getBValueLeftNumber() const { return m_bValueLeftNumber; }
  int getGradientDirLeftNumber() const { return m_gradientDirLeftNumber; }
  int getGradientLeftNumber() const { return m_gradientLeftNumber; }
  std::vector<int> getRepetitionLeftNumber() const { return m_repetitionLeftNumber; }
  // Whether the gradient-wise check may register each volume as soon as the
  // correction is done with it, beside the correction (the default); the
  // outcome is the same either way.
  void SetGradientCheckBesideCorrection(bool on) { m_GradientCheckBesideCorrection = on; }
  // For tests of whole runs: the correction's registrations stop after this
  // many iterations (0, the default: the filter's own limit). No protocol
  // value reaches the correction.
  void SetCorrectionIterationsForTests(int iterations)
  {
    m_CorrectionIterationsForTests = iterations;
  }
  // How the last gradient-wise check came by its registrations: taken from
  // those made beside the correction, and made by the check itself.
  struct GradientCheckRegistrations
  {
    unsigned int takenAhead = 0;
    unsigned int madeByCheck = 0;
  };
  GradientCheckRegistrations GetGradientCheckRegistrations() const
  {
    return m_GradientCheckRegistrations;
  }

  // True once a run reached its final statistics (the left counts are its own).
  bool HasLeftStatistics() const { return m_bLeftStatisticsDone; }

  // True when an output of the last run (a DWI or the pipeline report) could
  // not be written; the batch run then ends with a non-zero exit code.
  bool HadWriteFailure() const { return m_Outputs.HadWriteFailure(); }

  // Loading and header information.
  bool LoadDwiImage();
  void GetImagesInformation();
  bool GetGradientDirections();
  bool GetGradientDirections(DwiImagePointer image, double& bValue,
                             GradientDirectionContainerType::Pointer container);
  Matrix3d GetMeasurementFrame(DwiImagePointer image) const;

  bool MakeDefaultProtocol(Protocol* target);

  // Runs the protocol's steps; 255 when no protocol is set, the DWI is not
  // loaded or its gradients do not match its volumes.
  unsigned char RunPipelineByProtocol();

  // Every file that a run of the protocol may write, each with what it is:
  // the reports, the QC'ed DWI, the outputs of the steps switched on and the
  // files of the external programs.
  void AddOutputsOfTheRun(RunOutputs& outputs);

  // Output name of every file of the pipeline: the output directory (or the
  // DWI's folder), the DWI's name without its extension, and the suffix.
  std::string OutputFileName(const std::string& suffix) const
  {
    return m_Outputs.OutputFileName(suffix);
  }

  // Steps.
  unsigned char ImageCheck(DwiImagePointer image);
  void ForceCroppingOfImage(bool bReport, std::string ImageCheckReportFileName);
  bool DiffusionCheck(DwiImagePointer image);
  int Denoising(DwiImagePointer dwi);
  int JointDenoising(DwiImagePointer dwi);
  bool SaveDwiForcedConformanceImage();
  bool DTIComputing();
  bool narvofit();
  bool narvomap();
  bool SliceWiseCheck(DwiImagePointer dwi);
  bool InterlaceWiseCheck(DwiImagePointer dwi);
  bool GradientWiseCheck(DwiImagePointer dwi);
  // Replaces the baselines by one averaged baseline, placed first.
  bool BaselineAverage(DwiImagePointer dwi);
  // Registers every volume affinely to the baselines' mean and turns its
  // gradient; false when the correction failed and the DWI was kept.
  bool EddyMotionCorrectVarnok(DwiImagePointer dwi);
  // The same job through the ten-parameter eddy-current corrector with the
  // protocol's tuning values; its baselines merge into one mean baseline
  // first. False when the correction failed and the DWI was kept.
  bool EddyMotionCorrect(DwiImagePointer dwi);

  // Further QC: baseline averaging, correction and the gradient-wise check on
  // a DWI handed over in memory, saved under a name of its own. The caller
  // sets the protocol, the QC result and the file names, says that the
  // protocol is loaded, loads the DWI and runs.
  void Setprotocol_load(bool loaded) { protocol_load = loaded; }
  bool Getprotocol_load() const { return protocol_load; }
  bool LoadDwiImage_FurtherQC(DwiImagePointer dwi);
  bool GetGradientDirections_FurtherQC();
  // 255 when no protocol was handed over or the DWI's volumes and header
  // directions differ in number.
  unsigned char RunPipelineByProtocol_FurtherQC();
  // False when the write failed or was refused.
  bool SaveDwiForcedConformanceImage_FurtherQC();
  // The further-QC output name of the QC'ed DWI for the suffix.
  std::string FurtherQCOutputFileName(const std::string& suffix) const;

  // Gradient statistics of the loaded DWI and of what a run leaves.
  void collectDiffusionStatistics();
  void collectLeftDiffusionStatistics(DwiImagePointer dwi, std::string reportfilename);
  // Bits of the final validation.
  enum LeftStatisticsFailure : unsigned char
  {
    LEFT_TOO_FEW_DIRECTIONS = 0x1,
    LEFT_SINGLE_SHELL_WITHOUT_BASELINE = 0x2,
    LEFT_TOO_MANY_DIRECTIONS_LOST = 0x4
  };
  unsigned char validateLeftDiffusionStatistics();
  bool validateDiffusionStatistics() { return true; }

  // Reads a DWI file; null, with a message, when it fails (DwiFile::ReadDwiFile).
  static DwiImagePointer ReadDwiFile(const std::string& fileName);

  // A file the run reads besides its DWI (the protocol, the files that the
  // caller writes after the run): no output of the run may go onto it.
  void AddRunInput(const std::string& fileName) { m_RunInputs.Add(fileName); }
  bool IsRunInput(const std::string& fileName) const { return m_RunInputs.Holds(fileName); }

private:
  template <typename Checker> struct CheckStep;
  template <typename Checker>
  bool RunCheckStep(const CheckStep<Checker>& step, DwiImagePointer dwi);

  GradientIntensityMotionCheckResult PerGradientEntry(unsigned int volume) const;
  // The report's title line, as "* DWI QC Report ( Zentrel ".
  void WriteRunHeader(const std::string& reportFileName, const char* title);
  // Writes the working DWI under the step's suffix, when it has one.
  void WriteCorrectedDwi(const std::string& suffix);
  void ResetMapping();
  void AssignQCIndices();
  // Baseline averaging and correction work on the working DWI's volumes
  // through the mapping: one entry per volume.
  bool MappingMatches(const DwiImageType* dwi, const char* step) const;
  // The input number of each volume of the working DWI (a merged entry's first).
  std::vector<int> CurrentVolumeNumbers() const;
  void MergeBaselineEntries(const std::vector<bool>& isBaseline);
  // Volumes flagged in leftAsTheyWere keep their codes, unless baselines.
  void AssignCorrectionCodes(const std::vector<GradientDirectionType>& before,
                             const std::vector<GradientDirectionType>& after,
                             const std::vector<bool>& leftAsTheyWere = {});
  // The volumes the correction left as they were, each with its reason, on
  // the console and in the run's report.
  void ReportUncorrectedVolumes(const std::vector<std::pair<unsigned int, std::string>>& reasons);
  // Registrations of the gradient-wise check that start during the correction.
  template <typename Corrector>
  void StartGradientRegistrationsAhead(Corrector& corrector, unsigned int budget);
  // A step that failed and left the DWI as it was says so on the console and
  // in the run's report.
  void ReportStepFailure(const std::string& step, const std::string& description,
                         const std::string& consequence);

  unsigned char Refuse(const char* message);
  // The final statistics of what the run leaves and their bits.
  unsigned char FinishWithLeftStatistics();
  // Ends a run whose check excluded every volume: says so, writes no QC'ed
  // DWI (and removes one of an earlier run under its name), and adds the
  // bits of what was lost.
  unsigned char FinishWithNoVolumeLeft(const std::string& check);
  // What a step works with, for the duration of its call.
  PipelineContext StepContext();

  std::vector<Original_ForcedConformance_Mapping> m_Original_ForcedConformance_Mapping;
  std::string m_outputDWIFileName;
  bool m_bDwiLoaded = false;
  // A diffusion key that the loaded DWI's header gives twice, with two values
  // ("Bad DWI: <key> <why>"); empty when none is.
  std::string m_RepeatedDiffusionKey;

  int m_baselineNumber = 0;
  int m_bValueNumber = 1;
  int m_gradientDirNumber = 0;
  int m_repetitionNumber = 1;
  int m_gradientNumber = 0;
  int m_baselineLeftNumber = 0;
  int m_bValueLeftNumber = 0;
  int m_gradientDirLeftNumber = 0;
  int m_gradientLeftNumber = 0;
  std::vector<int> m_repetitionLeftNumber;
  bool m_bLeftStatisticsDone = false;

  bool m_bGetGradientDirections = false;
  std::string m_DwiFileName;
  std::string m_XmlFileName;
  DwiImagePointer m_DwiForcedConformanceImage;
  DwiImagePointer m_DwiOriginalImage;
  unsigned int m_numGradients = 0;
  GradientDirectionContainerType::Pointer m_GradientDirectionContainer;
  Protocol* protocol = nullptr;
  QCResult* qcResult = nullptr;
  bool m_readb0 = false;
  double m_b0 = 0.0;

  bool m_bDwiLoaded_FurtherQC = false;
  bool m_bGetGradientDirections_FurtherQC = false;
  bool m_readb0_FurtherQC = false;
  double m_b0_FurtherQC = 0.0;
  bool protocol_load = false;

  // The report file of the run (its header and the run's own lines).
  std::string m_RunReportFileName;

  bool m_GradientCheckBesideCorrection = true;
  int m_CorrectionIterationsForTests = 0;
  // The gradient-wise registrations started during the correction, for the
  // gradient-wise check that follows it.
  std::unique_ptr<zentrel::GradientRegistrationsAhead> m_RegistrationsAhead;
  GradientCheckRegistrations m_GradientCheckRegistrations;

  RunInputs m_RunInputs;
  PipelineOutputs m_Outputs{protocol, m_DwiFileName, m_RunInputs};
};
