/*
 * Corrects a DWI one volume at a time: a component is copied out, registered to the fixed image,
 * resampled through the transform found and written back into the interleaved output, and its
 * gradient is turned to match. One transform object runs through the whole loop, so the matrix
 * found for a volume is where the next one starts and results depend on volume order. The header
 * and the fixed image are checked before the output is allocated. The finished image reaches
 * m_Output only after the last volume, so an exception before then leaves GetOutput() null.
 */
#pragma once

#include "itkVectorImageRegisterAffineFilter.h"

#include "DWIGradientTable.h"
#include "FusedMattesMutualInformationImageToImageMetric.h"
#include "RegistrationWorkUnits.h"
#include "WithoutAddresses.h"

#include <itkAffineTransform.h>
#include <itkCenteredTransformInitializer.h>
#include <itkImageRegistrationMethod.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMetaDataObject.h>
#include <itkRegularStepGradientDescentOptimizer.h>
#include <itkResampleImageFilter.h>
#include <itkTransformFileWriter.h>
#include <itkVectorIndexSelectionCastImageFilter.h>
#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_inverse.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <vector>

namespace zentrel::affinecorrection
{
using Matrix3 = itk::Matrix<double, 3, 3>;
using Vector3 = vnl_vector_fixed<double, 3>;

// The metric samples the same positions in every run.
constexpr int kSamplingSeed = 76926294;

// The number is padded to at least four digits and never cut: 7 gives DWMRI_gradient_0007, 12345
// keeps its five digits.
inline std::string GradientKey(unsigned int volume)
{
  std::ostringstream key;
  key << "DWMRI_gradient_" << std::setw(4) << std::setfill('0') << volume;
  return key.str();
}

// The three numbers of a gradient key's text; false when there are fewer.
inline bool ReadGradient(const itk::MetaDataDictionary& header, unsigned int volume, Vector3& g)
{
  std::string text;
  if (!itk::ExposeMetaData<std::string>(header, GradientKey(volume), text))
    return false;
  std::istringstream numbers(text);
  numbers.imbue(std::locale::classic());
  // A failed extraction makes the later ones fail too, so one test covers all three. Text after
  // the third number is not looked at.
  return static_cast<bool>(numbers >> g[0] >> g[1] >> g[2]);
}

// " %18.15lf %18.15lf %18.15lf" in the C locale.
inline std::string FormatCorrectedGradient(const Vector3& g)
{
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(15);
  // The width lasts for one insertion only and is set again for each axis. 0.5 takes 17 characters
  // with 15 decimals, so the 18th leaves room for a minus sign and the columns line up.
  for (unsigned int axis = 0; axis < 3; ++axis)
    text << " " << std::setw(18) << g[axis];
  return text.str();
}

// True when every voxel is 0: such a volume holds nothing to register.
inline bool IsBlank(const itk::Image<unsigned short, 3>* volume)
{
  const unsigned short* values = volume->GetBufferPointer();
  const std::size_t voxels = volume->GetBufferedRegion().GetNumberOfPixels();
  return std::all_of(values, values + voxels, [](unsigned short v) { return v == 0; });
}

} // namespace zentrel::affinecorrection

