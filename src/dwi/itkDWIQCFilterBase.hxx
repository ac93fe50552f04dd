/*
 * Keeps one flag per DWI volume and turns the flags into statistics, report sections, a DWI of the
 * kept volumes and one of the dropped volumes. PrepareGradientBookkeeping reads the gradient table
 * and sets every flag to true; a check then clears flags, collectLeftDiffusionStatistics counts
 * what is left, and FinishOutputInformation sizes the output, whose voxels ThreadedGenerateData
 * copies. One index runs through gradients, flags, exclusion reasons and pixel components alike,
 * so their sizes must agree. The left counts are stored, not derived on demand, so they must be
 * collected again after a flag changes.
 */
#pragma once

#include "itkDWIQCFilterBase.h"

#include "DWIGradientTable.h"
#include "DWIQCReportFormat.h"
#include "ReportFile.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkMetaDataObject.h>
#include <itkProgressReporter.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>

namespace itk
{
// ITK calls the ThreadedGenerateData overload that takes a thread id only when dynamic
// multi-threading is off.
template <typename TImage> DWIQCFilterBase<TImage>::DWIQCFilterBase()
{
  // The output voxels are copied by region per thread.
  this->DynamicMultiThreadingOff();
}

template <typename TImage>
bool DWIQCFilterBase<TImage>::IsZeroDirection(const GradientDirectionType& direction)
{
  return gradients::IsZeroDirection(direction);
}

template <typename TImage>
std::string DWIQCFilterBase<TImage>::FormatGradient(const GradientDirectionType& direction)
{
  std::ostringstream text;
  // A new stream takes the global locale, which could write a decimal comma; the classic one keeps
  // the point.
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(6);
  // The width of nine leaves room for a minus sign: 1 becomes " 1.000000" and -0.5 becomes
  // "-0.500000", so the columns line up.
  text << std::setw(9) << direction[0] << "    " << std::setw(9) << direction[1] << "    "
       << std::setw(9) << direction[2];
  return text.str();
}

template <typename TImage> void DWIQCFilterBase<TImage>::PrepareGradientBookkeeping()
{
  // A second update starts afresh instead of appending to the first one's.
  b0 = -1.0;
  bValues.clear();
  qcResults.clear();
  m_ExclusionReasons.clear();
  parseGradientDirections();
  const unsigned int volumes = this->GetInput()->GetVectorLength();
  // Tested before any flag is set, because later loops use a gradient's index to read qcResults
  // and a component's index to read the same flags.
  if (m_GradientDirectionContainer->Size() != volumes)
  {
    itkExceptionMacro(<< "The DWI header gives " << m_GradientDirectionContainer->Size()
                      << " gradient directions for " << volumes
                      << " volumes; every volume needs exactly one.");
  }
  collectDiffusionStatistics();
  initializeQCResullts();
}

template <typename TImage> void DWIQCFilterBase<TImage>::parseGradientDirections()
{
  m_GradientDirectionContainer = GradientDirectionContainerType::New();
  const zentrel::dwigradients::BValueReading bValue = zentrel::dwigradients::ReadGradientTable(
      this->GetInput()->GetMetaDataDictionary(), m_GradientDirectionContainer);
  if (bValue.found)
    b0 = bValue.value;

  // Without a b-value in the header b0 is still the -1 set by PrepareGradientBookkeeping. bValues
  // then stays empty, while the directions read above remain usable.
  if (b0 < 0.0)
  {
    std::cout << "BValue not specified in header file" << std::endl;
    return;
  }
  for (unsigned int i = 0; i < m_GradientDirectionContainer->Size(); ++i)
  {
    // Adding 0.5 before the cut to int rounds to the nearest whole b-value: a factor of 0.6667
    // with b0 1000 gives 667.2, stored as 667.
    const double b = gradients::ShellValue(m_GradientDirectionContainer->ElementAt(i)) * b0 + 0.5;
    bValues.push_back(static_cast<double>(static_cast<int>(b)));
  }
  if (m_GradientDirectionContainer->Size() <= 6)
    std::cout << "Gradient Images Less than 6" << std::endl;
}

template <typename TImage> void DWIQCFilterBase<TImage>::collectDiffusionStatistics()
{
  const gradients::DirectionStatistics statistics = gradients::CollectStatistics(
      zentrel::dwigradients::GroupDirections(*m_GradientDirectionContainer));
  baselineNumber = statistics.baselines;
  gradientDirNumber = statistics.Directions();
  bValueNumber = statistics.shells;
  repetitionNumber = statistics.Repetition();
  // Every volume that is not a baseline counts as a gradient volume, repetitions included: 70
  // volumes with 6 baselines give 64.
  gradientNumber = static_cast<int>(m_GradientDirectionContainer->Size()) - baselineNumber;
}

template <typename TImage> void DWIQCFilterBase<TImage>::initializeQCResullts()
{
  // This appends, so it relies on PrepareGradientBookkeeping having emptied the flags; otherwise a
  // second update would double their number.
  qcResults.insert(qcResults.end(), this->GetInput()->GetVectorLength(), true);
  m_ExclusionReasons.resize(qcResults.size());
}

template <typename TImage>
void DWIQCFilterBase<TImage>::ExcludeWithReason(std::size_t volume, const std::string& reason)
{
  // at() throws std::out_of_range for a volume without a flag, before anything is changed. The
  // left counts do not follow this change until collectLeftDiffusionStatistics runs.
  qcResults.at(volume) = false;
  m_ExclusionReasons.resize(qcResults.size());
  // One line each: the reason may come from a toolkit message.
  std::string line = reason;
  // Tabs are replaced too, since they separate the cells of the machine-readable rows.
  for (char& c : line)
    if (c == '\n' || c == '\r' || c == '\t')
      c = ' ';
  m_ExclusionReasons[volume] = line;
}

template <typename TImage>
void DWIQCFilterBase<TImage>::WriteExclusionReasons(std::ostream& report,
                                                    const std::string& machinePrefix,
                                                    int numberWidth) const
{
  for (std::size_t v = 0; v < m_ExclusionReasons.size(); ++v)
  {
    // An empty text marks a volume without a stated reason, so a volume whose flag alone was
    // cleared gets no line here.
    if (m_ExclusionReasons[v].empty())
      continue;
    // The prefix selects the layout. With prefix "P", width 10 and volume 12 the line starts with
    // "P", a tab, eight blanks, "12" and a tab.
    if (machinePrefix.empty())
      report << "  Gradient " << ReportVolumeNumber(v) << ": ";
    else
      report << machinePrefix << "\t" << std::setw(numberWidth) << ReportVolumeNumber(v) << "\t";
    report << m_ExclusionReasons[v] << std::endl;
  }
}

// Must run after the last change of a keep flag and before FinishOutputInformation, because
// GetKeptCount, and with it the output's vector length, comes from the counts stored here.
template <typename TImage> void DWIQCFilterBase<TImage>::collectLeftDiffusionStatistics()
{
  const auto groups =
      zentrel::dwigradients::GroupDirections(*m_GradientDirectionContainer, &qcResults);
  DiffusionDirHistOutput.clear();
  // Each group gets a histogram entry, even with a count of 0, so the histogram can be longer than
  // the number of directions left.
  for (const gradients::DirectionGroup& group : groups)
  {
    const GradientDirectionType& d = group.direction;
    DiffusionDirHistOutput.push_back({{d[0], d[1], d[2]}, group.count});
  }
  // Kept volumes only: a group opened by a dropped volume counts 0.
  const gradients::DirectionStatistics left = gradients::CollectStatistics(groups, 1);
  baselineLeftNumber = left.baselines;
  repetitionLeftNumber = left.counts;
  gradientLeftNumber = left.GradientVolumes();
  gradientDirLeftNumber = left.DirectionsWithVolumes();
  bValueLeftNumber = left.shells;
}

// Starts from an empty dictionary and carries over only the entries named here, so other input
// entries do not reach the result. The argument needs one flag per gradient direction.
template <typename TImage>
MetaDataDictionary DWIQCFilterBase<TImage>::BuildHeader(const std::vector<bool>& listed) const
{
  const MetaDataDictionary& input = this->GetInput()->GetMetaDataDictionary();
  MetaDataDictionary header;

  // A measurement frame is copied only in the form the NRRD writer takes.
  std::vector<std::vector<double>> frame;
  // ExposeMetaData returns false when the key is absent or holds another type, so such an entry is
  // left out rather than written with a default. The same holds for the entries below.
  if (ExposeMetaData(input, "NRRD_measurement frame", frame))
    EncapsulateMetaData(header, "NRRD_measurement frame", frame);

  std::string text;
  if (ExposeMetaData(input, "modality", text))
    EncapsulateMetaData(header, "modality", text);
  for (int axis = 0; axis < 3; ++axis)
  {
    // Kept under the reader's names, which the NRRD writer also reads.
    const std::string thickness = "NRRD_thicknesses[" + std::to_string(axis) + "]";
    double value = 0.0;
    if (ExposeMetaData(input, thickness, value))
      EncapsulateMetaData(header, thickness, value);
    const std::string centering = "NRRD_centerings[" + std::to_string(axis) + "]";
    if (ExposeMetaData(input, centering, text))
      EncapsulateMetaData(header, centering, text);
  }
  if (ExposeMetaData(input, "DWMRI_b-value", text))
    EncapsulateMetaData(header, "DWMRI_b-value", text);

  unsigned int number = 0;
  for (unsigned int i = 0; i < m_GradientDirectionContainer->Size(); ++i)
  {
    if (!listed[i])
      continue;
    std::ostringstream key;
    // The number advances for listed volumes only, which keeps the keys free of gaps and in step
    // with the copied components. Flags 1, 0, 1, 1 put volumes 0, 2 and 3 under
    // DWMRI_gradient_0000, 0001 and 0002.
    key << "DWMRI_gradient_" << std::setw(4) << std::setfill('0') << number++;
    EncapsulateMetaData(header, key.str(),
                        FormatGradient(m_GradientDirectionContainer->ElementAt(i)));
  }
  return header;
}

template <typename TImage> void DWIQCFilterBase<TImage>::FinishOutputInformation()
{
  this->CheckDoneOn();
  OutputImageType* output = this->GetOutput();
  const bool all = OutputKeepsAllVolumes();
  // This length must equal the number of components that ThreadedGenerateData fills per voxel, so
  // both ask OutputKeepsAllVolumes. The header below follows the same choice, giving one gradient
  // key per component.
  output->SetVectorLength(all ? static_cast<unsigned int>(qcResults.size())
                              : static_cast<unsigned int>(GetKeptCount()));
  output->SetMetaDataDictionary(
      BuildHeader(all ? std::vector<bool>(qcResults.size(), true) : qcResults));
}

// Runs on several threads at once, each with its own region of the output. The flags and counts
// are only read here, so they must not change while the output is generated.
template <typename TImage>
void DWIQCFilterBase<TImage>::ThreadedGenerateData(const OutputImageRegionType& region,
                                                   ThreadIdType threadId)
{
  itkDebugMacro(<< "Actually executing");
  const bool all = OutputKeepsAllVolumes();
  // With no volume kept the output's vector length is 0 and there is nothing to copy. The message
  // comes from each thread that gets a region.
  if (GetKeptCount() == 0 && !all)
  {
    std::cout << "0 gradient left" << std::endl;
    return;
  }

  const InputImageType* input = this->GetInput();
  OutputImageType* output = this->GetOutput();
  ImageRegionConstIterator<InputImageType> in(input, region);
  ImageRegionIterator<OutputImageType> out(output, region);
  // One pixel buffer serves the whole region; each pass overwrites all its components, provided
  // the kept count matches the flags.
  typename OutputImageType::PixelType pixel(output->GetVectorLength());
  ProgressReporter progress(this, threadId, region.GetNumberOfPixels(), 100);
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    const typename InputImageType::PixelType source = in.Get();
    unsigned int k = 0;
    // k counts the components written and c those read: flags 1, 0, 1 turn (10, 20, 30) into (10,
    // 30).
    for (unsigned int c = 0; c < source.GetSize(); ++c)
      if (all || qcResults[c])
        pixel[k++] = source[c];
    out.Set(pixel);
    progress.CompletedPixel();
  }
}

