/*
 * Lays a cubic B-spline coefficient grid over an image and checks the grid's size, spacing,
 * direction, origin and support against values worked out from the image. The tests take their
 * image from one oblique geometry, lay out a new transform and then read the grid back or move
 * points through it. Lay-out has to come first, because it gives the transform its grid and
 * coefficients. Unusable inputs go through a helper that turns the thrown error into text, so a
 * refusal is compared like any other result.
 */
#include "itkBSplineGridInsideImage.h"

#include "RegistrationTestSupport.h"

#include <itkBSplineDeformableTransform.h>
#include <itkEuler3DTransform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zentrel::testing::registration;
using ::testing::HasSubstr;

namespace
{
using BSpline = itk::BSplineDeformableTransform<double, 3, 3>;

// Counts the nodes that lie over the image, from the first voxel centre to the last. The spline
// order is not included, so the grid ends up three nodes larger per axis.
BSpline::SizeType nodes(unsigned x, unsigned y, unsigned z)
{
  BSpline::SizeType n;
  n[0] = x;
  n[1] = y;
  n[2] = z;
  return n;
}

// Size, spacing, origin and start index differ from axis to axis and the direction is a rotation,
// so swapping axes or leaving out the direction changes the result.
Geometry obliqueGeometry()
{
  Geometry g;
  g.size = {40, 30, 20};
  g.spacing = {1.2, 0.9, 2.5};
  g.origin = {-31.0, 12.0, 7.5};
  // With a start other than zero, the first voxel centre is not at the origin; code that takes
  // index (0, 0, 0) for the first voxel gives a displaced grid.
  g.start = {3, -2, 5};
  auto euler = itk::Euler3DTransform<double>::New();
  euler->SetRotation(0.2, -0.3, 0.4);
  g.direction = euler->GetMatrix();
  return g;
}

// Returns the error's description, or "accepted" if the lay-out went through, which then fails the
// caller's text match. Only ITK exceptions are turned into text; other kinds leave the function
// and fail the test.
std::string refusal(const BSpline::SizeType& n, const Geometry& g)
{
  auto image = makeImage<FloatImage>(g);
  try
  {
    itk::InitializeBSplineGridInsideImage(BSpline::New().GetPointer(), image.GetPointer(), n);
  }
  catch (const itk::ExceptionObject& error)
  {
    return error.GetDescription();
  }
  return "accepted";
}
} // namespace

TEST(InitializeBSplineGridInsideImage, LaysNodesInsidePlusSplineOrder)
{
  // The grid has inside + 3 nodes per axis, and one coefficient per node for each of the 3
  // displacement components: 14, 10, 12 gives 17 x 13 x 15 = 3315 nodes and 3 x 3315 = 9945
  // parameters.
  struct Case
  {
    BSpline::SizeType inside;
    std::array<unsigned, 3> grid;
    unsigned parameters;
  };
  const std::vector<Case> cases = {
      {nodes(14, 10, 12), {17, 13, 15}, 9945},
      {nodes(28, 28, 28), {31, 31, 31}, 89373},
      {nodes(2, 2, 2), {5, 5, 5}, 375},
  };
  const auto image = makeImage<FloatImage>(obliqueGeometry());
  for (const Case& c : cases)
  {
    SCOPED_TRACE(::testing::Message() << c.inside);
    auto bspline = BSpline::New();
    itk::InitializeBSplineGridInsideImage(bspline.GetPointer(), image.GetPointer(), c.inside);
    for (unsigned a = 0; a < 3; ++a)
      EXPECT_EQ(bspline->GetGridRegion().GetSize()[a], c.grid[a]);
    EXPECT_EQ(bspline->GetNumberOfParameters(), c.parameters);
    // The count above is what the grid calls for; this is the length of the coefficient array
    // itself, so both must have followed the new grid.
    EXPECT_EQ(bspline->GetParameters().size(), c.parameters);
  }
}

TEST(InitializeBSplineGridInsideImage, GridFollowsTheImage)
{
  const Geometry g = obliqueGeometry();
  const auto image = makeImage<FloatImage>(g);
  auto bspline = BSpline::New();
  itk::InitializeBSplineGridInsideImage(bspline.GetPointer(), image.GetPointer(),
                                        nodes(14, 10, 12));

  // The nodes inside span the distance between the outer voxel centres, so n nodes make n - 1
  // intervals: 40 voxels of 1.2 mm span 39 x 1.2 = 46.8 mm, and 14 nodes divide that into 13 steps
  // of 3.6 mm.
  const std::array<double, 3> expectedSpacing = {1.2 * 39 / 13, 0.9 * 29 / 9, 2.5 * 19 / 11};
  for (unsigned a = 0; a < 3; ++a)
    EXPECT_NEAR(bspline->GetGridSpacing()[a], expectedSpacing[a], 1e-12);
  EXPECT_EQ(bspline->GetGridDirection(), g.direction);

  // One node outside the image, before its first voxel centre.
  Point3 first;
  image->TransformIndexToPhysicalPoint(image->GetLargestPossibleRegion().GetIndex(), first);
  itk::Vector<double, 3> oneNode;
  for (unsigned a = 0; a < 3; ++a)
    oneNode[a] = expectedSpacing[a];
  // The step of one node is along the grid's axes, so the direction matrix must turn it into
  // physical axes before it is subtracted.
  const Point3 expectedOrigin = first - g.direction * oneNode;
  EXPECT_LT(bspline->GetGridOrigin().EuclideanDistanceTo(expectedOrigin), 1e-9);
}