namespace itk
{
// Setting the singular values to 1 drops stretch and shear and keeps the turn: a pure scaling such
// as diag(1.1, 1, 0.9) gives the identity, so it does not move a gradient.
template <typename TInputImage, typename TOutputImage>
auto VectorImageRegisterAffineFilter<TInputImage, TOutputImage>::orthogonalize(const MatrixType& m)
    -> MatrixType
{
  // A negative tolerance is relative to the largest singular value. Values under it become exactly
  // 0 in W, which is what the test against 0.0 below relies on, and they lower the rank.
  vnl_svd<double> svd(m.GetVnlMatrix().as_matrix(), -0.000001);
  vnl_matrix<double> kept(3, 3, 0.0);
  for (unsigned int i = 0; i < 3; ++i)
    kept(i, i) = svd.W(i) != 0.0 ? 1.0 : 0.0;
  // The transform's own turn: a mirrored solution would turn the direction
  // through a reflection.
  const vnl_matrix<double> nearest = svd.U() * svd.V().transpose();
  // Singular values come in descending order, so index 2 is the smallest. For diag(1, 1, -0.5) the
  // product U Vt is diag(1, 1, -1) with determinant -1, and reversing the third direction gives
  // the identity.
  if (svd.rank() == 3 && vnl_determinant(nearest) < 0.0)
    kept(2, 2) = -1.0;
  MatrixType result;
  result = svd.U() * kept * svd.V().transpose();
  return result;
}

// Changes the shared transform in place, from the initializer on, so after an exception it may
// hold a half-finished state that the caller must undo. The transform returned is a separate
// object, because the shared one is overwritten by the next volume.
template <typename TInputImage, typename TOutputImage>
auto VectorImageRegisterAffineFilter<TInputImage, TOutputImage>::RegisterVolume(
    FixedImageType* moving, TransformType* shared) const -> typename TransformType::Pointer
{
  using VolumeType = FixedImageType;
  using MetricType =
      zentrel::FusedMattesMutualInformationImageToImageMetric<FixedImageType, VolumeType>;
  using OptimizerType = RegularStepGradientDescentOptimizer;
  using InterpolatorType = LinearInterpolateImageFunction<VolumeType, double>;
  using RegistrationType = ImageRegistrationMethod<FixedImageType, VolumeType>;
  using InitializerType = CenteredTransformInitializer<TransformType, FixedImageType, VolumeType>;

  auto metric = MetricType::New();
  metric->SetNumberOfSpatialSamples(static_cast<SizeValueType>(m_NumberOfSpatialSamples));
  metric->ReinitializeSeed(zentrel::affinecorrection::kSamplingSeed);
  auto optimizer = OptimizerType::New();
  auto registration = RegistrationType::New();
  registration->SetMetric(metric);
  registration->SetOptimizer(optimizer);
  registration->SetInterpolator(InterpolatorType::New());
  registration->SetTransform(shared);
  registration->SetFixedImage(m_FixedImage);
  registration->SetMovingImage(moving);
  registration->SetFixedImageRegion(m_FixedImage->GetBufferedRegion());
  // The toolkit's threads share the metric's fixed work units, so that the
  // numbers do not depend on how many threads there are.
  registration->SetNumberOfWorkUnits(zentrel::kRegistrationWorkUnits);

  // Centre and translation from the centres of mass; the matrix stays the
  // one found for the volume before.
  auto initializer = InitializerType::New();
  initializer->SetTransform(shared);
  initializer->SetFixedImage(m_FixedImage);
  initializer->SetMovingImage(moving);
  initializer->MomentsOn();
  // The centres of mass are weighted by intensity, so neither image may be blank; GenerateData
  // rules that out before calling. This must also run before the parameters are read below, since
  // they carry the translation it sets.
  initializer->InitializeTransform();
  registration->SetInitialTransformParameters(shared->GetParameters());

  // The parameters are the nine matrix entries followed by the three translations. The optimizer
  // divides each derivative by its scale, so with the default of 1000 a translation has scale
  // 0.001 and its derivative counts a thousandfold, which lets it move by much larger amounts than
  // a matrix entry.
  OptimizerType::ScalesType scales(shared->GetNumberOfParameters());
  for (unsigned int p = 0; p < 9; ++p)
    scales[p] = 1.0;
  for (unsigned int p = 9; p < 12; ++p)
    scales[p] = 1.0 / static_cast<double>(m_TranslationScale);
  optimizer->SetScales(scales);
  // The step starts at the maximum and is multiplied by the relaxation factor when the gradient
  // changes direction; the search ends once it falls below the minimum or the iterations run out.
  // With the defaults, 0.2 halved eleven times is about 0.000098, the first value below 0.0001.
  optimizer->SetMaximumStepLength(m_MaximumStepLength);
  optimizer->SetMinimumStepLength(m_MinimumStepLength);
  optimizer->SetRelaxationFactor(m_RelaxationFactor);
  optimizer->SetNumberOfIterations(static_cast<SizeValueType>(m_NumberOfIterations));

  registration->Update();
  shared->SetParameters(registration->GetLastTransformParameters());
  auto finalTransform = TransformType::New();
  // The centre is not among the parameters and has to be copied by itself; otherwise the same
  // matrix would act about another point and shift the volume.
  finalTransform->SetCenter(shared->GetCenter());
  finalTransform->SetParameters(shared->GetParameters());
  return finalTransform;
}

template <typename TInputImage, typename TOutputImage>
void VectorImageRegisterAffineFilter<TInputImage, TOutputImage>::GenerateData()
{
  using namespace zentrel::affinecorrection;
  using VolumeType = FixedImageType;
  using ExtractorType = VectorIndexSelectionCastImageFilter<InputImageType, VolumeType>;
  using ResamplerType = ResampleImageFilter<VolumeType, VolumeType, double>;

  itkDebugMacro(<< "VectorImageRegisterAffineFilter::GenerateData()");
  // Results of an earlier run are dropped before any check can throw, so a failed run never shows
  // them as its own.
  m_Output = nullptr;
  m_UncorrectedVolumes.clear();
  const InputImageType* input = this->GetInput();
  if (!m_FixedImage)
  {
    itkExceptionMacro(<< "No fixed image: SetFixedImage must come before Update.");
  }
  // The copy at the end of the loop takes one value per output voxel from a buffer of the fixed
  // image's size, so the two sizes must agree.
  if (m_FixedImage->GetLargestPossibleRegion().GetSize() !=
      input->GetLargestPossibleRegion().GetSize())
  {
    itkExceptionMacro(<< "The fixed image's size "
                      << m_FixedImage->GetLargestPossibleRegion().GetSize()
                      << " differs from the DWI's " << input->GetLargestPossibleRegion().GetSize());
  }
  if (IsBlank(m_FixedImage))
  {
    itkExceptionMacro(<< "The fixed image is blank: no volume can be registered to it.");
  }
  const unsigned int volumes = input->GetVectorLength();
  const MetaDataDictionary inputHeader = input->GetMetaDataDictionary();
  std::vector<Vector3> gradients(volumes);
  // Every gradient is read before the first registration, so a bad key stops the run before the
  // long work begins.
  for (unsigned int i = 0; i < volumes; ++i)
    if (!ReadGradient(inputHeader, i, gradients[i]))
    {
      itkExceptionMacro(<< GradientKey(i) << " is missing or does not hold three numbers.");
    }
  // Directions live in the measurement frame, the transform in physical space.
  zentrel::dwigradients::FrameMatrix frameColumns;
  // An absent frame is accepted: the matrix is then the identity and gradients are taken to be in
  // physical space already.
  if (zentrel::dwigradients::ReadMeasurementFrame(inputHeader, frameColumns) ==
      zentrel::dwigradients::FrameReading::Malformed)
  {
    itkExceptionMacro(<< "The DWI's measurement frame is not three vectors of three numbers.");
  }
  const Matrix3 frame(frameColumns);
  if (vnl_determinant(frame.GetVnlMatrix().as_matrix()) == 0.0)
  {
    itkExceptionMacro(<< "The measurement frame cannot be inverted.");
  }
  const Matrix3 frameInverse(frame.GetInverse());

  typename OutputImageType::Pointer output = OutputImageType::New();
  output->CopyInformation(input);
  output->SetRegions(input->GetLargestPossibleRegion());
  // The buffer holds voxels times vector length values, so the length must be known before
  // Allocate.
  output->SetVectorLength(volumes);
  output->Allocate();
  // Starting from the whole input header means that a volume left as it was keeps its gradient key
  // without further work.
  output->SetMetaDataDictionary(inputHeader);

  auto extractor = ExtractorType::New();
  extractor->SetInput(input);
  auto resampler = ResamplerType::New();
  resampler->SetOutputParametersFromImage(m_FixedImage);
  // Output points that the transform takes outside the volume become 0.
  resampler->SetDefaultPixelValue(0);
  auto transform = TransformType::New();
  transform->SetIdentity();
  TransformFileWriter::Pointer transformWriter;
  if (!m_OutputParameterFile.empty())
  {
    transformWriter = TransformFileWriter::New();
    transformWriter->SetFileName(m_OutputParameterFile);
  }

  std::cout << "Register Volume " << std::flush;
  const std::size_t voxels = output->GetBufferedRegion().GetNumberOfPixels();
  for (unsigned int i = 0; i < volumes; ++i)
  {
    std::cout << "." << std::flush;
    itkDebugMacro(<< "Register Volume: \t" << i);
    // The extractor reuses one output image, so moving holds volume i only until the next pass.
    extractor->SetIndex(i);
    extractor->Update();
    VolumeType* moving = extractor->GetOutput();

    // Stays null for a volume that is not corrected; the steps below choose between resampling and
    // plain copying by it.
    typename TransformType::Pointer finalTransform;
    if (IsBlank(moving))
      m_UncorrectedVolumes.push_back({i, true, std::string()});
    else
    {
      // A failed registration leaves the next volume the matrix of the one before.
      const auto parameters = transform->GetParameters();
      // The initializer moves the centre too, so it is saved beside the parameters. Both are
      // copies, as auto drops the reference that the getters return; references would change along
      // with the transform.
      const auto centre = transform->GetFixedParameters();
      try
      {
        // Only a toolkit exception marks the volume as uncorrected; an exception of another type
        // ends the run.
        finalTransform = RegisterVolume(moving, transform);
      }
      catch (const ExceptionObject& error)
      {
        transform->SetFixedParameters(centre);
        transform->SetParameters(parameters);
        m_UncorrectedVolumes.push_back(
            {i, false, zentrel::WithoutAddresses(error.GetDescription())});
      }
    }
    if (transformWriter)
    {
      // One transform per volume: a volume left as it was has the identity.
      auto written = finalTransform;
      if (!written)
      {
        written = TransformType::New();
        written->SetIdentity();
      }
      transformWriter->AddTransform(written);
    }

    const VolumeType::PixelType* values = moving->GetBufferPointer();
    if (finalTransform)
    {
      resampler->SetInput(moving);
      resampler->SetTransform(finalTransform);
      resampler->Update();
      values = resampler->GetOutput()->GetBufferPointer();
      // The volume now shows the head as the fixed image does: its gradient
      // turns by the inverse rotation, taken in physical space.
      const MatrixType rotation = orthogonalize(finalTransform->GetMatrix());
      // Read from the right: frame takes the stored gradient to physical space, the transpose
      // undoes the rotation, and frameInverse returns to the measurement frame. With an identity
      // frame and a rotation taking x to y, the gradient (0, 1, 0) becomes (1, 0, 0).
      const Matrix3 turn = frameInverse * Matrix3(rotation.GetTranspose()) * frame;
      const Vector3 corrected = turn.GetVnlMatrix() * gradients[i];
      EncapsulateMetaData<std::string>(output->GetMetaDataDictionary(), GradientKey(i),
                                       FormatCorrectedGradient(corrected));
    }
    // Straight into component i of every voxel: both buffers run in the same order.
    typename OutputImageType::InternalPixelType* target = output->GetBufferPointer() + i;
    // Component i of voxel v lies at v * volumes + i: with 30 volumes, component 2 of voxel 5 is
    // element 152.
    for (std::size_t v = 0; v < voxels; ++v, target += volumes)
      *target = values[v];

    // Called after the voxels and the key are written. GetOutput() is still null at this point,
    // which is why the image is handed over as an argument.
    if (m_VolumeCorrected)
      m_VolumeCorrected(output.GetPointer(), i);
    this->UpdateProgress(static_cast<float>(i + 1) / static_cast<float>(volumes));
  }
  std::cout << std::endl;
  m_Output = output;
  // The transforms of all volumes go out in one write, in volume order. The output is already set,
  // so an exception from writing leaves the corrected image available.
  if (transformWriter)
    transformWriter->Update();
}
} // namespace itk