// Works from the flags alone, so it also returns the dropped volumes of a filter whose output
// keeps them all. It reads the input's voxels directly, so the input must still hold its whole
// largest region in memory.
template <typename TImage> typename TImage::Pointer DWIQCFilterBase<TImage>::GetExcludedGradients()
{
  if (!m_CheckDone)
    return nullptr;
  const InputImageType* input = this->GetInput();
  const unsigned int volumes = input->GetVectorLength();
  // Relies on the stored left counts, which equal the number of volumes only if nothing was
  // dropped.
  if (static_cast<unsigned int>(GetKeptCount()) == volumes)
  {
    std::cout << "No gradient excluded" << std::endl;
    return nullptr;
  }

  std::vector<bool> dropped(qcResults.size());
  for (std::size_t i = 0; i < qcResults.size(); ++i)
    dropped[i] = !qcResults[i];

  excludedDwiImage = TImage::New();
  excludedDwiImage->CopyInformation(input);
  excludedDwiImage->SetRegions(input->GetLargestPossibleRegion());
  // Must come after CopyInformation, which brings the input's own vector length, and before
  // Allocate, which sizes the buffer by it. With 70 volumes and 65 kept, each voxel gets 5
  // components.
  excludedDwiImage->SetVectorLength(volumes - GetKeptCount());
  excludedDwiImage->Allocate();
  excludedDwiImage->SetMetaDataDictionary(BuildHeader(dropped));

  ImageRegionConstIterator<InputImageType> in(input, input->GetLargestPossibleRegion());
  ImageRegionIterator<TImage> out(excludedDwiImage, excludedDwiImage->GetLargestPossibleRegion());
  typename TImage::PixelType pixel(excludedDwiImage->GetVectorLength());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    const typename InputImageType::PixelType source = in.Get();
    unsigned int k = 0;
    // The complement of the copy in ThreadedGenerateData: the dropped components move up in their
    // old order, matching the keys that BuildHeader numbered from the same flags.
    for (unsigned int c = 0; c < volumes; ++c)
      if (dropped[c])
        pixel[k++] = source[c];
    out.Set(pixel);
  }
  return excludedDwiImage;
}