// The corner voxel centres lie in the spline's valid support [first, last) in
// grid index units; the low corner sits on its lower edge (one node inside the
// grid), up to rounding. With every coefficient 1 the spline displaces the
// points of its support by exactly (1, 1, 1), and points outside not at all.
TEST(InitializeBSplineGridInsideImage, EveryVoxelCentreLiesInTheValidSupport)
{
  const Geometry g = obliqueGeometry();
  const auto image = makeImage<FloatImage>(g);
  auto bspline = BSpline::New();
  itk::InitializeBSplineGridInsideImage(bspline.GetPointer(), image.GetPointer(), nodes(5, 4, 3));
  BSpline::ParametersType ones(bspline->GetNumberOfParameters());
  ones.Fill(1.0);
  // The by-value setter gives the transform its own copy of the coefficients, so it does not
  // depend on the lifetime of the local array.
  bspline->SetParametersByValue(ones);
  const auto valid = bspline->GetValidRegion();
  const auto* grid = bspline->GetCoefficientImages()[0].GetPointer();

  const auto region = image->GetLargestPossibleRegion();
  Point3 centre;
  image->TransformContinuousIndexToPhysicalPoint(
      [&]
      {
        itk::ContinuousIndex<double, 3> c;
        // Indices refer to voxel centres, so the middle is half of size - 1 past the start: on x,
        // 3 + 0.5 x 39 = 22.5.
        for (unsigned a = 0; a < 3; ++a)
          c[a] = region.GetIndex()[a] + 0.5 * (region.GetSize()[a] - 1);
        return c;
      }(),
      centre);
  // Bit a of k selects the high end on axis a: k = 5 (binary 101) is high on x and z and low on y.
  for (unsigned k = 0; k < 8; ++k)
  {
    FloatImage::IndexType index = region.GetIndex();
    for (unsigned a = 0; a < 3; ++a)
      if (k & (1u << a))
        index[a] += static_cast<long>(region.GetSize()[a]) - 1;
    SCOPED_TRACE(::testing::Message() << index);
    Point3 p;
    image->TransformIndexToPhysicalPoint(index, p);
    itk::ContinuousIndex<double, 3> at;
    grid->TransformPhysicalPointToContinuousIndex(p, at);
    for (unsigned a = 0; a < 3; ++a)
    {
      const bool low = (k & (1u << a)) == 0;
      const double first = static_cast<double>(valid.GetIndex()[a]);
      const double last = first + static_cast<double>(valid.GetSize()[a]) - 1;
      if (low)
        EXPECT_NEAR(at[a], first, 1e-9);
      else
      {
        EXPECT_GE(at[a], first);
        EXPECT_LT(at[a], last);
      }
    }
    // A micrometre towards the image centre is safely inside.
    const Point3 inside = p + (centre - p) * (1e-3 / p.EuclideanDistanceTo(centre));
    // The spline weights at a supported point add up to 1, so equal coefficients give that same
    // displacement wherever the point lies between the nodes.
    const Point3 moved = bspline->TransformPoint(inside);
    for (unsigned a = 0; a < 3; ++a)
      EXPECT_NEAR(moved[a] - inside[a], 1.0, 1e-9);
  }

  Point3 far = bspline->GetGridOrigin();
  far[0] -= 500.0;
  EXPECT_EQ(bspline->TransformPoint(far), far);
}

TEST(InitializeBSplineGridInsideImage, IsUsableAtOnceAsTheIdentity)
{
  const auto image = makeImage<FloatImage>(obliqueGeometry());
  auto bspline = BSpline::New();
  itk::InitializeBSplineGridInsideImage(bspline.GetPointer(), image.GetPointer(), nodes(6, 6, 6));
  Point3 p;
  image->TransformIndexToPhysicalPoint(image->GetLargestPossibleRegion().GetIndex(), p);
  // No parameters have been set, so this holds only if the lay-out itself leaves zero coefficients
  // ready for use.
  EXPECT_EQ(bspline->TransformPoint(p), p);

  // A second lay-out on a finer grid resizes the coefficients.
  itk::InitializeBSplineGridInsideImage(bspline.GetPointer(), image.GetPointer(), nodes(9, 9, 9));
  // 9 nodes inside make 12 per axis, so 3 x 1728 = 5184 coefficients; the old array for 6 nodes
  // held 3 x 729 = 2187.
  EXPECT_EQ(bspline->GetParameters().size(), 3u * 12 * 12 * 12);
  EXPECT_EQ(bspline->TransformPoint(p), p);
}

// With one node there is no interval to divide by, and with one voxel the distance between outer
// centres is 0, so no node spacing can be derived. The cases spoil one axis at a time: x, then z,
// then y.
TEST(InitializeBSplineGridInsideImage, RefusesTooFewNodesOrVoxels)
{
  Geometry thin = obliqueGeometry();
  thin.size = {40, 1, 20};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one node", refusal(nodes(1, 10, 12), obliqueGeometry())},
      {"no node", refusal(nodes(14, 10, 0), obliqueGeometry())},
      {"one voxel", refusal(nodes(14, 10, 12), thin)},
  };
  for (const auto& [name, outcome] : cases)
  {
    SCOPED_TRACE(name);
    EXPECT_THAT(outcome, HasSubstr("at least 2 of each are needed"));
  }
}
