#pragma once

#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector_fixed.h>

#include <string>
#include <vector>

using Vector3d = vnl_vector_fixed<double, 3>;
using Matrix3d = vnl_matrix_fixed<double, 3, 3>;
using Radius3i = vnl_vector_fixed<int, 3>;
using Size4u = vnl_vector_fixed<unsigned int, 4>;

inline Matrix3d identityMatrix3d()
{
  Matrix3d m;
  m.set_identity();
  return m;
}

// Default command paths of the external denoising programs.
std::string defaultLMMSECommand();
std::string defaultJointLMMSECommand();

// Report verbosity of Protocol::m_ReportType.
enum ReportType
{
  REPORT_TYPE_SIMPLE = 0,
  REPORT_TYPE_VERBOSE = 1,
  REPORT_TYPE_EASY_PARSE = 2
};

// Report file mode of every section: the file is started afresh or appended to.
enum ReportFileMode
{
  REPORT_FILE_NEW = 0,
  REPORT_FILE_APPEND = 1
};

// The section records. A member's initial value is its default; the
// matching Protocol::init... operation restores it.
struct ImageProtocol
{
  bool bCheck = true;
  int type = 1;  // 0 short, 1 unsigned short, 2 other
  int space = 3; // NRRD space code, see Protocol::spaceWord; 8 other
  int dimension = 3;
  Size4u size{128u, 128u, 65u, 0u}; // only three are used
  Vector3d origin{0.0, 0.0, 0.0};
  Vector3d spacing{2.0, 2.0, 2.0};
  Matrix3d spacedirection = identityMatrix3d(); // row-major

  bool bCrop = true;
  std::string croppedDWIFileNameSuffix = "_CroppedDWI.nhdr";
  std::string reportFileNameSuffix = "_Report.txt";
  int reportFileMode = REPORT_FILE_APPEND;
  bool bQuitOnCheckSpacingFailure = true;
  bool bQuitOnCheckSizeFailure = false;
};

struct DiffusionProtocol
{
  bool bCheck = true;
  double bValue = 0.0;
  std::vector<Vector3d> gradients; // (0,0,0) marks a baseline
  Matrix3d measurementFrame = identityMatrix3d();

  bool bUseDiffusionProtocol = false;
  std::string diffusionReplacedDWIFileNameSuffix = "_DiffusionReplaced.nhdr";
  std::string reportFileNameSuffix = "_Report.txt";
  int reportFileMode = REPORT_FILE_APPEND;
  bool bQuitOnCheckFailure = true;
};

struct DenoisingLMMSE
{
  bool bCheck = false;
  std::string LMMSECommand = defaultLMMSECommand();
  std::string ParameterSet;
  int NumIter = 1;
  Radius3i Est_Radius{3, 3, 0};
  Radius3i Filter_Radius{3, 3, 0};
  int Min_VoxelNum_Filter = 1;
  int Min_VoxelNum_Est = 1;
  int MinNoiseSTD = 0;
  int MaxNoiseSTD = 10000;
  double HistogramResolution = 2.0;
  bool AbsoluteValue = false;
};

struct SliceCheckProtocol
{
  bool bCheck = true;
  int checkTimes = 0; // 0: repeat until stable
  double headSkipSlicePercentage = 0.1;
  double tailSkipSlicePercentage = 0.1;
  double correlationDeviationThresholdbaseline = 3.0;
  double correlationDeviationThresholdgradient = 3.5;
  bool bSubregionalCheck = false;
  double subregionalCheckRelaxationFactor = 1.1;

  std::string outputDWIFileNameSuffix;
  std::string reportFileNameSuffix = "_Report.txt";
  int reportFileMode = REPORT_FILE_APPEND;
  std::string excludedDWINrrdFileNameSuffix = "_SliceWiseExcluded.nrrd";
  bool bQuitOnCheckFailure = true;
};

struct InterlaceCheckProtocol
{
  bool bCheck = true;
  double correlationThresholdBaseline = 0.9;
  double correlationThresholdGradient = 0.9;
  double correlationDeviationBaseline = 2.5;
  double correlationDeviationGradient = 3.0;
  double translationThreshold = 2.0;
  double rotationThreshold = 0.5;

