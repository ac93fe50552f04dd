/*
 * Registers a diffusion-weighted image's gradient volumes to one reference volume and delivers the
 * reference and the registered volumes as an unsigned short vector image. The whole correction
 * runs in GenerateOutputInformation, because the output's vector length and header depend on its
 * result; ThreadedGenerateData then just converts the finished float image. correct() splits the
 * input into baselines and gradients, feeds the engine and leaves its image in corr and the turned
 * directions in m_OutputGradientDirectionContainer. The statistics, the report and the new header
 * are built from these two, so correct() has to come first.
 */
#pragma once

#include "itkDWIEddyCurrentHeadMotionCorrector.h"

#include "DWIGradientTable.h"
#include "DWIQCReportFormat.h"
#include "GradientStatistics.h"
#include "itkCorrectionExceptionMacro.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkMetaDataObject.h>
#include <itkProgressReporter.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>

namespace zentrel::eddycorrection
{
// A registered value as a voxel: truncated toward zero, within the voxel range.
inline unsigned short voxelValue(float value)
{
  // 65535 is exactly representable as a float, so the comparison below has no rounding error.
  constexpr float kMaximum = std::numeric_limits<unsigned short>::max();
  // The negated test also catches NaN, for which a plain "value <= 0" would be false and let it
  // reach the cast.
  if (!(value > 0.0f))
    return 0;
  // Converting a float beyond the target range is undefined behaviour, so large values are clamped
  // before the cast: 70000 becomes 65535, while 812.9 goes on to the cast and becomes 812.
  if (value >= kMaximum)
    return std::numeric_limits<unsigned short>::max();
  return static_cast<unsigned short>(value);
}

// Pads the number to four digits, so 7 gives DWMRI_gradient_0007. The dictionary sorts its keys as
// text, and the padding makes that order equal the numeric one up to 9999.
inline std::string gradientKey(unsigned int number)
{
  std::ostringstream key;
  key << "DWMRI_gradient_" << std::setw(4) << std::setfill('0') << number;
  return key.str();
}

// The row ends without a line break, so that the caller can append its own last column.
inline std::string reportRow(std::size_t number, double x, double y, double z)
{
  using zentrel::dwiqcreport::fixedValue;
  std::ostringstream row;
  row << "\t" << number << "\t[ " << fixedValue(x) << ", " << fixedValue(y) << ", " << fixedValue(z)
      << " ] ";
  return row.str();
}
} // namespace zentrel::eddycorrection