template <typename TImage> bool DWIQCFilterBase<TImage>::OpenReportFile(std::ofstream& report)
{
  // Cleared first, even when no report is wanted, so that the flag speaks of the latest attempt
  // only.
  m_ReportWriteFailed = false;
  if (m_ReportFileName.empty())
    return false;
  // The leading :: selects the free function; without it the name would find this member instead.
  if (::OpenReportFile(report, m_ReportFileName, m_ReportFileMode == 1))
    return true;
  std::cerr << "Error: Cannot write file " << m_ReportFileName << std::endl;
  m_ReportWriteFailed = true;
  return false;
}

template <typename TImage> void DWIQCFilterBase<TImage>::FinishReport(std::ofstream& report)
{
  // Closing writes out the text still buffered and sets the fail state if that does not succeed,
  // so the test has to come after it.
  report.close();
  if (!report.fail())
    return;
  std::cerr << "Error: Cannot write file " << m_ReportFileName << std::endl;
  m_ReportWriteFailed = true;
}

template <typename TImage> void DWIQCFilterBase<TImage>::writeReport()
{
  std::ofstream report;
  if (!OpenReportFile(report))
    return;
  // A type other than these three still opens and closes the file but adds no section to it.
  if (m_ReportType == 0)
    WriteShortReport(report);
  else if (m_ReportType == 1)
    WriteFullReport(report);
  else if (m_ReportType == 2)
    WriteMachineReadableReport(report);
  FinishReport(report);
}