  std::string outputDWIFileNameSuffix;
  std::string reportFileNameSuffix = "_Report.txt";
  int reportFileMode = REPORT_FILE_APPEND;
  std::string excludedDWINrrdFileNameSuffix = "_InterlaceWiseExcluded.nrrd";
  bool bQuitOnCheckFailure = true;
};

struct BaselineAverageProtocol
{
  bool bAverage = true;
  int averageMethod = 1; // 0 direct, 1 baselines optimized, 2 gradients optimized
  double stopThreshold = 0.02;

  std::string outputDWIFileNameSuffix;
  std::string reportFileNameSuffix = "_Report.txt";
  int reportFileMode = REPORT_FILE_APPEND;
};

struct EddyMotionCorrectionProtocol
{
  bool bCorrect = true;
  int numberOfBins = 24;
  int numberOfSamples = 100000;
  double translationScale = 0.001;
  double stepLength = 0.1;
  double relaxFactor = 0.5;
  int maxNumberOfIterations = 500;

  std::string outputDWIFileNameSuffix;
  std::string reportFileNameSuffix = "_Report.txt";
  int reportFileMode = REPORT_FILE_APPEND;
};

struct GradientCheckProtocol
{
  bool bCheck = true;
  double translationThreshold = 2.0;
  double rotationThreshold = 0.5;

  std::string outputDWIFileNameSuffix;
  std::string reportFileNameSuffix = "_Report.txt";
  int reportFileMode = REPORT_FILE_APPEND;
  std::string excludedDWINrrdFileNameSuffix = "_GradientWiseExcluded.nrrd";
  bool bQuitOnCheckFailure = true;
};

struct DenoisingJointLMMSE
{
  bool bCheck = false;
  std::string JointLMMSECommand = defaultJointLMMSECommand();
  std::string ParameterSet;
  int NumNeighborGradients = 0;
  Radius3i Est_Radius{2, 2, 1};
  Radius3i Filter_Radius{2, 2, 1};
};

struct DTIProtocol
{
  bool bCompute = true;
  std::string narvofitCommand = "narvofit";
  std::string narvomapCommand = "narvomap";
  int method = 0; // 0 wls, 1 lls, 2 ml, 3 nls
  int baselineThreshold = 50;
  std::string mask;

  std::string tensorSuffix = "_tensor.nrrd";
  std::string idwiSuffix = "_idwi.nrrd";
  std::string baselineSuffix = "_baseline.nrrd";
  std::string faSuffix = "_fa.nrrd";
  std::string mdSuffix = "_md.nrrd";
  std::string coloredfaSuffix = "_coloredfa.nrrd";
  std::string frobeniusnormSuffix = "_frobeniusnorm.nrrd";

  bool bidwi = true;
  bool bbaseline = true;
  bool bfa = true;
  bool bmd = true;
  bool bcoloredfa = true;
  bool bfrobeniusnorm = true;

  std::string reportFileNameSuffix = "_Report.txt";
  int reportFileMode = REPORT_FILE_APPEND;
};

// Every parameter of one QC run, one section per pipeline step.
class Protocol
{
public:
  struct DiffusionDir
  {
    std::vector<double> gradientDir;
    int repetitionNumber = 0;
  };

  // Every section with its defaults and the counts as clear() sets them.
  Protocol();

  // Defaults of the whole record and of each section.
  void initProtocols();
  void initImageProtocol();
  void initDiffusionProtocol();
  void initDenoisingLMMSE();
  void initSliceCheckProtocol();
  void initInterlaceCheckProtocol();
  void initGradientCheckProtocol();
  void initBaselineAverageProtocol();
  void initEddyMotionCorrectionProtocol();
  void initDenoisingJointLMMSE();
  void initDTIProtocol();

  // Switches every step off and empties the gradient table; values stay.
  void clear();

