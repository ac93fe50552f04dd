#pragma once

#include "GroupwiseFixture.h"

#include "itkUnivariateEntropyMultiImageMetric.h"

#include <itkBSplineDeformableTransform.h>
#include <itkLinearInterpolateImageFunction.h>

#include <vector>

// An entropy metric wired to a set of images, each with its own transform
// and linear interpolator, sampling the whole of image 0 unless told
// otherwise.
namespace zentrel::testing::groupwise
{
using Metric = itk::UnivariateEntropyMultiImageMetric<FloatImage>;
using Interpolator = itk::LinearInterpolateImageFunction<FloatImage, double>;
using BSpline = itk::BSplineDeformableTransform<double, 3, 3>;
using Parameters = Metric::ParametersType;

struct MetricSetup
{
  MetricSetup(const std::vector<FloatImage::Pointer>& images, unsigned samples, unsigned threads,
              double sigma);

  // Concatenated parameters of the transforms as they stand.
  Parameters parameters() const;

  std::vector<FloatImage::Pointer> images;
  std::vector<itk::Transform<double, 3, 3>::Pointer> transforms;
  std::vector<Affine::Pointer> affines; // empty after useBSplines
  std::vector<BSpline::Pointer> bsplines;
  Metric::Pointer metric = Metric::New();

  // Replaces the affine transforms by B-splines with nodesInside nodes per
  // axis inside each image (nodesInside + 3 in all), coefficients 0.
  void useBSplines(unsigned nodesInside);
};

// Lays a cubic B-spline grid over image: nodesInside nodes span the image,
// one more node before and two after on every axis.
void placeGrid(BSpline* transform, const FloatImage* image, unsigned nodesInside);
} // namespace zentrel::testing::groupwise
