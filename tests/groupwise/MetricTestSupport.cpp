/*
 * Wires images, transforms and interpolators into an entropy metric, and lays B-spline grids over
 * images. Index i means the same image in the metric's arrays and in the lists kept here. The
 * transforms list and the metric share the same transform objects, and parameters() reads through
 * that list, so it works before and after the switch to B-splines.
 */
#include "MetricTestSupport.h"

namespace zentrel::testing::groupwise
{
MetricSetup::MetricSetup(const std::vector<FloatImage::Pointer>& images_, unsigned samples,
                         unsigned threads, double sigma)
    : images(images_)
{
  metric->SetNumberOfImages(static_cast<int>(images.size()));
  for (unsigned i = 0; i < images.size(); ++i)
  {
    auto affine = Affine::New();
    // Rotations then turn about the middle of the image, not the physical origin.
    affine->SetCenter(imageCentre(images[i]));
    affines.push_back(affine);
    transforms.push_back(affine.GetPointer());
    metric->SetImageArray(i, images[i]);
    metric->SetTransformArray(i, affine);
    metric->SetInterpolatorArray(i, Interpolator::New());
  }
  // Image 0 supplies the region, so the image list must not be empty.
  metric->SetFixedImageRegion(images[0]->GetBufferedRegion());
  metric->SetNumberOfSpatialSamples(samples);
  metric->SetNumberOfThreads(threads);
  metric->SetImageStandardDeviation(sigma);
}

Parameters MetricSetup::parameters() const
{
  const unsigned count = transforms[0]->GetNumberOfParameters();
  Parameters all(count * transforms.size());
  for (unsigned i = 0; i < transforms.size(); ++i)
  {
    const auto& own = transforms[i]->GetParameters();
    for (unsigned k = 0; k < count; ++k)
    {
      // Image by image: with 12 affine parameters each, parameter 9 of image 2 lands at 2 * 12 + 9
      // = 33. All transforms must have as many parameters as the first.
      all[i * count + k] = own[k];
    }
  }
  return all;
}

void MetricSetup::useBSplines(unsigned nodesInside)
{
  affines.clear();
  transforms.clear();
  for (unsigned i = 0; i < images.size(); ++i)
  {
    auto bspline = BSpline::New();
    // The grid comes first, as it decides the number of parameters.
    placeGrid(bspline, images[i], nodesInside);
    Parameters zeros(bspline->GetNumberOfParameters());
    zeros.Fill(0.0);
    // Copies the values, since zeros ends with this pass of the loop.
    bspline->SetParametersByValue(zeros);
    bsplines.push_back(bspline);
    transforms.push_back(bspline.GetPointer());
    metric->SetTransformArray(i, bspline);
    metric->SetBSplineTransformArray(i, bspline);
  }
}

void placeGrid(BSpline* transform, const FloatImage* image, unsigned nodesInside)
{
  const auto region = image->GetLargestPossibleRegion();
  BSpline::SpacingType spacing;
  BSpline::OriginType origin;
  BSpline::RegionType::SizeType size;
  for (unsigned d = 0; d < 3; ++d)
  {
    // Measured between the outer voxel centres. For 32 voxels of 2 mm and 5 nodes inside, the
    // extent is 62 and the spacing 62 / 4 = 15.5; with origin 0 the 8 nodes run from -15.5 to 93.
    // nodesInside must be at least 2.
    const double extent = (region.GetSize(d) - 1) * image->GetSpacing()[d];
    spacing[d] = extent / (nodesInside - 1);
    origin[d] = image->GetOrigin()[d] - spacing[d];
    size[d] = nodesInside + 3;
  }
  transform->SetGridSpacing(spacing);
  transform->SetGridOrigin(origin);
  transform->SetGridDirection(image->GetDirection());
  transform->SetGridRegion(BSpline::RegionType(size));
}
} // namespace zentrel::testing::groupwise
