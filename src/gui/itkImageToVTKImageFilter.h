#pragma once

#include <itkProcessObject.h>
#include <itkVTKImageExport.h>

class vtkImageData;
class vtkImageImport;

namespace itk
{
// Hands one scalar ITK image to VTK in memory: the output vtkImageData
// shares the input's voxels. The input image (and whatever produces it) must
// outlive every use of the output; a caller that keeps the output beyond the
// filter's life takes its own VTK reference to it.
template <typename TInputImage>
class ITK_TEMPLATE_EXPORT ImageToVTKImageFilter : public ProcessObject
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ImageToVTKImageFilter);

  using Self = ImageToVTKImageFilter;
  using Superclass = ProcessObject;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(ImageToVTKImageFilter, ProcessObject);

  using InputImageType = TInputImage;
  using InputImagePointer = typename InputImageType::ConstPointer;
  using ExporterFilterType = VTKImageExport<InputImageType>;
  using ExporterFilterPointer = typename ExporterFilterType::Pointer;

  // The importer's output; owned by the importer.
  vtkImageData* GetOutput() const;

  void SetInput(const InputImageType* image);

  vtkImageImport* GetImporter() const { return m_Importer; }
  ExporterFilterType* GetExporter() const { return m_Exporter.GetPointer(); }

  // Brings the output up to date with the ITK pipeline that feeds the input.
  void Update() override;

protected:
  ImageToVTKImageFilter();
  ~ImageToVTKImageFilter() override;
  void PrintSelf(std::ostream& os, Indent indent) const override;

private:
  ExporterFilterPointer m_Exporter;
  vtkImageImport* m_Importer = nullptr;
};
} // namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#include "itkImageToVTKImageFilter.hxx"
#endif
