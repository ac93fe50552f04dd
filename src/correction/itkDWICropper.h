#pragma once

#include "itkDWIQCFilterBase.h"

#include <array>
#include <optional>
#include <ostream>

namespace itk
{
/** \class DWICropper
 * Brings every volume of a DWI to a target size in voxels, axis by axis, by
 * cutting voxels away or adding zero voxels symmetrically about the image
 * centre: start = (input size - target size) / 2, a positive start crops at
 * the low end, a negative one pads there.
 *
 * The output origin moves by the start index along the image's axes, so every
 * kept voxel stays where it was in space. The header is rewritten with every
 * gradient, and the report section gives the input size, the output size and
 * the start index (one layout, whatever the report type).
 */
template <typename TImage> class ITK_TEMPLATE_EXPORT DWICropper : public DWIQCFilterBase<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DWICropper);

  using Self = DWICropper;
  using Superclass = DWIQCFilterBase<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(DWICropper, DWIQCFilterBase);

  using InputImageType = typename Superclass::InputImageType;
  using OutputImageType = typename Superclass::OutputImageType;
  using OutputImageRegionType = typename Superclass::OutputImageRegionType;

  // The target size x, y, z; the three values are copied. Null clears it.
  void SetSize(int* targetSize);

protected:
  DWICropper() = default;
  ~DWICropper() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  // The whole input is read, wherever the shifted region falls.
  void GenerateInputRequestedRegion() override {}
  void EnlargeOutputRequestedRegion(DataObject* output) override;
  void GenerateOutputInformation() override;
  void ThreadedGenerateData(const OutputImageRegionType& outputRegion,
                            ThreadIdType threadId) override;

private:
  void CheckSize() const;
  void ComputeRegion();
  void writeReport();

  // Start index x, y, z, then output size x, y, z.
  std::array<int, 6> region{};
  std::optional<std::array<int, 3>> size;
};

extern template class DWICropper<DwiImage>;
} // namespace itk
