#pragma once

#include <itkImageToImageFilter.h>
#include <itkMetaDataDictionary.h>
#include <itkVectorContainer.h>
#include <itkVectorImage.h>
#include <vnl/vnl_vector_fixed.h>

#include <fstream>
#include <string>
#include <vector>

namespace itk
{
// The DWI of the pipeline: one vector component per acquired volume.
using DwiImage = VectorImage<unsigned short, 3>;

/** \class DWIQCFilterBase
 * What every DWI filter of the QC family shares: the gradient table and
 * b-values read from the header, the statistics of baselines, shells and
 * directions over all volumes and over the kept ones, one keep flag per
 * volume, the report file settings, and the output stage that turns the keep
 * flags into the DWI of the kept volumes (with a renumbered header) and the
 * DWI of the dropped ones.
 *
 * A subclass runs its check in GenerateOutputInformation between
 * PrepareGradientBookkeeping() and FinishOutputInformation().
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT DWIQCFilterBase : public ImageToImageFilter<TImage, TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DWIQCFilterBase);

  using Self = DWIQCFilterBase;
  using Superclass = ImageToImageFilter<TImage, TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkTypeMacro(DWIQCFilterBase, ImageToImageFilter);

  using InputImageType = TImage;
  using OutputImageType = TImage;
  using OutputImageRegionType = typename OutputImageType::RegionType;
  using GradientDirectionType = vnl_vector_fixed<double, 3>;
  using GradientDirectionContainerType = VectorContainer<unsigned int, GradientDirectionType>;

  struct struDiffusionDir
  {
    std::vector<double> gradientDir;
    int repetitionNumber = 0;
  };

  // Report settings: an empty name writes no report; mode 1 appends, any
  // other mode starts the file afresh; type 0 short, 1 full, 2 one
  // machine-readable line per item.
  virtual void SetReportFileName(std::string name)
  {
    if (m_ReportFileName != name)
    {
      m_ReportFileName = std::move(name);
      this->Modified();
    }
  }
  virtual std::string GetReportFileName() const { return m_ReportFileName; }
  itkSetMacro(ReportFileMode, int);
  itkGetConstMacro(ReportFileMode, int);
  itkSetMacro(ReportType, int);
  itkGetConstMacro(ReportType, int);

  // How many of a check's independent registrations run side by side; 0
  // (the default) takes the thread budget. Their results do not depend on it.
  itkSetMacro(RegistrationWorkers, unsigned int);
  itkGetConstMacro(RegistrationWorkers, unsigned int);

  // The numbers by which the report names the input's volumes: the pipeline
  // gives each volume's index in the DWI the run started from. Without them
  // (or for a volume beyond them) a volume is named by its index here.
  void SetReportVolumeNumbers(std::vector<int> numbers)
  {
    m_ReportVolumeNumbers = std::move(numbers);
  }
  int ReportVolumeNumber(std::size_t volume) const
  {
    return volume < m_ReportVolumeNumbers.size() ? m_ReportVolumeNumbers[volume]
                                                 : static_cast<int>(volume);
  }

  itkSetMacro(CheckDone, bool);
  itkGetConstMacro(CheckDone, bool);
  itkBooleanMacro(CheckDone);

  std::vector<bool> getQCResults() const { return qcResults; }
  typename GradientDirectionContainerType::Pointer GetGradientDirectionContainer() const
  {
    return m_GradientDirectionContainer;
  }
  int getBaselineNumber() const { return baselineNumber; }
  int getBValueNumber() const { return bValueNumber; }
  int getGradientDirNumber() const { return gradientDirNumber; }
  int getRepetitionNumber() const { return repetitionNumber; }
  int getGradientNumber() const { return gradientNumber; }
  int getBaselineLeftNumber() const { return baselineLeftNumber; }
  int getBValueLeftNumber() const { return bValueLeftNumber; }
  int getGradientDirLeftNumber() const { return gradientDirLeftNumber; }
  int getGradientLeftNumber() const { return gradientLeftNumber; }
  std::vector<int> getRepetitionLeftNumber() const { return repetitionLeftNumber; }
  std::vector<struDiffusionDir> getDiffusionDirHistOutput() const { return DiffusionDirHistOutput; }
  double getB0() const { return b0; }
  std::vector<double> getBValues() const { return bValues; }

  // Kept baselines plus kept gradient volumes, as the last left statistics counted them.
  int GetKeptCount() const { return baselineLeftNumber + gradientLeftNumber; }

  // Why the check dropped a volume that it could not judge ("blank volume",
  // "registration failed: ..."), one text per volume; empty for the others.
  const std::vector<std::string>& GetExclusionReasons() const { return m_ExclusionReasons; }

  // The DWI of the dropped volumes, or null before the check or when nothing
  // was dropped ("No gradient excluded"). Every call builds a new image.
  typename TImage::Pointer GetExcludedGradients();

  // The gradient key text of a direction: three fixed six-decimal numbers
  // right-aligned in nine characters, four blanks between.
  static std::string FormatGradient(const GradientDirectionType& direction);

  // True when all three components compare equal to 0.
  static bool IsZeroDirection(const GradientDirectionType& direction);

protected:
  DWIQCFilterBase();
  ~DWIQCFilterBase() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  // Reads the gradient table and b-values, collects the statistics and sets
  // every keep flag; throws when the header's gradients do not match the
  // image's components.
  void PrepareGradientBookkeeping();

  void parseGradientDirections();
  void collectDiffusionStatistics();
  void initializeQCResullts();
  void collectLeftDiffusionStatistics();

  // Output vector length, header and CheckDone, once the keep flags are final.
  void FinishOutputInformation();

  // Drops a volume that the check cannot judge, and says why.
  void ExcludeWithReason(std::size_t volume, const std::string& reason);
  // One line per such volume, after a report's table of dropped volumes: in
  // the readable layouts "  Gradient <number>: <reason>"; in the
  // machine-readable one the prefix, a tab, the number right-aligned in
  // numberWidth, a tab and the reason, so that the table's rows keep their
  // columns.
  void WriteExclusionReasons(std::ostream& report, const std::string& machinePrefix = "",
                             int numberWidth = 10) const;

  // Copies the components that the output keeps.
  void ThreadedGenerateData(const OutputImageRegionType& region, ThreadIdType threadId) override;

  // The output holds every input volume (the flags still tell which failed).
  virtual bool OutputKeepsAllVolumes() const { return false; }

  // The header of a DWI made of the listed volumes: the input's frame,
  // modality, thicknesses, centerings and b-value, and gradient keys renumbered
  // over the listed volumes.
  MetaDataDictionary BuildHeader(const std::vector<bool>& listed) const;

  // Opens the report file by the report settings; false when there is no
  // report to write. A file that cannot be opened is reported on standard error.
  bool OpenReportFile(std::ofstream& report);
  // Closes the report; a section that did not reach the disk whole (a full
  // disk) is reported on standard error and remembered.
  void FinishReport(std::ofstream& report);

public:
  // True when the last update's report section could not be written whole.
  bool GetReportWriteFailed() const { return m_ReportWriteFailed; }

protected:
  // Writes the filter's report section in the layout of the report type: 0
  // short, 1 full, 2 machine-readable; any other type writes nothing.
  void writeReport();
  virtual void WriteShortReport(std::ostream&) {}
  virtual void WriteFullReport(std::ostream&) {}
  virtual void WriteMachineReadableReport(std::ostream&) {}

  // The full layouts' account of what is left: the left counts, every
  // volume's direction with its keep flag, and the left histogram.
  struct LeftSectionLayout
  {
    const char* tableRowBracket = " ]";   // closes a volume's direction
    bool includedLabelAfterBlanks = true; // "\tIncluded" right-aligned in 34
  };
  void WriteLeftGradientInformation(std::ostream& report,
                                    const LeftSectionLayout& layout = LeftSectionLayout()) const;

  // The machine-readable account of what is left: the three left counts,
  // every volume's direction with its keep flag, and the left histogram, each
  // line under the filter's prefix. The checkers' reports differ in these
  // details only.
  struct MachineLeftSectionLayout
  {
    enum class Heading
    {
      Plain,        // the last heading cell as it is
      RightAligned, // right-aligned in 34 characters
      LeftAligned   // left-aligned in 34 characters
    };
    std::string countsPrefix; // before each count's name
    std::string tablePrefix;  // before "_diff_grad" and "_grad_dir_histogram"
    const char* volumeNumberCell = "\tGradientNum";
    const char* histogramNumberCell = "\tGradientNum";
    Heading volumeHeading = Heading::Plain;
    Heading histogramHeading = Heading::Plain;
    bool histogramInBrackets = false; // "\t[ x, y, z ]" instead of tab-separated values
  };
  void WriteMachineReadableLeftInformation(std::ostream& report,
                                           const MachineLeftSectionLayout& layout) const;

  // The input's spacing between slices (axis 2).
  double GetSliceSpacing() const { return this->GetInput()->GetSpacing()[2]; }

  std::string m_ReportFileName;
  int m_ReportFileMode = 0;
  int m_ReportType = 1;
  unsigned int m_RegistrationWorkers = 0;
  bool m_CheckDone = false;
  bool m_ReportWriteFailed = false;
  std::vector<int> m_ReportVolumeNumbers;
  typename TImage::Pointer excludedDwiImage;

  double b0 = -1.0;
  std::vector<double> bValues;
  typename GradientDirectionContainerType::Pointer m_GradientDirectionContainer;
  int baselineNumber = 0;
  int bValueNumber = 0;
  int gradientDirNumber = 0;
  int repetitionNumber = 0;
  int gradientNumber = 0;
  std::vector<bool> qcResults;
  std::vector<std::string> m_ExclusionReasons;

  std::vector<struDiffusionDir> DiffusionDirHistOutput;
  std::vector<int> repetitionLeftNumber;
  int baselineLeftNumber = 0;
  int bValueLeftNumber = 0;
  int gradientDirLeftNumber = 0;
  int gradientLeftNumber = 0;
};

extern template class DWIQCFilterBase<DwiImage>;
} // namespace itk