// Prints the counts and histogram as collectLeftDiffusionStatistics last stored them, but the
// flags as they are now, so that method must have run after the last flag change.
template <typename TImage>
void DWIQCFilterBase<TImage>::WriteLeftGradientInformation(std::ostream& report,
                                                           const LeftSectionLayout& layout) const
{
  using zentrel::dwiqcreport::directionTriple;
  report << "Left Diffusion Gradient information:" << std::endl;
  report << "\tbValueLeftNumber: " << bValueLeftNumber << std::endl;
  report << "\tbaselineLeftNumber: " << baselineLeftNumber << std::endl;
  report << "\tgradientDirLeftNumber: " << gradientDirLeftNumber << std::endl;
  report << std::endl;

  std::ostringstream included;
  // The label is padded in a stream of its own so that the alignment does not carry over to the
  // report. The tab counts as one of the 34 characters, so right alignment puts 25 blanks before
  // it.
  included << (layout.includedLabelAfterBlanks ? std::right : std::left) << std::setw(34)
           << "\tIncluded";
  report << "\t# \tDirVector" << included.str() << std::endl;
  for (unsigned int i = 0; i < m_GradientDirectionContainer->Size(); ++i)
  {
    const GradientDirectionType& d = m_GradientDirectionContainer->ElementAt(i);
    std::string row = directionTriple(d[0], d[1], d[2]);
    // The triple's last two characters give way to the layout's bracket, which may have another
    // length.
    row.replace(row.size() - 2, 2, layout.tableRowBracket);
    report << "\t" << ReportVolumeNumber(i) << row << "\t" << (qcResults[i] ? 1 : 0) << std::endl;
  }
  report << std::endl;

  report << "Left Gradient Direction Histogram: " << std::endl;
  report << "\t# \tDirVector" << zentrel::dwiqcreport::rightAligned("\tRepLeft", 34) << std::endl;
  // These rows are numbered by group from 0, unlike the table above, which uses the report's
  // volume numbers.
  for (std::size_t j = 0; j < DiffusionDirHistOutput.size(); ++j)
  {
    const std::vector<double>& d = DiffusionDirHistOutput[j].gradientDir;
    report << "\t" << j << directionTriple(d[0], d[1], d[2]) << "\t"
           << DiffusionDirHistOutput[j].repetitionNumber << std::endl;
  }
}

