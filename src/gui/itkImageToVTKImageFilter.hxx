/*
 * Joins an ITK exporter to a VTK importer, so that a VTK pipeline can pull an ITK image. The
 * constructor wires the importer's callbacks to the exporter; SetInput then feeds the exporter,
 * and Update on the importer makes it call back for extent, type and buffer. An input has to be
 * set before the first Update.
 */
#pragma once

#include "itkImageToVTKImageFilter.h"

#include <vtkImageData.h>
#include <vtkImageImport.h>

namespace itk
{
template <typename TInputImage> ImageToVTKImageFilter<TInputImage>::ImageToVTKImageFilter()
{
  // New returns a reference that this object holds through a raw pointer, so the destructor must
  // release it. The exporter sits in a smart pointer and needs no such step.
  m_Importer = vtkImageImport::New();
  m_Exporter = ExporterFilterType::New();

  // Every request of the VTK pipeline on the importer is answered by the
  // exporter from its ITK input.
  m_Importer->SetUpdateInformationCallback(m_Exporter->GetUpdateInformationCallback());
  m_Importer->SetPipelineModifiedCallback(m_Exporter->GetPipelineModifiedCallback());
  m_Importer->SetWholeExtentCallback(m_Exporter->GetWholeExtentCallback());
  m_Importer->SetSpacingCallback(m_Exporter->GetSpacingCallback());
  m_Importer->SetOriginCallback(m_Exporter->GetOriginCallback());
  m_Importer->SetScalarTypeCallback(m_Exporter->GetScalarTypeCallback());
  m_Importer->SetNumberOfComponentsCallback(m_Exporter->GetNumberOfComponentsCallback());
  m_Importer->SetPropagateUpdateExtentCallback(m_Exporter->GetPropagateUpdateExtentCallback());
  m_Importer->SetUpdateDataCallback(m_Exporter->GetUpdateDataCallback());
  m_Importer->SetDataExtentCallback(m_Exporter->GetDataExtentCallback());
  m_Importer->SetBufferPointerCallback(m_Exporter->GetBufferPointerCallback());
  // Handed to each callback to tell it which exporter to ask; without it the callbacks above have
  // no object to work on.
  m_Importer->SetCallbackUserData(m_Exporter->GetCallbackUserData());
}

template <typename TInputImage> ImageToVTKImageFilter<TInputImage>::~ImageToVTKImageFilter()
{
  if (m_Importer)
  {
    // Gives up only this filter's reference.
    m_Importer->Delete();
    m_Importer = nullptr;
  }
}

template <typename TInputImage>
void ImageToVTKImageFilter<TInputImage>::SetInput(const InputImageType* image)
{
  m_Exporter->SetInput(image);
}

template <typename TInputImage> vtkImageData* ImageToVTKImageFilter<TInputImage>::GetOutput() const
{
  // Runs no update by itself; call Update first for current voxels.
  return m_Importer->GetOutput();
}

template <typename TInputImage> void ImageToVTKImageFilter<TInputImage>::Update()
{
  m_Importer->Update();
}

template <typename TInputImage>
void ImageToVTKImageFilter<TInputImage>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Exporter: " << m_Exporter.GetPointer() << std::endl;
  os << indent << "Importer: " << m_Importer << std::endl;
}
} // namespace itk
