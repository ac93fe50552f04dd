/*
 * Checks two coordinate mappings: one that changes y alone by a row of three factors and a shift,
 * and one that applies it after a rigid head motion. The first takes four parameters, the y row
 * and then the y shift; the second takes ten, three versor components, three translations and then
 * those four. Expected results come from formulas written out in the tests, from central
 * differences and from ITK's own versor rigid transform. Random points and parameters use fixed
 * seeds, so a failure can be repeated. In the second mapping the centre has to be set before the
 * parameters, as it takes effect at the next SetParameters.
 */
#include "itkLinearEddyCurrentTransform.h"
#include "itkLinearHeadEddy3DCorrection.h"

#include <itkVersorRigid3DTransform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace
{
using EddyTransform = itk::LinearEddyCurrentTransform<double, 3, 3>;
using HeadEddyTransform = itk::LinearHeadEddy3DCorrection<double, 3, 3>;
using Point = itk::Point<double, 3>;

// A default-constructed ITK point does not initialise its coordinates, so all three are assigned.
Point point(double x, double y, double z)
{
  Point p;
  p[0] = x;
  p[1] = y;
  p[2] = z;
  return p;
}

// The length of the list sets the size of the array, so a call must list as many values as the
// transform expects, in its parameter order.
itk::OptimizerParameters<double> parameters(std::initializer_list<double> values)
{
  itk::OptimizerParameters<double> p(static_cast<unsigned int>(values.size()));
  unsigned int i = 0;
  for (double v : values)
    p[i++] = v;
  return p;
}

itk::OptimizerParameters<double> centreParameters(const Point& c)
{
  return parameters({c[0], c[1], c[2]});
}

// Points spread over a head-sized box, and a centre away from the origin.
std::vector<Point> samplePoints(std::mt19937& random, unsigned int count)
{
  // C++ leaves the order in which the three coordinate arguments below are evaluated to the
  // compiler, so one seed may give other points on another platform. Tests should therefore hold
  // for any point in the box and not rely on particular values.
  std::uniform_real_distribution<double> coordinate(-80.0, 80.0);
  std::vector<Point> points;
  for (unsigned int i = 0; i < count; ++i)
    points.push_back(point(coordinate(random), coordinate(random), coordinate(random)));
  return points;
}

// Central differences of the mapping by each parameter.
template <typename TransformType>
itk::Array2D<double> finiteDifferenceJacobian(TransformType* transform,
                                              const itk::OptimizerParameters<double>& at,
                                              const Point& p)
{
  // Coordinates near 100 carry rounding errors of about 1e-14, which the division by 2h turns into
  // about 1e-8. That stays well below the 1e-6 tolerance of the comparison, while a much smaller
  // step would let rounding take over.
  constexpr double h = 1e-6;
  const unsigned int n = at.Size();
  itk::Array2D<double> jacobian(3, n);
  for (unsigned int k = 0; k < n; ++k)
  {
    // Fresh copies for each k, so that one parameter at a time is displaced and column k holds the
    // effect of that parameter alone.
    itk::OptimizerParameters<double> plus = at;
    itk::OptimizerParameters<double> minus = at;
    plus[k] += h;
    minus[k] -= h;
    transform->SetParameters(plus);
    const Point forward = transform->TransformPoint(p);
    transform->SetParameters(minus);
    const Point backward = transform->TransformPoint(p);
    for (unsigned int r = 0; r < 3; ++r)
      jacobian(r, k) = (forward[r] - backward[r]) / (2.0 * h);
  }
  // The loop leaves the transform at a displaced set of parameters; this puts it back where the
  // caller had it.
  transform->SetParameters(at);
  return jacobian;
}

template <typename TransformType>
void expectJacobianMatchesDifferences(TransformType* transform,
                                      const itk::OptimizerParameters<double>& at,
                                      const std::vector<Point>& points)
{
  for (const Point& p : points)
  {
    // Set before the analytic Jacobian is taken, so that both Jacobians belong to the same
    // parameters whatever state the transform arrived in.
    transform->SetParameters(at);
    typename TransformType::JacobianType analytic;
    transform->ComputeJacobianWithRespectToParameters(p, analytic);
    const itk::Array2D<double> numeric = finiteDifferenceJacobian(transform, at, p);
    // The sizes are asserted first because the loops below index the matrix by them; a wrong shape
    // ends the check instead of reading outside it.
    ASSERT_EQ(analytic.rows(), 3u);
    ASSERT_EQ(analytic.cols(), at.Size());
    for (unsigned int r = 0; r < 3; ++r)
      for (unsigned int k = 0; k < at.Size(); ++k)
        EXPECT_NEAR(analytic(r, k), numeric(r, k), 1e-6) << "row " << r << " parameter " << k;
  }
}

TEST(LinearEddyCurrentTransform, IdentityParametersMapEveryPointToItselfForAnyCentre)
{
  std::mt19937 random(3);
  for (const Point& centre : samplePoints(random, 4))
  {
    auto transform = EddyTransform::New();
    transform->SetFixedParameters(centreParameters(centre));
    // The second number is the factor of y itself, so the identity needs 1 there and not four
    // zeros. With it the mapping is c + (p - c), which gives p for any centre c, up to rounding.
    transform->SetParameters(parameters({0, 1, 0, 0}));
    for (const Point& p : samplePoints(random, 20))
    {
      const Point q = transform->TransformPoint(p);
      for (unsigned int i = 0; i < 3; ++i)
        EXPECT_NEAR(q[i], p[i], 1e-12);
    }
  }
}

TEST(LinearEddyCurrentTransform, ChangesOnlyTheYCoordinateAboutTheCentre)
{
  auto transform = EddyTransform::New();
  const Point c = point(10, -20, 5);
  transform->SetCenter(c);
  transform->SetParameters(parameters({0.1, 1.05, -0.02, 2.5}));
  const Point p = point(30, 40, -15);
  const Point q = transform->TransformPoint(p);
  EXPECT_DOUBLE_EQ(q[0], p[0]);
  EXPECT_DOUBLE_EQ(q[2], p[2]);
  // The point minus the centre is (20, 60, -20), so y becomes -20 + 2.5 + 2 + 63 + 0.4 = 47.9. The
  // shift is added after the row is applied and is not scaled by it.
  const double expectedY =
      c[1] + 2.5 + 0.1 * (p[0] - c[0]) + 1.05 * (p[1] - c[1]) - 0.02 * (p[2] - c[2]);
  EXPECT_NEAR(q[1], expectedY, 1e-12);
}

TEST(LinearEddyCurrentTransform, JacobianIsRowOneOfPointMinusCentreAndOne)
{
  auto transform = EddyTransform::New();
  const Point c = point(1, 2, 3);
  transform->SetCenter(c);
  transform->SetParameters(parameters({0, 1, 0, 0}));
  EddyTransform::JacobianType j;
  transform->ComputeJacobianWithRespectToParameters(point(4, 6, 8), j);
  // The point minus the centre is (3, 4, 5), and the derivative by the shift is 1. Rows 0 and 2
  // are zero because no parameter reaches x or z.
  const double expected[3][4] = {{0, 0, 0, 0}, {3, 4, 5, 1}, {0, 0, 0, 0}};
  for (unsigned int r = 0; r < 3; ++r)
    for (unsigned int k = 0; k < 4; ++k)
      EXPECT_DOUBLE_EQ(j(r, k), expected[r][k]);
}

TEST(LinearEddyCurrentTransform, JacobianAgreesWithCentralDifferencesAtRandomParameters)
{
  std::mt19937 random(11);
  // The y factor is 1 plus such a number, so it stays between 0.8 and 1.2. It is also the
  // determinant, as the other two rows are those of the identity, so the matrix stays invertible.
  std::uniform_real_distribution<double> small(-0.2, 0.2);
  std::uniform_real_distribution<double> shift(-5.0, 5.0);
  for (int trial = 0; trial < 5; ++trial)
  {
    auto transform = EddyTransform::New();
    transform->SetCenter(samplePoints(random, 1).front());
    const auto at = parameters({small(random), 1.0 + small(random), small(random), shift(random)});
    expectJacobianMatchesDifferences(transform.GetPointer(), at, samplePoints(random, 5));
  }
}

TEST(LinearEddyCurrentTransform, ParametersReportOnlyTheYRowAndSetParametersResetsTheRest)
{
  auto transform = EddyTransform::New();
  EddyTransform::MatrixType full;
  // Fills the matrix with 1 to 9 row by row, so the middle row reads 4, 5, 6 and each entry can be
  // told apart. The fourth parameter is the y translation, still 0.
  for (unsigned int i = 0; i < 3; ++i)
    for (unsigned int j = 0; j < 3; ++j)
      full[i][j] = 1.0 + i * 3 + j;
  transform->SetMatrix(full);
  EXPECT_THAT(
      std::vector<double>(transform->GetParameters().begin(), transform->GetParameters().end()),
      ::testing::ElementsAre(4, 5, 6, 0));

  transform->SetParameters(parameters({0.5, 2, 0.25, 3}));
  const EddyTransform::MatrixType& m = transform->GetMatrix();
  // Entries [0][1] and [2][0] held 2 and 7 after SetMatrix, and [2][2] held 9. Their return to 0,
  // 0 and 1 shows that SetParameters rebuilds the outer rows and does not just overwrite the
  // middle one.
  EXPECT_EQ(m[0][0], 1.0);
  EXPECT_EQ(m[0][1], 0.0);
  EXPECT_EQ(m[2][2], 1.0);
  EXPECT_EQ(m[2][0], 0.0);
  EXPECT_EQ(m[1][1], 2.0);
  EXPECT_EQ(transform->GetTranslation()[0], 0.0);
  EXPECT_EQ(transform->GetTranslation()[1], 3.0);
}

TEST(LinearEddyCurrentTransform, SetIdentityLeavesTheArrayButParametersReadTheMatrix)
{
  auto transform = EddyTransform::New();
  transform->SetCenter(point(5, 5, 5));
  transform->SetParameters(parameters({0.3, 1.2, 0.1, 4}));
  transform->SetIdentity();
  // The parameters set before were 0.3, 1.2, 0.1 and 4; reading 0, 1, 0, 0 shows that
  // GetParameters takes its values from the matrix and translation.
  EXPECT_THAT(
      std::vector<double>(transform->GetParameters().begin(), transform->GetParameters().end()),
      ::testing::ElementsAre(0, 1, 0, 0));
  // SetIdentity moves the centre back to the origin as well, so a caller who wants to keep a
  // centre must set it again.
  EXPECT_EQ(transform->GetCenter(), point(0, 0, 0));
  EXPECT_EQ(transform->TransformPoint(point(7, 8, 9)), point(7, 8, 9));
}

TEST(LinearEddyCurrentTransform, SingularMatrixIsFlaggedAndKeepsTheLastGoodInverse)
{
  auto transform = EddyTransform::New();
  transform->SetParameters(parameters({0, 2, 0, 0}));
  EXPECT_NEAR(transform->GetInverseMatrix()[1][1], 0.5, 1e-15);
  EXPECT_FALSE(transform->GetSingular());

  // With a y factor of 0 the middle row is (0.1, 0, 0) and the determinant is 0, so no inverse
  // exists. The inverse of the earlier matrix, with 1 / 2 = 0.5 in the middle, is still returned,
  // and a caller has to look at the flag to tell.
  transform->SetParameters(parameters({0.1, 0, 0, 0}));
  EXPECT_NEAR(transform->GetInverseMatrix()[1][1], 0.5, 1e-15);
  EXPECT_TRUE(transform->GetSingular());
}

TEST(LinearEddyCurrentTransform, CovariantVectorsTurnByTheTransposedInverse)
{
  auto transform = EddyTransform::New();
  transform->SetParameters(parameters({0.5, 2, 0, 0}));
  // A normal stays normal: n' . (A v) = n . v for every v.
  EddyTransform::InputCovariantVectorType normal;
  normal[0] = 0.3;
  normal[1] = -0.7;
  normal[2] = 0.2;
  EddyTransform::InputVectorType v;
  v[0] = 1.5;
  v[1] = 0.25;
  v[2] = -2.0;
  // Here n . v is 0.45 - 0.175 - 0.4 = -0.125. The normal turns into (0.475, -0.35, 0.2) and the
  // vector into (1.5, 1.25, -2), whose product is 0.7125 - 0.4375 - 0.4 = -0.125 again. Turning
  // the normal by the matrix itself would not keep that product.
  const auto turnedNormal = transform->TransformCovariantVector(normal);
  const auto turnedVector = transform->TransformVector(v);
  double before = 0.0;
  double after = 0.0;
  for (unsigned int i = 0; i < 3; ++i)
  {
    before += normal[i] * v[i];
    after += turnedNormal[i] * turnedVector[i];
  }
  EXPECT_NEAR(after, before, 1e-12);
}

TEST(LinearEddyCurrentTransform, FixedParametersAreExactlyTheCentre)
{
  auto transform = EddyTransform::New();
  EXPECT_EQ(transform->GetFixedParameters().Size(), 3u);
  // Numbers after the third are ignored and not stored: the size stays 3 and the centre is (1, 2,
  // 3).
  transform->SetFixedParameters(parameters({1, 2, 3, 4, 5}));
  const auto& fixed = transform->GetFixedParameters();
  ASSERT_EQ(fixed.Size(), 3u);
  EXPECT_EQ(transform->GetCenter(), point(1, 2, 3));
  EXPECT_TRUE(transform->IsLinear());
  EXPECT_EQ(transform->GetTransformCategory(), EddyTransform::TransformCategoryEnum::Linear);
}

TEST(LinearHeadEddy3DCorrection, IdentityParametersMapEveryPointToItself)
{
  std::mt19937 random(5);
  auto transform = HeadEddyTransform::New();
  transform->SetCenter(point(12, -7, 30));
  // Zero versor components mean no rotation, so the single 1 is the y factor of the eddy part, the
  // eighth of the ten parameters.
  transform->SetParameters(parameters({0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
  for (const Point& p : samplePoints(random, 30))
  {
    const Point q = transform->TransformPoint(p);
    for (unsigned int i = 0; i < 3; ++i)
      EXPECT_NEAR(q[i], p[i], 1e-12);
  }
  EXPECT_FALSE(transform->IsLinear());
  EXPECT_EQ(transform->GetNumberOfParameters(), 10u);
}

TEST(LinearHeadEddy3DCorrection, JacobianAtTheIdentityHasItsClosedForm)
{
  auto transform = HeadEddyTransform::New();
  const Point c = point(1, 2, 3);
  transform->SetCenter(c);
  transform->SetParameters(parameters({0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
  const double dx = 4, dy = -5, dz = 6;
  HeadEddyTransform::JacobianType j;
  transform->ComputeJacobianWithRespectToParameters(point(c[0] + dx, c[1] + dy, c[2] + dz), j);
  // Near the identity a versor v moves the offset d by 2 v x d, the factor 2 arising because a
  // versor holds the sine of half the angle. With d = (4, -5, 6) the x row starts 0, 12, 10. The
  // last four columns are those of the eddy mapping and touch y alone.
  const double expected[3][10] = {{0, 2 * dz, -2 * dy, 1, 0, 0, 0, 0, 0, 0},
                                  {-2 * dz, 0, 2 * dx, 0, 1, 0, dx, dy, dz, 1},
                                  {2 * dy, -2 * dx, 0, 0, 0, 1, 0, 0, 0, 0}};
  for (unsigned int r = 0; r < 3; ++r)
    for (unsigned int k = 0; k < 10; ++k)
      EXPECT_NEAR(j(r, k), expected[r][k], 1e-12) << "row " << r << " parameter " << k;
}

TEST(LinearHeadEddy3DCorrection, JacobianAgreesWithCentralDifferencesAtRandomParameters)
{
  std::mt19937 random(17);
  // The squares of three such components add up to at most 0.27, so the fourth versor component,
  // the root of 1 minus that sum, stays real and well away from zero.
  std::uniform_real_distribution<double> versor(-0.3, 0.3);
  std::uniform_real_distribution<double> shift(-6.0, 6.0);
  std::uniform_real_distribution<double> eddy(-0.1, 0.1);
  for (int trial = 0; trial < 6; ++trial)
  {
    auto transform = HeadEddyTransform::New();
    transform->SetCenter(samplePoints(random, 1).front());
    // The values of a braced list are evaluated from left to right, so the draws reach the
    // parameters in the order written, each from its own range.
    const auto at =
        parameters({versor(random), versor(random), versor(random), shift(random), shift(random),
                    shift(random), eddy(random), 1.0 + eddy(random), eddy(random), shift(random)});
    expectJacobianMatchesDifferences(transform.GetPointer(), at, samplePoints(random, 4));
  }
}

TEST(LinearHeadEddy3DCorrection, RigidPartOfAPureMotionIsTheVersorRigidMapping)
{
  std::mt19937 random(23);
  const Point centre = point(-4, 9, 15);
  const auto head = parameters({0.05, -0.12, 0.2, 3.0, -1.5, 2.0});
  auto rigid = itk::VersorRigid3DTransform<double>::New();
  rigid->SetCenter(centre);
  rigid->SetParameters(head);

  auto transform = HeadEddyTransform::New();
  transform->SetCenter(centre);
  // The eddy part is 0, 1, 0, 0 and so changes nothing, which leaves the head motion alone to be
  // compared with ITK's transform of the same centre and six parameters.
  transform->SetParameters(
      parameters({head[0], head[1], head[2], head[3], head[4], head[5], 0, 1, 0, 0}));
  for (const Point& p : samplePoints(random, 20))
  {
    const Point expected = rigid->TransformPoint(p);
    const Point q = transform->TransformPoint(p);
    for (unsigned int i = 0; i < 3; ++i)
      EXPECT_NEAR(q[i], expected[i], 1e-10);
  }
  // The rotation is also compared entry by entry, as a caller can read it separately from the full
  // mapping. Its entries are at most 1 in size, so the tolerance can be tighter than for the
  // points.
  const auto& r = transform->GetHeadMotionRotationMatrix();
  for (unsigned int i = 0; i < 3; ++i)
    for (unsigned int j = 0; j < 3; ++j)
      EXPECT_NEAR(r[i][j], rigid->GetMatrix()[i][j], 1e-14);
}

TEST(LinearHeadEddy3DCorrection, EddyTermsActOnThePointAfterTheHeadMotion)
{
  const Point centre = point(2, 3, 4);
  auto transform = HeadEddyTransform::New();
  transform->SetCenter(centre);
  transform->SetParameters(parameters({0, 0, 0, 1, 2, 3, 0.02, 1.1, -0.03, 0.5}));
  const Point p = point(10, 20, 30);
  const Point moved = point(11, 22, 33);
  // With moved at (11, 22, 33) this gives 3 + 0.5 + 0.18 + 20.9 - 0.87 = 23.71. Applying the eddy
  // terms to the unmoved point and then adding the translation of 2 would give 23.58, so the test
  // tells the two orders apart.
  const double y = centre[1] + 0.5 + 0.02 * (moved[0] - centre[0]) + 1.1 * (moved[1] - centre[1]) -
                   0.03 * (moved[2] - centre[2]);
  const Point q = transform->TransformPoint(p);
  EXPECT_NEAR(q[0], moved[0], 1e-12);
  EXPECT_NEAR(q[1], y, 1e-12);
  EXPECT_NEAR(q[2], moved[2], 1e-12);
}

TEST(LinearHeadEddy3DCorrection, NewCentreTakesEffectAtTheNextSetParameters)
{
  auto transform = HeadEddyTransform::New();
  // A versor z component of 0.1 turns by about 11.5 degrees, which takes (30, 0, 0) to about
  // (29.4, 5.97, 0) when the centre is the origin.
  const auto motion = parameters({0, 0, 0.1, 0, 0, 0, 0, 1, 0, 0});
  transform->SetParameters(motion);
  const Point p = point(30, 0, 0);
  const Point aboutOrigin = transform->TransformPoint(p);

  // The fourth number is ignored, as only three are kept. The mapping below must be unchanged to
  // the last bit, because the new centre is stored but not yet worked into it.
  transform->SetFixedParameters(parameters({30, 0, 0, 99}));
  EXPECT_EQ(transform->TransformPoint(p), aboutOrigin);
  EXPECT_EQ(transform->GetFixedParameters().Size(), 3u);

  // The same parameters are set again to bring the new centre into force. The point now lies on
  // the centre, so the rotation leaves it in place; a caller who moves the centre must follow with
  // SetParameters.
  transform->SetParameters(motion);
  const Point aboutNewCentre = transform->TransformPoint(p);
  EXPECT_NEAR(aboutNewCentre[0], 30.0, 1e-12);
  EXPECT_NEAR(aboutNewCentre[1], 0.0, 1e-12);
}

// The threaded metric works on copies made from the fixed parameters and
// then the parameters: they must map as the original does.
TEST(LinearHeadEddy3DCorrection, CloneMapsAsTheOriginal)
{
  std::mt19937 random(29);
  auto transform = HeadEddyTransform::New();
  transform->SetCenter(point(5, -3, 8));
  transform->SetParameters(parameters({0.1, 0.05, -0.08, 1, 2, -3, 0.01, 0.97, 0.02, -1}));
  HeadEddyTransform::Pointer copy = transform->Clone();
  // Exact equality is asked for, since a copy with the same centre and parameters goes through the
  // same arithmetic. A copy given its parameters before its centre would still turn about the
  // origin.
  for (const Point& p : samplePoints(random, 10))
    EXPECT_EQ(copy->TransformPoint(p), transform->TransformPoint(p));
  EXPECT_STREQ(copy->GetNameOfClass(), "LinearHeadEddy3DCorrection");
}

TEST(LinearHeadEddy3DCorrection, PrintSelfNamesBothInnerMappings)
{
  auto transform = HeadEddyTransform::New();
  std::ostringstream text;
  transform->Print(text);
  // Labels are matched without their values, so the format of the numbers is free to change. The
  // exception is Singular: 0 further down, which also checks that a new transform counts as
  // invertible.
  for (const char* line : {"Versor Matrix: ", "Center: ", "Rigid Translation: ",
                           "Eddy Current Matrix: ", "Eddy Current translation: "})
    EXPECT_THAT(text.str(), ::testing::HasSubstr(line));
  auto eddy = EddyTransform::New();
  std::ostringstream eddyText;
  eddy->Print(eddyText);
  for (const char* line : {"Matrix: ", "Offset: ", "Inverse: ", "Singular: 0"})
    EXPECT_THAT(eddyText.str(), ::testing::HasSubstr(line));
}
} // namespace
