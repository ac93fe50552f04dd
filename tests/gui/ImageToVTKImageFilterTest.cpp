// The ITK-to-VTK bridge hands a 3-D image to VTK with its geometry and every
// voxel, and follows changes upstream without a new bridge.

#include "itkImageToVTKImageFilter.h"

#include <itkImage.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkVectorImage.h>
#include <itkVectorIndexSelectionCastImageFilter.h>
#include <vtkImageData.h>
#include <vtkSmartPointer.h>
#include <vtkType.h>

#include <gtest/gtest.h>

namespace
{
using ImageType = itk::Image<unsigned short, 3>;
using BridgeType = itk::ImageToVTKImageFilter<ImageType>;

// A value that differs at every voxel of the fixtures and tells the axes apart.
unsigned short voxelValue(const ImageType::IndexType& i, unsigned short offset = 0)
{
  return static_cast<unsigned short>(offset + i[0] + 7 * i[1] + 61 * i[2]);
}

ImageType::Pointer makeImage(const ImageType::SizeType& size)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::RegionType(size));
  const double spacing[3] = {0.5, 1.25, 2.0};
  const double origin[3] = {-3.0, 4.5, 10.25};
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
    it.Set(voxelValue(it.GetIndex()));
  return image;
}

// Every voxel of image as VTK sees it; the first difference as a failure.
::testing::AssertionResult sameVoxels(const ImageType* image, vtkImageData* vtk)
{
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(image,
                                                            image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    const ImageType::IndexType i = it.GetIndex();
    const auto* voxel = static_cast<const unsigned short*>(vtk->GetScalarPointer(
        static_cast<int>(i[0]), static_cast<int>(i[1]), static_cast<int>(i[2])));
    if (*voxel != it.Get())
      return ::testing::AssertionFailure()
             << "voxel " << i << ": VTK " << *voxel << ", ITK " << it.Get();
  }
  return ::testing::AssertionSuccess();
}

TEST(ImageToVTKImageFilter, HasTheToolkitsNameOfClass)
{
  EXPECT_STREQ(BridgeType::New()->GetNameOfClass(), "ImageToVTKImageFilter");
}

TEST(ImageToVTKImageFilter, VtkGetsTheGeometryTypeAndEveryVoxel)
{
  // Unequal sizes, so that an axis swap or a wrong stride shows.
  const ImageType::SizeType size = {{9, 6, 4}};
  ImageType::Pointer image = makeImage(size);
  auto bridge = BridgeType::New();
  bridge->SetInput(image);
  bridge->Update();
  vtkImageData* vtk = bridge->GetOutput();

  int dimensions[3];
  vtk->GetDimensions(dimensions);
  for (int axis = 0; axis < 3; ++axis)
  {
    EXPECT_EQ(dimensions[axis], static_cast<int>(size[axis])) << "axis " << axis;
    EXPECT_DOUBLE_EQ(vtk->GetSpacing()[axis], image->GetSpacing()[axis]) << "axis " << axis;
    EXPECT_DOUBLE_EQ(vtk->GetOrigin()[axis], image->GetOrigin()[axis]) << "axis " << axis;
  }
  EXPECT_EQ(vtk->GetScalarType(), VTK_UNSIGNED_SHORT);
  EXPECT_EQ(vtk->GetNumberOfScalarComponents(), 1);
  EXPECT_TRUE(sameVoxels(image, vtk));
}

TEST(ImageToVTKImageFilter, AChangedImageReachesVtkAtTheNextUpdate)
{
  ImageType::Pointer image = makeImage({{5, 4, 3}});
  auto bridge = BridgeType::New();
  bridge->SetInput(image);
  bridge->Update();

  for (itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
    it.Set(voxelValue(it.GetIndex(), 1000));
  image->Modified();
  bridge->Update();
  EXPECT_TRUE(sameVoxels(image, bridge->GetOutput()));
}

// The desktop's road: one volume of a DWI picked by a component extractor.
TEST(ImageToVTKImageFilter, AnotherComponentOfTheExtractorShowsWithoutANewBridge)
{
  using DwiType = itk::VectorImage<unsigned short, 3>;
  auto dwi = DwiType::New();
  dwi->SetRegions(DwiType::RegionType(DwiType::SizeType{{4, 3, 2}}));
  dwi->SetNumberOfComponentsPerPixel(3);
  dwi->Allocate();
  for (itk::ImageRegionIteratorWithIndex<DwiType> it(dwi, dwi->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    itk::VariableLengthVector<unsigned short> pixel(3);
    for (unsigned c = 0; c < 3; ++c)
      pixel[c] = voxelValue(it.GetIndex(), static_cast<unsigned short>(100 * c));
    it.Set(pixel);
  }
  auto extractor = itk::VectorIndexSelectionCastImageFilter<DwiType, ImageType>::New();
  extractor->SetInput(dwi);
  auto bridge = BridgeType::New();
  bridge->SetInput(extractor->GetOutput());

  for (unsigned component : {0u, 2u, 1u})
  {
    extractor->SetIndex(component);
    bridge->Update();
    EXPECT_TRUE(sameVoxels(extractor->GetOutput(), bridge->GetOutput()))
        << "component " << component;
    const auto* first = static_cast<const unsigned short*>(bridge->GetOutput()->GetScalarPointer());
    EXPECT_EQ(*first, 100 * component);
  }
}

// The importer goes with the bridge; a consumer keeps the output by its own reference.
TEST(ImageToVTKImageFilter, AnOutputKeptByItsOwnReferenceOutlivesTheBridge)
{
  ImageType::Pointer image = makeImage({{3, 3, 3}});
  auto bridge = BridgeType::New();
  bridge->SetInput(image);
  bridge->Update();
  vtkSmartPointer<vtkImageData> kept = bridge->GetOutput();
  bridge = nullptr;
  EXPECT_TRUE(sameVoxels(image, kept));
}
} // namespace
