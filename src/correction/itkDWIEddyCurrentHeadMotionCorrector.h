#pragma once

#include "itkDWIHeadMotionEddyCurrentCorrection.h"
#include "itkDWIQCFilterBase.h"

#include <ostream>

namespace itk
{
/** \class DWIEddyCurrentHeadMotionCorrector
 * Corrects eddy-current distortion and head motion: all baselines merge into
 * one mean baseline, every gradient volume is registered to that mean with
 * the ten-parameter head-motion and eddy-current transform (see
 * DWIHeadMotionEddyCurrentCorrection), and the output is the mean baseline
 * followed by the corrected gradient volumes, with the gradient directions
 * turned by the head rotation in the measurement frame.
 *
 * As in the DWI-filter family, all work happens in GenerateOutputInformation;
 * the threads only convert the registered volumes to the output. The report
 * section has one layout, whatever the report type. A volume whose
 * registration fails makes the update throw: no half-corrected DWI is given
 * out.
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT DWIEddyCurrentHeadMotionCorrector : public DWIQCFilterBase<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DWIEddyCurrentHeadMotionCorrector);

  using Self = DWIEddyCurrentHeadMotionCorrector;
  using Superclass = DWIQCFilterBase<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(DWIEddyCurrentHeadMotionCorrector, DWIQCFilterBase);

  using InputImageType = typename Superclass::InputImageType;
  using OutputImageType = typename Superclass::OutputImageType;
  using OutputImageRegionType = typename Superclass::OutputImageRegionType;
  using GradientDirectionType = typename Superclass::GradientDirectionType;
  using GradientDirectionContainerType = typename Superclass::GradientDirectionContainerType;
  using EngineType = DWIHeadMotionEddyCurrentCorrection;
  using CorrectedImageType = EngineType::DwiType;

  // The engine's settings: histogram levels of the rescaled intensities (at
  // least 2), metric samples (0: every voxel), the optimizer's translation
  // scale, first step length, relaxation factor and iteration limit.
  itkGetConstMacro(NumberOfBins, int);
  itkSetMacro(NumberOfBins, int);
  itkGetConstMacro(Samples, int);
  itkSetMacro(Samples, int);
  itkGetConstMacro(TranslationScale, float);
  itkSetMacro(TranslationScale, float);
  itkGetConstMacro(StepLength, float);
  itkSetMacro(StepLength, float);
  itkGetConstMacro(Factor, float);
  itkSetMacro(Factor, float);
  itkGetConstMacro(MaxNumberOfIterations, int);
  itkSetMacro(MaxNumberOfIterations, int);
  itkBooleanMacro(CorrectDone);
  itkGetConstMacro(CorrectDone, bool);
  itkSetMacro(CorrectDone, bool);

  // The non-baseline input directions in header order, as handed to the engine.
  typename GradientDirectionContainerType::Pointer GetFeedinGradientDirectionContainer() const
  {
    return m_FeedinGradientDirectionContainer;
  }
  // The engine's turned directions, one per gradient volume, in the same order.
  typename GradientDirectionContainerType::Pointer GetOutputGradientDirectionContainer() const
  {
    return m_OutputGradientDirectionContainer;
  }

protected:
  DWIEddyCurrentHeadMotionCorrector() = default;
  ~DWIEddyCurrentHeadMotionCorrector() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  void GenerateOutputInformation() override;
  void ThreadedGenerateData(const OutputImageRegionType& outputRegion,
                            ThreadIdType threadId) override;

private:
  void CheckSettings() const;
  void correct();
  EngineType::ImagePointer ReferenceImage(const std::vector<unsigned int>& baselines) const;
  EngineType::ImagePointer Component(unsigned int component) const;
  EngineType::FrameType MeasurementFrame() const;
  void collectOutputLeftStatistics();
  MetaDataDictionary CorrectedHeader() const;
  void writeReport();

  int m_NumberOfBins = 24;
  int m_Samples = 100000;
  float m_TranslationScale = 0.001f;
  float m_StepLength = 0.1f;
  float m_Factor = 0.5f;
  int m_MaxNumberOfIterations = 500;
  bool m_CorrectDone = false;

  EngineType re;
  typename CorrectedImageType::Pointer corr;
  typename GradientDirectionContainerType::Pointer m_FeedinGradientDirectionContainer;
  typename GradientDirectionContainerType::Pointer m_OutputGradientDirectionContainer;
};

extern template class DWIEddyCurrentHeadMotionCorrector<DwiImage>;
} // namespace itk
