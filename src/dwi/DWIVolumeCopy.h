#pragma once

#include <itkImage.h>

#include <cstddef>
#include <vector>

namespace zentrel::dwivolumes
{
template <typename TImage>
using VolumeOf = itk::Image<typename TImage::InternalPixelType, TImage::ImageDimension>;

// One component of a vector image as an image of its own, on the vector
// image's grid, read straight from the buffer. The copy belongs to no
// pipeline, so that several threads may read it at once.
template <typename TImage>
typename VolumeOf<TImage>::Pointer CopyComponent(const TImage* dwi, unsigned int component)
{
  auto volume = VolumeOf<TImage>::New();
  volume->CopyInformation(dwi);
  volume->SetBufferedRegion(dwi->GetBufferedRegion());
  volume->SetRequestedRegion(dwi->GetBufferedRegion());
  volume->Allocate();

  const std::size_t stride = dwi->GetNumberOfComponentsPerPixel();
  const std::size_t voxels = dwi->GetBufferedRegion().GetNumberOfPixels();
  const typename TImage::InternalPixelType* in = dwi->GetBufferPointer() + component;
  typename TImage::InternalPixelType* out = volume->GetBufferPointer();
  for (std::size_t i = 0; i < voxels; ++i, in += stride)
    out[i] = *in;
  return volume;
}

// One flag per component: true when every voxel of it is 0. Such a volume
// holds nothing that a check could judge.
template <typename TImage> std::vector<bool> BlankComponents(const TImage* dwi)
{
  const std::size_t components = dwi->GetNumberOfComponentsPerPixel();
  const std::size_t voxels = dwi->GetBufferedRegion().GetNumberOfPixels();
  std::vector<bool> blank(components, true);
  std::size_t left = components;
  const typename TImage::InternalPixelType* value = dwi->GetBufferPointer();
  for (std::size_t i = 0; i < voxels && left > 0; ++i)
    for (std::size_t c = 0; c < components; ++c, ++value)
      if (*value != 0 && blank[c])
      {
        blank[c] = false;
        --left;
      }
  return blank;
}

// True when every voxel of one component is 0.
template <typename TImage> bool IsBlankComponent(const TImage* dwi, unsigned int component)
{
  const std::size_t stride = dwi->GetNumberOfComponentsPerPixel();
  const std::size_t voxels = dwi->GetBufferedRegion().GetNumberOfPixels();
  const typename TImage::InternalPixelType* value = dwi->GetBufferPointer() + component;
  for (std::size_t i = 0; i < voxels; ++i, value += stride)
    if (*value != 0)
      return false;
  return true;
}
} // namespace zentrel::dwivolumes
