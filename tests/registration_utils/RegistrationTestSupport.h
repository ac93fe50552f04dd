/*
 * Builds small 3D images for tests and contains what the tests print or write to disk. makeImage
 * turns a Geometry into an allocated image, which fillByPoint or the constant overload fills, and
 * countValue reads a mask back. ConsoleCapture and TempFolder do their work in destructors, so
 * text is collected and the folder removed even when an exception passes through.
 */
#pragma once

#include <itkImage.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkImageRegionIteratorWithIndex.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

// Small images and helpers for the registration utility tests.
namespace zentrel::testing::registration
{
using FloatImage = itk::Image<float, 3>;
using MaskImage = itk::Image<unsigned char, 3>;
using Point3 = itk::Point<double, 3>;

struct Geometry
{
  std::array<unsigned, 3> size{16, 16, 16};
  std::array<double, 3> spacing{1.0, 1.0, 1.0};
  std::array<double, 3> origin{0.0, 0.0, 0.0};
  std::array<long, 3> start{0, 0, 0};
  // A default itk::Matrix is all zeros, which cannot serve as a direction because it has no
  // inverse.
  itk::Matrix<double, 3, 3> direction = identity();

  static itk::Matrix<double, 3, 3> identity()
  {
    itk::Matrix<double, 3, 3> m;
    m.SetIdentity();
    return m;
  }
};

template <class TImage> typename TImage::Pointer makeImage(const Geometry& g)
{
  auto image = TImage::New();
  typename TImage::RegionType region;
  for (unsigned a = 0; a < 3; ++a)
  {
    region.SetSize(a, g.size[a]);
    region.SetIndex(a, g.start[a]);
  }
  image->SetRegions(region);
  image->SetSpacing(g.spacing.data());
  image->SetOrigin(g.origin.data());
  image->SetDirection(g.direction);
  // The argument asks for zeroed memory, so voxels that a test does not set read as 0.
  image->Allocate(true);
  return image;
}

// Sets every voxel to value(physical point of its centre).
template <class TImage>
void fillByPoint(TImage* image, const std::function<double(const Point3&)>& value)
{
  for (itk::ImageRegionIteratorWithIndex<TImage> it(image, image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    Point3 p;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    // The cast drops the fraction, and the value has to fit the pixel type: for a MaskImage, 0 to
    // 255.
    it.Set(static_cast<typename TImage::PixelType>(value(p)));
  }
}

template <class TImage> typename TImage::Pointer makeImage(const Geometry& g, double value)
{
  auto image = makeImage<TImage>(g);
  image->FillBuffer(static_cast<typename TImage::PixelType>(value));
  return image;
}

// Captures standard output and error around a call; what was printed stays
// readable after the call, whether it threw or not.
struct ConsoleCapture
{
  std::string out;
  std::string err;

  // Calls must not be nested, since GoogleTest allows one capture per stream at a time. A second
  // run on the same object replaces the text of the first.
  template <class F> auto run(F&& call) -> decltype(call())
  {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The destructor runs after call() has returned or thrown, which ends the capture on both
    // paths and lets the result pass straight through, void included.
    struct Collect
    {
      ConsoleCapture* self;
      ~Collect()
      {
        self->out = ::testing::internal::GetCapturedStdout();
        self->err = ::testing::internal::GetCapturedStderr();
      }
    } collect{this};
    return call();
  }
};

struct TempFolder
{
  std::filesystem::path path;
  // The process id keeps test programs running in parallel apart. Two objects with the same tag in
  // one process share a folder, and the first to go deletes it.
  explicit TempFolder(const std::string& tag)
      : path(std::filesystem::temp_directory_path() /
             ("zentrel-" + tag + "-" + std::to_string(::getpid())))
  {
    std::filesystem::create_directories(path);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
  bool has(const std::string& name) const { return std::filesystem::exists(path / name); }
};

inline std::size_t countValue(const MaskImage* mask, unsigned char value)
{
  std::size_t n = 0;
  for (itk::ImageRegionConstIterator<MaskImage> it(mask, mask->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
    n += it.Get() == value;
  return n;
}
} // namespace zentrel::testing::registration