namespace itk
{
// Runs the complete correction during the information pass. Without an input or an output it
// returns quietly; a failed check throws, and the output then gets neither a new length nor a new
// header.
template <typename TImage>
void DWIEddyCurrentHeadMotionCorrector<TImage>::GenerateOutputInformation()
{
  Superclass::GenerateOutputInformation();
  const InputImageType* input = this->GetInput();
  OutputImageType* output = this->GetOutput();
  if (!input || !output)
    return;

  // The flag is lowered before anything can throw, so a failed run does not keep the "done" state
  // of an earlier one.
  this->CorrectDoneOff();
  // The settings are checked first because correct() converts the signed ones to unsigned.
  CheckSettings();
  this->PrepareGradientBookkeeping();
  correct();

  const std::size_t directions = m_OutputGradientDirectionContainer->Size();
  // corr holds the reference plus one volume per gradient, but the engine gives no direction for a
  // volume whose registration threw. With 30 gradients and one failure, 31 - 1 = 30 differs from
  // 29 and the run ends here, before an all-zero volume can reach the output.
  if (corr->GetVectorLength() - 1 != directions)
  {
    std::cout << "ERROR: Gradient # and Diffusion Direction # mismatch!" << std::endl;
    zentrelCorrectionExceptionMacro(
        << "Gradient # and Diffusion Direction # mismatch! " << directions << " of "
        << corr->GetVectorLength() - 1
        << " gradient volumes were registered; the DWI is not corrected.");
  }

  // This fills the histogram and the counts that writeReport() prints, so the two calls cannot be
  // swapped.
  collectOutputLeftStatistics();
  writeReport();
  this->CorrectDoneOn();

  // The length must be known before the pipeline allocates the output buffer, as
  // ThreadedGenerateData writes this many components per voxel.
  output->SetVectorLength(corr->GetVectorLength());
  output->SetMetaDataDictionary(CorrectedHeader());
}

// Rejects settings the engine cannot use. The last two tests also guard the casts in correct(),
// where a negative value would turn into a huge unsigned one.
template <typename TImage> void DWIEddyCurrentHeadMotionCorrector<TImage>::CheckSettings() const
{
  // The engine rescales intensities to [0, bins - 1]; a single bin would flatten the images to the
  // constant 0.
  if (m_NumberOfBins < 2)
  {
    zentrelCorrectionExceptionMacro(<< "NumberOfBins is " << m_NumberOfBins
                                    << ": the intensities need at least 2 levels.");
  }
  // Zero passes, because the engine takes it as a request to use the whole reference instead of a
  // sample.
  if (m_Samples < 0)
  {
    zentrelCorrectionExceptionMacro(<< "Samples is " << m_Samples
                                    << ": no negative number of samples.");
  }
  if (m_MaxNumberOfIterations < 0)
  {
    zentrelCorrectionExceptionMacro(<< "MaxNumberOfIterations is " << m_MaxNumberOfIterations
                                    << ": no negative iteration limit.");
  }
}

// Sorts the input's components into baselines and gradients, registers the gradients and stores
// the results in corr and m_OutputGradientDirectionContainer. Both containers are created anew, so
// a repeated run does not append to old directions.
template <typename TImage> void DWIEddyCurrentHeadMotionCorrector<TImage>::correct()
{
  const MetaDataDictionary header = this->GetInput()->GetMetaDataDictionary();
  m_FeedinGradientDirectionContainer = GradientDirectionContainerType::New();
  m_OutputGradientDirectionContainer = GradientDirectionContainerType::New();

  // The directions as the family read them, key by key in the same order.
  std::vector<EngineType::DirectionType> inputDirections;
  // Both lists hold component numbers of the input, which Component() and ReferenceImage() use
  // directly.
  std::vector<unsigned int> gradientIndices;
  std::vector<unsigned int> baselineIndices;
  // k counts gradient keys and skips other header entries, so it serves as both the index into the
  // direction container and the component number. This needs one container entry per gradient key,
  // in key order.
  unsigned int k = 0;
  for (const std::string& key : header.GetKeys())
  {
    if (key.find("DWMRI_gradient") == std::string::npos)
      continue;
    std::string text;
    ExposeMetaData<std::string>(header, key, text);
    std::cout << text << std::endl;
    const GradientDirectionType& direction = this->m_GradientDirectionContainer->ElementAt(k);
    // A zero direction marks a baseline. For directions 0, g1, 0, g2 the baselines are components
    // 0 and 2 and the gradients 1 and 3.
    if (Superclass::IsZeroDirection(direction))
      baselineIndices.push_back(k);
    else
    {
      inputDirections.push_back(direction);
      m_FeedinGradientDirectionContainer->InsertElement(m_FeedinGradientDirectionContainer->Size(),
                                                        direction);
      gradientIndices.push_back(k);
    }
    ++k;
  }
  std::cout << "gradient size:" << gradientIndices.size()
            << "  baseline size: " << baselineIndices.size() << std::endl;

  // A fresh engine for every correction: its lists only grow.
  re = EngineType();
  // An unusable frame throws here, before any volume has been copied.
  re.SetMeasurementFrame(MeasurementFrame());
  // Directions and moving images are matched by position alone. Both follow the order in which the
  // loop above met the gradients, so neither may be reordered separately.
  re.SetGradients(inputDirections);
  re.SetFixedImage(ReferenceImage(baselineIndices));
  for (unsigned int b : baselineIndices)
    re.SetBaseLines(Component(b));
  for (unsigned int g : gradientIndices)
    re.SetMovingImage(Component(g));

  // CheckSettings() has ruled out negative values, so these casts keep the numbers unchanged.
  re.SetNumberOfBins(static_cast<unsigned int>(m_NumberOfBins));
  re.SetSamples(static_cast<unsigned int>(m_Samples));
  re.SetTranslationScale(m_TranslationScale);
  re.SetStepLength(m_StepLength);
  re.SetFactor(m_Factor);
  re.SetMaxNumberOfIterations(static_cast<unsigned int>(m_MaxNumberOfIterations));

  // The turned directions exist only after Registration() and must be copied out before the engine
  // is replaced below.
  corr = re.Registration();
  for (const EngineType::DirectionType& direction : re.GetGradients())
    m_OutputGradientDirectionContainer->InsertElement(m_OutputGradientDirectionContainer->Size(),
                                                      direction);
  // Its float copies of every volume are not needed once the result is taken.
  re = EngineType();
}

// Any reading except Malformed is accepted, and the frame is returned as the reader left it.
template <typename TImage>
auto DWIEddyCurrentHeadMotionCorrector<TImage>::MeasurementFrame() const -> EngineType::FrameType
{
  EngineType::FrameType frame;
  if (zentrel::dwigradients::ReadMeasurementFrame(this->GetInput()->GetMetaDataDictionary(),
                                                  frame) ==
      zentrel::dwigradients::FrameReading::Malformed)
  {
    zentrelCorrectionExceptionMacro(
        << "The DWI's measurement frame is not three vectors of three numbers.");
  }
  return frame;
}

// Copies one component into a separate float volume with the input's geometry, since the engine
// works on scalar images. The input's largest region must already be buffered, because the
// iterator walks all of it.
template <typename TImage>
auto DWIEddyCurrentHeadMotionCorrector<TImage>::Component(unsigned int component) const
    -> EngineType::ImagePointer
{
  const InputImageType* input = this->GetInput();
  auto volume = EngineType::ImageType::New();
  volume->CopyInformation(input);
  volume->SetRegions(input->GetLargestPossibleRegion());
  volume->Allocate();
  ImageRegionConstIterator<InputImageType> in(input, input->GetLargestPossibleRegion());
  ImageRegionIterator<EngineType::ImageType> out(volume, volume->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
    out.Set(static_cast<float>(in.Get()[component]));
  return volume;
}

// Averages the baselines voxel by voxel into the volume that the gradients are registered to.
// Without a baseline, component 0 stands in as the reference.
template <typename TImage>
auto DWIEddyCurrentHeadMotionCorrector<TImage>::ReferenceImage(
    const std::vector<unsigned int>& baselines) const -> EngineType::ImagePointer
{
  if (baselines.empty())
    return Component(0);
  const InputImageType* input = this->GetInput();
  auto mean = EngineType::ImageType::New();
  mean->CopyInformation(input);
  mean->SetRegions(input->GetLargestPossibleRegion());
  mean->Allocate();
  ImageRegionConstIterator<InputImageType> in(input, input->GetLargestPossibleRegion());
  ImageRegionIterator<EngineType::ImageType> out(mean, mean->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    const typename InputImageType::PixelType voxel = in.Get();
    // Summing in double keeps the mean accurate before it is narrowed: 100, 101 and 103 give 304 /
    // 3 = 101.33, and the fraction survives in the float volume.
    double sum = 0.0;
    for (unsigned int b : baselines)
      sum += voxel[b];
    out.Set(static_cast<float>(sum / static_cast<double>(baselines.size())));
  }
  return mean;
}

// Recomputes the "left" counts and the direction histogram for the corrected image, in which the
// input's baselines have become one. The list is therefore started with a single zero direction.
template <typename TImage>
void DWIEddyCurrentHeadMotionCorrector<TImage>::collectOutputLeftStatistics()
{
  // The output's directions: the mean baseline, then the turned ones.
  std::vector<gradients::Direction> directions{gradients::Direction(0.0, 0.0, 0.0)};
  for (unsigned int i = 0; i < m_OutputGradientDirectionContainer->Size(); ++i)
    directions.push_back(m_OutputGradientDirectionContainer->ElementAt(i));
  const std::vector<gradients::DirectionGroup> groups = gradients::GroupDirections(directions);

  // Cleared first because the groups are appended, and a second run would otherwise list them
  // twice.
  this->DiffusionDirHistOutput.clear();
  for (const gradients::DirectionGroup& group : groups)
  {
    const gradients::Direction& d = group.direction;
    this->DiffusionDirHistOutput.push_back({{d[0], d[1], d[2]}, group.count});
  }
  const gradients::DirectionStatistics left = gradients::CollectStatistics(groups, 1);
  this->baselineLeftNumber = left.baselines;
  this->repetitionLeftNumber = left.counts;
  this->gradientLeftNumber = left.GradientVolumes();
  this->gradientDirLeftNumber = left.DirectionsWithVolumes();
  this->bValueLeftNumber = left.shells;
}

// Builds the output's header. The mask of false values drops the input's gradient keys, and new
// ones are numbered without gaps: 2 baselines and 30 gradients give keys 0000 to 0030, which
// matches the output's 31 components.
template <typename TImage>
MetaDataDictionary DWIEddyCurrentHeadMotionCorrector<TImage>::CorrectedHeader() const
{
  // The family's copied keys without the input's gradient keys.
  MetaDataDictionary header =
      this->BuildHeader(std::vector<bool>(this->m_GradientDirectionContainer->Size(), false));
  EncapsulateMetaData<std::string>(
      header, zentrel::eddycorrection::gradientKey(0),
      Superclass::FormatGradient(GradientDirectionType(0.0, 0.0, 0.0)));
  // The offset of one keeps key i + 1 on component i + 1, as component 0 is the reference.
  for (unsigned int i = 0; i < m_OutputGradientDirectionContainer->Size(); ++i)
    EncapsulateMetaData<std::string>(
        header, zentrel::eddycorrection::gradientKey(i + 1),
        Superclass::FormatGradient(m_OutputGradientDirectionContainer->ElementAt(i)));
  return header;
}

// Writes the settings, the input directions and the output histogram. If no report file is opened,
// the method returns without an error and the correction still counts as done.
template <typename TImage> void DWIEddyCurrentHeadMotionCorrector<TImage>::writeReport()
{
  std::ofstream report;
  if (!this->OpenReportFile(report))
    return;
  report << std::endl;
  report << "=============================================" << std::endl;
  report << "*  Eddy-Current and Head Motion Correcting  *" << std::endl;
  report << "=============================================" << std::endl;
  report << std::endl;

  report << "Parameters:" << std::endl;
  report << "  NumberOfBins: " << m_NumberOfBins << std::endl;
  report << "  m_Samples: " << m_Samples << std::endl;
  report << "  m_TranslationScale: " << m_TranslationScale << std::endl;
  report << "  m_StepLength: " << m_StepLength << std::endl;
  report << "  m_Factor: " << m_Factor << std::endl;
  report << "  m_MaxNumberOfIterations: " << m_MaxNumberOfIterations << std::endl;

  report << std::endl << "======" << std::endl;
  report << " Input Diffusion Gradient information:" << std::endl;
  report << "\tbValueLeftNumber: " << this->bValueLeftNumber << std::endl;
  report << "\tbaselineLeftNumber: " << this->baselineLeftNumber << std::endl;
  report << "\tgradientDirLeftNumber: " << this->gradientDirLeftNumber << std::endl;

  // Every input direction counts as included.
  const unsigned int inputs = this->m_GradientDirectionContainer->Size();
  std::ostringstream included;
  // The width counts the tab as one character: "\tIncluded" has 9, so 25 blanks follow it.
  included << std::left << std::setw(34) << "\tIncluded";
  report << std::endl << "\t# \tDirVector" << included.str() << std::endl;
  for (unsigned int i = 0; i < inputs; ++i)
  {
    const GradientDirectionType& d = this->m_GradientDirectionContainer->ElementAt(i);
    report << zentrel::eddycorrection::reportRow(this->ReportVolumeNumber(i), d[0], d[1], d[2])
           << "\t1" << std::endl;
  }

  // The heading follows the alignment the direction rows leave behind:
  // right after a row, left (as "\tIncluded") without any.
  std::ostringstream repLeft;
  // "\tRepLeft" has 8 characters, so right alignment puts 26 blanks before its tab and left
  // alignment puts them after the text.
  repLeft << (inputs > 0 ? std::right : std::left) << std::setw(34) << "\tRepLeft";
  report << std::endl << "Output Gradient Direction Histogram: " << std::endl;
  report << "\t# \tDirVector" << repLeft.str() << std::endl;
  for (std::size_t i = 0; i < this->DiffusionDirHistOutput.size(); ++i)
  {
    const std::vector<double>& d = this->DiffusionDirHistOutput[i].gradientDir;
    // The number in this table is the position of a direction group, not of a volume.
    report << zentrel::eddycorrection::reportRow(i, d[0], d[1], d[2]) << "\t"
           << this->DiffusionDirHistOutput[i].repetitionNumber << std::endl;
  }
  this->FinishReport(report);
}

// Converts one thread's region of the registered image to voxels. The threads share corr for
// reading and write to separate regions, so no locking is needed.
template <typename TImage>
void DWIEddyCurrentHeadMotionCorrector<TImage>::ThreadedGenerateData(
    const OutputImageRegionType& outputRegion, ThreadIdType threadId)
{
  if (this->baselineLeftNumber + this->gradientLeftNumber == 0)
  {
    std::cout << "0 gradient left" << std::endl;
    return;
  }
  OutputImageType* output = this->GetOutput();
  const unsigned int components = corr->GetVectorLength();
  ImageRegionConstIterator<CorrectedImageType> in(corr, outputRegion);
  ImageRegionIterator<OutputImageType> out(output, outputRegion);
  // One pixel is sized here and refilled for each voxel, which avoids an allocation per voxel.
  typename OutputImageType::PixelType pixel(components);
  ProgressReporter progress(this, threadId, outputRegion.GetNumberOfPixels(), 100);
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    // Intensity scaling leaves fractions, so each component goes through voxelValue() instead of a
    // bare cast.
    const typename CorrectedImageType::PixelType values = in.Get();
    for (unsigned int c = 0; c < components; ++c)
      pixel[c] = zentrel::eddycorrection::voxelValue(values[c]);
    out.Set(pixel);
    progress.CompletedPixel();
  }
}

template <typename TImage>
void DWIEddyCurrentHeadMotionCorrector<TImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "DWI Eddy-Current Head Motion Corrector" << std::endl;
}
} // namespace itk