  // Recomputes the four counts from the diffusion section's gradient table.
  void collectDiffusionStatistics();
  int getBaselineNumber() const { return baselineNumber; }
  int getBValueNumber() const { return bValueNumber; }
  int getgradientDirNumber() const { return gradientDirNumber; }
  int getRepetitionNumber() const { return repetitionNumber; }

  ImageProtocol& GetImageProtocol() { return imageProtocol; }
  DenoisingLMMSE& GetDenoisingLMMSEProtocol() { return denoisingLMMSE; }
  DenoisingJointLMMSE& GetDenoisingJointLMMSE() { return denoisingJointLMMSE; }
  DiffusionProtocol& GetDiffusionProtocol() { return diffusionProtocol; }
  SliceCheckProtocol& GetSliceCheckProtocol() { return sliceCheckProtocol; }
  InterlaceCheckProtocol& GetInterlaceCheckProtocol() { return interlaceCheckProtocol; }
  GradientCheckProtocol& GetGradientCheckProtocol() { return gradientCheckProtocol; }
  BaselineAverageProtocol& GetBaselineAverageProtocol() { return baselineAverageProtocol; }
  EddyMotionCorrectionProtocol& GetEddyMotionCorrectionProtocol()
  {
    return eddyMotionCorrectionProtocol;
  }
  DTIProtocol& GetDTIProtocol() { return dTIProtocol; }

  std::string& GetQCOutputDirectory() { return QCOutputDirectory; }
  std::string GetQCedDWIFileNameSuffix() const { return QCedDWIFileNameSuffix; }
  void SetQCedDWIFileNameSuffix(const std::string& suffix) { QCedDWIFileNameSuffix = suffix; }
  std::string GetReportFileNameSuffix() const { return reportFileNameSuffix; }
  void SetReportFileNameSuffix(const std::string& suffix) { reportFileNameSuffix = suffix; }
  double GetBadGradientPercentageTolerance() const { return m_BadGradientPercentageTolerance; }
  void SetBadGradientPercentageTolerance(double tolerance)
  {
    m_BadGradientPercentageTolerance = tolerance;
  }
  int GetReportType() const { return m_ReportType; }
  void SetReportType(int type) { m_ReportType = type; }

  // Console dump of every section but the two denoising ones.
  void printProtocols();
  void printImageProtocol();
  void printDiffusionProtocol();
  void printSliceCheckProtocol();
  void printInterlaceCheckProtocol();
  void printGradientCheckProtocol();
  void printBaselineAverageProtocol();
  void printEddyMotionCorrectionProtocol();
  void printDTIProtocol();

  // Report file of the diffusion information check; empty without a suffix.
  std::string GetDiffusionProtocolReportFileName(std::string referenceDwiFileName);

  // Writes the protocol XML file (".xml" is added when the name lacks it).
  // On failure prints "Error: Cannot write file ..." and returns false; an
  // existing file is then left as it was.
  bool Save(std::string xmlFileName);
  // The name Save writes under: ".xml" appended unless the name ends in it.
  static std::string SavedFileName(std::string xmlFileName);

  // The NRRD space words of codes 0 to 7; nullptr for any other code.
  static const char* spaceWord(int code);
  static constexpr int SPACE_OTHER = 8;

private:
  // Set by initProtocols.
  std::string QCOutputDirectory;
  std::string QCedDWIFileNameSuffix;
  std::string reportFileNameSuffix;
  double m_BadGradientPercentageTolerance = 0.0;
  int m_ReportType = REPORT_TYPE_VERBOSE;

  int baselineNumber = 1;
  int bValueNumber = 1;
  int gradientDirNumber = 0;
  int repetitionNumber = 1;

  ImageProtocol imageProtocol;
  DiffusionProtocol diffusionProtocol;
  DenoisingLMMSE denoisingLMMSE;
  SliceCheckProtocol sliceCheckProtocol;
  InterlaceCheckProtocol interlaceCheckProtocol;
  BaselineAverageProtocol baselineAverageProtocol;
  EddyMotionCorrectionProtocol eddyMotionCorrectionProtocol;
  GradientCheckProtocol gradientCheckProtocol;
  DenoisingJointLMMSE denoisingJointLMMSE;
  DTIProtocol dTIProtocol;
};