template <typename TImage>
void DWIQCFilterBase<TImage>::WriteMachineReadableLeftInformation(
    std::ostream& report, const MachineLeftSectionLayout& layout) const
{
  using zentrel::dwiqcreport::fixedValue;
  using Heading = typename MachineLeftSectionLayout::Heading;
  // Pads a heading's last cell as the layout asks, its leading tab included: "\tRepLeft" has 8
  // characters, so RightAligned puts 26 blanks before the tab and LeftAligned puts them after the
  // text.
  const auto lastCell = [](const char* cell, Heading heading)
  {
    std::ostringstream text;
    if (heading != Heading::Plain)
      text << (heading == Heading::RightAligned ? std::right : std::left) << std::setw(34);
    text << cell;
    return text.str();
  };
  // Starts with a tab as well, so that it can follow the number cell directly.
  const auto tabbed = [](double x, double y, double z)
  { return "\t" + fixedValue(x) + "\t" + fixedValue(y) + "\t" + fixedValue(z); };

  report << layout.countsPrefix << "bValueLeftNumber " << bValueLeftNumber << std::endl;
  report << layout.countsPrefix << "baselineLeftNumber " << baselineLeftNumber << std::endl;
  report << layout.countsPrefix << "gradientDirLeftNumber " << gradientDirLeftNumber << std::endl;
  report << std::endl;

  // Each row repeats this name, so a reader can pick out the table's lines by their first cell.
  // With tablePrefix "P" they start with "P_diff_grad".
  const std::string volumes = layout.tablePrefix + "_diff_grad";
  report << volumes << layout.volumeNumberCell << "\tx\ty\tz"
         << lastCell("\tIncluded", layout.volumeHeading) << std::endl;
  for (unsigned int i = 0; i < m_GradientDirectionContainer->Size(); ++i)
  {
    const GradientDirectionType& d = m_GradientDirectionContainer->ElementAt(i);
    report << volumes << "\t" << ReportVolumeNumber(i) << tabbed(d[0], d[1], d[2]) << "\t"
           << (qcResults[i] ? 1 : 0) << std::endl;
  }
  report << std::endl;

  const std::string histogram = layout.tablePrefix + "_grad_dir_histogram";
  report << histogram << layout.histogramNumberCell << "\tx\ty\tz"
         << lastCell("\tRepLeft", layout.histogramHeading) << std::endl;
  for (std::size_t j = 0; j < DiffusionDirHistOutput.size(); ++j)
  {
    const std::vector<double>& d = DiffusionDirHistOutput[j].gradientDir;
    // j is the group's place in the histogram, not a volume number. The brackets affect these rows
    // only; the volume table above is tab-separated in either case.
    report << histogram << "\t" << j
           << (layout.histogramInBrackets ? zentrel::dwiqcreport::directionTriple(d[0], d[1], d[2])
                                          : tabbed(d[0], d[1], d[2]))
           << "\t" << DiffusionDirHistOutput[j].repetitionNumber << std::endl;
  }
}

template <typename TImage>
void DWIQCFilterBase<TImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "ReportFileName: " << m_ReportFileName << std::endl;
  os << indent << "ReportFileMode: " << m_ReportFileMode << std::endl;
  os << indent << "ReportType: " << m_ReportType << std::endl;
  os << indent << "CheckDone: " << m_CheckDone << std::endl;
}
} // namespace itk
