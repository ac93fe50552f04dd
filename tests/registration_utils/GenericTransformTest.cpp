/*
 * Tests the conversion of ITK transforms to rigid ones, the projection of a matrix onto a
 * rotation, and the reading and writing of transform files. Helpers build transforms with known
 * rotation, centre and translation, then run the tested function under a console capture so that a
 * test can check both its result and its messages. Transforms are mostly compared by where they
 * send a fixed set of points, with the class name checked beside that where the kind matters. The
 * file tests work in temporary folders, and some prepare or inspect a file with ITK's own writer
 * or reader, so that one tested direction does not vouch for the other.
 */
#include "ConvertToRigidAffine.h"
#include "GenericTransformImage.h"

#include "RegistrationTestSupport.h"

#include <itkAffineTransform.h>
#include <itkBSplineDeformableTransform.h>
#include <itkEuler3DTransform.h>
#include <itkScaleSkewVersor3DTransform.h>
#include <itkScaleVersor3DTransform.h>
#include <itkThinPlateR2LogRSplineKernelTransform.h>
#include <itkTransformFileReader.h>
#include <itkTransformFileWriter.h>
#include <itkTranslationTransform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace zentrel::testing::registration;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
using RigidTransform = itk::VersorRigid3DTransform<double>;
using Affine = itk::AffineTransform<double, 3>;
using BSpline = itk::BSplineDeformableTransform<double, 3, 3>;

// The 27 points form a 3 x 3 x 3 grid, built once on first use by the lambda that is called on the
// spot. The coordinates differ between axes and are not symmetric about zero, so a swapped axis or
// a flipped sign moves some point visibly.
const std::vector<Point3>& probePoints()
{
  static const std::vector<Point3> points = []
  {
    std::vector<Point3> p;
    for (double x : {-80.0, 0.0, 95.0})
      for (double y : {-60.0, 12.5, 70.0})
        for (double z : {-40.0, 3.0, 110.0})
          p.push_back(Point3(std::array<double, 3>{x, y, z}.data()));
    return p;
  }();
  return points;
}

// Compares two transforms by their effect and not by their parameters, so transforms of different
// classes, or with the same map split differently into centre and translation, still count as
// equal. The distance is Euclidean, and EXPECT lets the loop go on to report each point that is
// off.
void expectSameMapping(const itk::Transform<double, 3, 3>* expected,
                       const itk::Transform<double, 3, 3>* actual, double tolerance)
{
  for (const Point3& p : probePoints())
  {
    const Point3 a = expected->TransformPoint(p);
    const Point3 b = actual->TransformPoint(p);
    EXPECT_LT(a.EuclideanDistanceTo(b), tolerance) << "at " << p << ": " << a << " vs " << b;
  }
}

// Angles are in radians. ITK's Euler transform builds the matrix, so the result is a proper
// rotation up to rounding.
Affine::MatrixType rotationMatrix(double ax, double ay, double az)
{
  auto euler = itk::Euler3DTransform<double>::New();
  euler->SetRotation(ax, ay, az);
  return euler->GetMatrix();
}

// Wraps a matrix in an affine with a non-zero centre and translation. ITK applies matrix * (p -
// centre) + centre + translation, so a conversion that loses the centre, or takes the combined
// offset for the translation, shows up in the mapped points. The matrix is not checked here, which
// lets tests pass in scaled, mirrored or singular ones.
Affine::Pointer makeAffine(const Affine::MatrixType& m)
{
  auto affine = Affine::New();
  affine->SetCenter(Point3(std::array<double, 3>{10.0, -20.0, 35.0}.data()));
  affine->SetMatrix(m);
  Affine::OutputVectorType t;
  t[0] = 4.0;
  t[1] = -7.5;
  t[2] = 12.0;
  affine->SetTranslation(t);
  return affine;
}

// For an orthogonal matrix this is +1 for a proper rotation and -1 for one that includes a
// reflection.
double determinant(const Matrix3D& m)
{
  return vnl_determinant(m.GetVnlMatrix().as_matrix());
}

// Gives the largest absolute entry of m * transpose(m) - identity. It is zero for a rotation, but
// also for a reflection, so tests pair it with the determinant. For diag(1, 1, 2) the product
// holds a 4 in the last place and the error is 3.
double orthogonalityError(const Matrix3D& m)
{
  const vnl_matrix<double> product = m.GetVnlMatrix().as_matrix() * m.GetTranspose();
  double worst = 0.0;
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(product(r, c) - (r == c ? 1.0 : 0.0)));
  return worst;
}

// Messages go to the caller's capture if there is one, otherwise to a local one that is dropped on
// return, which keeps the test log quiet.
RigidTransform::Pointer convert(const GenericTransformType* t, ConsoleCapture* console = nullptr)
{
  ConsoleCapture local;
  ConsoleCapture& c = console ? *console : local;
  return c.run([&] { return itk::ComputeRigidTransformFromGeneric(t); });
}
} // namespace

TEST(ComputeRigidTransformFromGeneric, NullGivesTheIdentity)
{
  // A null input is not an error here: the result is a real transform, unlike the null returned
  // for unsupported kinds.
  const auto rigid = convert(nullptr);
  ASSERT_TRUE(rigid);
  expectSameMapping(itk::IdentityTransform<double, 3>::New(), rigid, 1e-12);
}

TEST(ComputeRigidTransformFromGeneric, RotationOnlyAffineMapsPointsIdentically)
{
  // The set runs from no rotation at all to 2.9 radians about x, roughly 166 degrees, so that the
  // extraction of the rotation is also tried close to a half turn.
  const std::vector<std::array<double, 3>> angles = {
      {0.0, 0.0, 0.0}, {0.3, 0.0, 0.0}, {0.0, -0.7, 0.0}, {0.1, 0.2, -1.2}, {2.9, -1.4, 0.6}};
  for (const auto& a : angles)
  {
    SCOPED_TRACE(::testing::Message() << a[0] << " " << a[1] << " " << a[2]);
    const auto affine = makeAffine(rotationMatrix(a[0], a[1], a[2]));
    const auto rigid = convert(affine);
    ASSERT_TRUE(rigid);
    expectSameMapping(affine, rigid, 1e-6);
    // Equal mapping does not prove an equal centre, because a different translation can make up
    // for a moved one. The exact comparison demands that the centre is carried over unchanged.
    EXPECT_EQ(rigid->GetCenter(), affine->GetCenter());
  }
}

TEST(ComputeRigidTransformFromGeneric, VersorKindsKeepRotationCentreAndTranslation)
{
  auto rigidSource = RigidTransform::New();
  RigidTransform::VersorType versor;
  // One versor, centre and translation go into all three sources, so a single rigid transform
  // serves as the expected result for each of them.
  versor.Set(rotationMatrix(0.2, -0.4, 0.9));
  rigidSource->SetCenter(Point3(std::array<double, 3>{1.0, 2.0, 3.0}.data()));
  rigidSource->SetRotation(versor);
  RigidTransform::OutputVectorType t;
  t[0] = 5.0;
  t[1] = -6.0;
  t[2] = 7.0;
  rigidSource->SetTranslation(t);

  auto scaled = itk::ScaleVersor3DTransform<double>::New();
  scaled->SetCenter(rigidSource->GetCenter());
  scaled->SetRotation(versor);
  scaled->SetTranslation(t);
  itk::ScaleVersor3DTransform<double>::ScaleVectorType scale;
  // Scale and skew are set away from their neutral values so that the test fails if either leaks
  // into the rigid result.
  scale.Fill(2.0);
  scaled->SetScale(scale);

  auto skewed = itk::ScaleSkewVersor3DTransform<double>::New();
  skewed->SetCenter(rigidSource->GetCenter());
  skewed->SetRotation(versor);
  skewed->SetTranslation(t);
  skewed->SetScale(scale);
  itk::ScaleSkewVersor3DTransform<double>::SkewVectorType skew;
  skew.Fill(0.1);
  skewed->SetSkew(skew);

  // The casts give the three pointers one common type, without which the braced list could not be
  // deduced. The pointers do not own anything; the smart pointers above keep the transforms alive
  // through the loop.
  for (const GenericTransformType* source :
       {static_cast<const GenericTransformType*>(rigidSource.GetPointer()),
        static_cast<const GenericTransformType*>(scaled.GetPointer()),
        static_cast<const GenericTransformType*>(skewed.GetPointer())})
  {
    SCOPED_TRACE(source->GetNameOfClass());
    const auto rigid = convert(source);
    ASSERT_TRUE(rigid);
    expectSameMapping(rigidSource, rigid, 1e-9);
    EXPECT_EQ(rigid->GetCenter(), rigidSource->GetCenter());
    // The translation can be compared directly because the centre is the same too; with another
    // centre the same mapping would need another translation.
    EXPECT_EQ(rigid->GetTranslation(), t);
  }
}

TEST(ComputeRigidTransformFromGeneric, UnsupportedKindGivesNullWithItsMessage)
{
  ConsoleCapture console;
  // The smart pointer made by New is a temporary that lasts until the end of the full expression,
  // so the raw pointer handed to convert stays valid during the call.
  EXPECT_FALSE(convert(itk::TranslationTransform<double, 3>::New(), &console));
  // The whole text is compared, including the two spaces after the first OR, so any change to the
  // message breaks this test.
  EXPECT_EQ(console.out, "Unsupported initial transform file -- TransformBase first transform "
                         "typestring, TranslationTransform not equal to any recognized type "
                         "VersorRigid3DTransform OR  ScaleVersor3DTransform OR "
                         "ScaleSkewVersor3DTransform OR AffineTransform\n");
}

TEST(ComputeRigidTransformFromGeneric, RankDeficientAffineFailsWithItsMessage)
{
  Affine::MatrixType flat;
  flat.SetIdentity();
  // With the last diagonal entry zero, the matrix flattens space onto a plane. Orthogonalizing
  // leaves that direction at zero, as RankDeficientMatrixDropsTheZeroDirection shows, and what
  // remains is not a rotation, so the conversion must return null.
  flat(2, 2) = 0.0;
  ConsoleCapture console;
  EXPECT_FALSE(convert(makeAffine(flat), &console));
  EXPECT_EQ(console.out, "[FAILED]\n");
  EXPECT_THAT(console.err,
              HasSubstr("Error while converting the genericTransformToWrite to Rigid"));
}

// A mirrored rotation must not come back as some other rotation: the rigid part
// is the proper rotation nearest to the matrix.
TEST(ComputeRigidTransformFromGeneric, ReflectionGivesTheNearestProperRotation)
{
  // The mirror has determinant -1, and so has its product with the rotation.
  Affine::MatrixType mirror;
  mirror.SetIdentity();
  mirror(2, 2) = -1.0;
  const Affine::MatrixType rotation = rotationMatrix(0.3, -0.2, 0.5);
  const Affine::MatrixType mirrored = rotation * mirror;

  // No fixed matrix is expected. All three singular values of a mirrored rotation are 1, so
  // several proper rotations lie equally near to it. The test asks for determinant 1 and
  // orthogonality, then for the conversion to arrive at the same choice as orthogonalize.
  const Matrix3D nearest = AssignRigid::orthogonalize(mirrored);
  EXPECT_NEAR(determinant(nearest), 1.0, 1e-12);
  EXPECT_LT(orthogonalityError(nearest), 1e-12);

  const auto rigid = convert(makeAffine(mirrored));
  ASSERT_TRUE(rigid);
  const Matrix3D rigidMatrix = rigid->GetMatrix();
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c)
      EXPECT_NEAR(rigidMatrix(r, c), nearest(r, c), 1e-9);
}

TEST(AssignRigidOrthogonalize, GivesTheNearestRotation)
{
  struct Case
  {
    const char* name;
    Matrix3D matrix;
    Matrix3D expected;
  };
  // All three table cases are derived from this one rotation by a positive stretch, which the
  // projection has to remove to get back to it.
  const Matrix3D rotation = rotationMatrix(0.4, 0.1, -0.8);
  Matrix3D scaled = rotation * 3.5;
  Matrix3D stretched = rotation;
  // Multiplying column 0 by 1.3 is the product rotation * diag(1.3, 1, 1). The second factor is
  // symmetric and positive, so the nearest rotation is still the original one.
  for (unsigned r = 0; r < 3; ++r)
    stretched(r, 0) *= 1.3;
  Matrix3D mirrorX;
  mirrorX.SetIdentity();
  mirrorX(0, 0) = -1.0;

  const std::vector<Case> cases = {
      {"rotation", rotation, rotation},
      {"scaled rotation", scaled, rotation},
      {"rotation with a stretched axis", stretched, rotation},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const Matrix3D result = AssignRigid::orthogonalize(c.matrix);
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned col = 0; col < 3; ++col)
        EXPECT_NEAR(result(r, col), c.expected(r, col), 1e-9);
  }

  // Multiplying by mirrorX from the left negates the first row and makes the determinant -1. This
  // input stays out of the table because its nearest proper rotation is not unique, which leaves
  // the general properties to check.
  const Matrix3D fromMirror = AssignRigid::orthogonalize(mirrorX * rotation);
  EXPECT_NEAR(determinant(fromMirror), 1.0, 1e-12);
  EXPECT_LT(orthogonalityError(fromMirror), 1e-12);
}

TEST(AssignRigidOrthogonalize, RankDeficientMatrixDropsTheZeroDirection)
{
  Matrix3D flat;
  flat.Fill(0.0);
  flat(0, 0) = 2.0;
  flat(1, 1) = 0.5;
  flat(2, 2) = 1e-9; // below 1e-6 of the largest: counts as zero
  // The entry 0.5 is a quarter of the largest, 2.0, so its direction is kept and normalised to 1.
  // The ratio of 1e-9 to 2.0 is 5e-10, so that direction becomes 0 and is not blown up to 1. The
  // result is then not a rotation, and callers have to notice that.
  const Matrix3D result = AssignRigid::orthogonalize(flat);
  EXPECT_NEAR(result(0, 0), 1.0, 1e-12);
  EXPECT_NEAR(result(1, 1), 1.0, 1e-12);
  EXPECT_NEAR(result(2, 2), 0.0, 1e-12);
}

namespace
{
// Builds a new object on each call. Two calls give equal transforms that share nothing.
RigidTransform::Pointer sampleRigid()
{
  auto rigid = RigidTransform::New();
  RigidTransform::VersorType versor;
  versor.Set(rotationMatrix(0.05, -0.1, 0.2));
  rigid->SetCenter(Point3(std::array<double, 3>{3.0, -4.0, 25.0}.data()));
  rigid->SetRotation(versor);
  RigidTransform::OutputVectorType t;
  t[0] = 1.5;
  t[1] = 2.5;
  t[2] = -3.5;
  rigid->SetTranslation(t);
  return rigid;
}

// A B-spline on a small grid with a smooth non-zero displacement field.
BSpline::Pointer sampleBSpline(const GenericTransformType* bulk)
{
  auto bspline = BSpline::New();
  BSpline::RegionType region;
  BSpline::SizeType size;
  size.Fill(7);
  region.SetSize(size);
  BSpline::SpacingType spacing;
  spacing.Fill(40.0);
  BSpline::OriginType origin;
  // Seven nodes 40 apart put the grid from -140 to -140 + 6 * 40 = 100 on each axis. Probe points
  // near the middle are displaced by the spline, while those at z = 110 lie beyond the grid, so
  // both situations are compared.
  origin.Fill(-140.0);
  bspline->SetGridSpacing(spacing);
  bspline->SetGridOrigin(origin);
  bspline->SetGridRegion(region);
  // The parameter count follows from the grid region, so the region has to be set first. Here it
  // is 3 * 7 * 7 * 7 = 1029, one coefficient per node and axis.
  BSpline::ParametersType parameters(bspline->GetNumberOfParameters());
  for (unsigned i = 0; i < parameters.size(); ++i)
    parameters[i] = 2.0 * std::sin(0.37 * i);
  // This setter copies the coefficients, so the transform does not depend on the local array,
  // which ends with this function.
  bspline->SetParametersByValue(parameters);
  bspline->SetBulkTransform(bulk); // null: none, not the toolkit's default identity
  return bspline;
}

// Goes straight to ITK's writer and keeps the given order, so tests can produce lists that
// WriteBothTransformsToDisk is not asked for, such as two linear transforms or the bulk transform
// first.
void writeList(const std::string& file, const std::vector<const itk::TransformBase*>& transforms)
{
  auto writer = itk::TransformFileWriter::New();
  writer->SetFileName(file);
  for (const auto* t : transforms)
    writer->AddTransform(t);
  writer->Update();
}

// An exception from the read passes through to the caller, and the text printed before it stays
// available in the caller's capture.
GenericTransformType::Pointer read(const std::string& file, ConsoleCapture* console = nullptr)
{
  ConsoleCapture local;
  ConsoleCapture& c = console ? *console : local;
  return c.run([&] { return itk::ReadTransformFromDisk(file); });
}

// Returns the status of the tested function: 0 on success, also when there was nothing to write,
// and -1 for an unsupported kind. An empty file name skips that file. Failed writes arrive as
// exceptions instead.
int writeBoth(const GenericTransformType* t, const std::string& full, const std::string& rigid,
              ConsoleCapture* console = nullptr)
{
  ConsoleCapture local;
  ConsoleCapture& c = console ? *console : local;
  return c.run([&] { return itk::WriteBothTransformsToDisk(t, full, rigid); });
}
} // namespace

TEST(TransformFiles, VersorTransformSurvivesWriteAndRead)
{
  TempFolder folder("transform-versor");
  const auto rigid = sampleRigid();
  EXPECT_EQ(writeBoth(rigid, folder.file("rigid.txt"), ""), 0);

  const auto back = read(folder.file("rigid.txt"));
  ASSERT_TRUE(back);
  // The name is checked as well because an affine with the same matrix would map the points just
  // as well.
  EXPECT_STREQ(back->GetNameOfClass(), "VersorRigid3DTransform");
  expectSameMapping(rigid, back, 1e-9);
}

TEST(TransformFiles, BSplineWithBulkSurvivesWriteAndRead)
{
  TempFolder folder("transform-bspline");
  // The factor 1.05 makes the bulk transform more than a rotation, so the mapping would differ if
  // it came back reduced to its rigid part.
  const auto bulk = makeAffine(rotationMatrix(0.1, 0.0, -0.05) * 1.05);
  const auto bspline = sampleBSpline(bulk);
  EXPECT_EQ(writeBoth(bspline, folder.file("bspline.txt"), ""), 0);

  const auto back = read(folder.file("bspline.txt"));
  ASSERT_TRUE(back);
  // The fatal assertions stop the test before the cast result or the bulk transform is used, as
  // each would be null on failure.
  ASSERT_STREQ(back->GetNameOfClass(), "BSplineDeformableTransform");
  const auto* backBSpline = dynamic_cast<const BSpline*>(back.GetPointer());
  ASSERT_TRUE(backBSpline);
  ASSERT_TRUE(backBSpline->GetBulkTransform());
  EXPECT_STREQ(backBSpline->GetBulkTransform()->GetNameOfClass(), "AffineTransform");
  expectSameMapping(bspline, back, 1e-6);
}

TEST(TransformFiles, BulkTransformMayComeFirstInTheFile)
{
  TempFolder folder("transform-order");
  const auto bulk = makeAffine(rotationMatrix(0.0, 0.2, 0.0));
  const auto bspline = sampleBSpline(bulk);
  // The reader has to tell the two transforms apart by kind and not by position. A bulk transform
  // that was dropped or mixed up would change the mapping checked below.
  writeList(folder.file("affine-first.txt"), {bulk, bspline});

  const auto back = read(folder.file("affine-first.txt"));
  ASSERT_TRUE(back);
  ASSERT_STREQ(back->GetNameOfClass(), "BSplineDeformableTransform");
  expectSameMapping(bspline, back, 1e-6);
}

TEST(TransformFiles, ThinPlateSplineIsCopied)
{
  itk::AddExtraTransformRegister(); // thin-plate splines are no default kind
  TempFolder folder("transform-thinplate");
  using ThinPlate = itk::ThinPlateR2LogRSplineKernelTransform<double, 3>;
  auto source = ThinPlate::PointSetType::New();
  auto target = ThinPlate::PointSetType::New();
  unsigned id = 0;
  for (double x : {-50.0, 50.0})
    for (double y : {-40.0, 40.0})
      for (double z : {-30.0, 30.0})
      {
        const Point3 p(std::array<double, 3>{x, y, z}.data());
        Point3 q = p;
        // Landmarks pair up by their shared id. Each target is sheared in x and lifted in z; for
        // example (-50, -40, -30) goes to (-52, -40, -28).
        q[0] += 0.05 * y;
        q[2] += 2.0;
        source->SetPoint(id, p);
        target->SetPoint(id, q);
        ++id;
      }
  auto thinPlate = ThinPlate::New();
  thinPlate->SetSourceLandmarks(source);
  thinPlate->SetTargetLandmarks(target);
  // Solves for the spline weights, which mapping a point relies on, so it has to come after both
  // landmark sets.
  thinPlate->ComputeWMatrix();
  writeList(folder.file("thinplate.txt"), {thinPlate});

  const auto back = read(folder.file("thinplate.txt"));
  ASSERT_TRUE(back);
  EXPECT_STREQ(back->GetNameOfClass(), "ThinPlateR2LogRSplineKernelTransform");
  expectSameMapping(thinPlate, back, 1e-6);
}

TEST(TransformFiles, WrongNumberOfTransformsGivesNull)
{
  TempFolder folder("transform-lists");
  const auto rigid = sampleRigid();
  const auto affine = makeAffine(rotationMatrix(0.1, 0.2, 0.3));
  const auto bspline = sampleBSpline(nullptr);
  // Two transforms are accepted when one is a B-spline and the other its bulk transform. This pair
  // has no B-spline, and the next list is too long even though it contains one.
  writeList(folder.file("two-linear.txt"), {rigid, affine});
  writeList(folder.file("three.txt"), {bspline, affine, rigid});
  writeList(folder.file("lone-bspline.txt"), {bspline});

  ConsoleCapture two;
  EXPECT_FALSE(read(folder.file("two-linear.txt"), &two));
  EXPECT_THAT(two.out, HasSubstr("[FAILED]"));
  EXPECT_THAT(two.err, HasSubstr("neither of them are a BSplineDeformableTransform/"));

  ConsoleCapture three;
  EXPECT_FALSE(read(folder.file("three.txt"), &three));
  EXPECT_THAT(three.err, HasSubstr("for initializing a BSPlineDeformableTransform:"));

  // Neither a B-spline without its bulk transform nor an empty file name throws; both give null.
  EXPECT_FALSE(read(folder.file("lone-bspline.txt")));
  EXPECT_FALSE(read(""));
}

TEST(TransformFiles, KnownNameOfAnotherDimensionGivesNull)
{
  TempFolder folder("transform-2d");
  // The class name is AffineTransform in two dimensions as well, so a check by name passes and the
  // mismatch surfaces at the cast to the 3D type.
  auto affine2d = itk::AffineTransform<double, 2>::New();
  affine2d->Scale(1.5);
  writeList(folder.file("affine2d.txt"), {affine2d});
  ConsoleCapture console;
  EXPECT_FALSE(read(folder.file("affine2d.txt"), &console));
  EXPECT_THAT(console.out, HasSubstr("Error in type conversion"));
}

TEST(TransformFiles, UnreadableFileThrowsInsteadOfEndingTheProcess)
{
  TempFolder folder("transform-unreadable");
  // The file holds a header and no transform. The temporary stream is destroyed at the end of this
  // statement, which flushes and closes the file before it is read.
  std::ofstream(folder.file("empty.txt")) << "#Insight Transform File V1.0\n";
  for (const std::string& file : {folder.file("missing.txt"), folder.file("empty.txt")})
  {
    SCOPED_TRACE(file);
    ConsoleCapture console;
    EXPECT_THROW(read(file, &console), itk::ExceptionObject);
    // The progress line is printed before the read fails, and nothing else may follow it on
    // standard output; the error itself goes to the error stream.
    EXPECT_EQ(console.out, "Read ITK transform from text file: " + file + "\n");
    EXPECT_THAT(console.err, StartsWith("ExceptionObject caught !\n"));
  }
}

TEST(TransformFiles, WriteBothWritesTheRigidPartOnRequest)
{
  TempFolder folder("transform-both");
  // The scale of 1.2 separates the two files: the full one must keep it and the rigid one must
  // drop it.
  const auto affine = makeAffine(rotationMatrix(0.2, 0.1, 0.0) * 1.2);
  EXPECT_EQ(writeBoth(affine, folder.file("full.txt"), folder.file("rigid.txt")), 0);

  const auto full = read(folder.file("full.txt"));
  const auto rigid = read(folder.file("rigid.txt"));
  ASSERT_TRUE(full && rigid);
  EXPECT_STREQ(full->GetNameOfClass(), "AffineTransform");
  EXPECT_STREQ(rigid->GetNameOfClass(), "VersorRigid3DTransform");
  expectSameMapping(affine, full, 1e-9);
  expectSameMapping(convert(affine), rigid, 1e-9);
}

TEST(TransformFiles, WriteBothSkipsEmptyNamesAndUnsupportedKinds)
{
  TempFolder folder("transform-skip");
  EXPECT_EQ(writeBoth(sampleRigid(), "", ""), 0);
  EXPECT_EQ(writeBoth(nullptr, folder.file("a.txt"), folder.file("b.txt")), 0);

  ConsoleCapture console;
  EXPECT_EQ(writeBoth(itk::TranslationTransform<double, 3>::New(), folder.file("a.txt"),
                      folder.file("b.txt"), &console),
            -1);
  // There is one space after the first OR here, while the message of
  // ComputeRigidTransformFromGeneric has two, so this substring cannot be satisfied by that other
  // message.
  EXPECT_THAT(console.out, HasSubstr("typestring, TranslationTransform not equal to any "
                                     "recognized type VersorRigid3DTransform OR "
                                     "ScaleVersor3DTransform OR"));
  // Covers all three calls above: neither the null transform nor the unsupported kind may leave a
  // file behind, not even the full one.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

TEST(TransformFiles, BSplineHasNoRigidPart)
{
  TempFolder folder("transform-bspline-rigid");
  // The rigid transform is a temporary; the B-spline holds its own reference to it as bulk
  // transform and so keeps it alive.
  const auto bspline = sampleBSpline(sampleRigid());
  ConsoleCapture console;
  // The status is 0 although one requested file is missing, so a caller learns about the absent
  // rigid part from the printed messages and not from the return value.
  EXPECT_EQ(writeBoth(bspline, folder.file("full.txt"), folder.file("rigid.txt"), &console), 0);
  EXPECT_TRUE(folder.has("full.txt"));
  EXPECT_FALSE(folder.has("rigid.txt"));
  EXPECT_THAT(console.out,
              HasSubstr("ERROR:  The rigid component of a BSpline transform is not supported.\n"));
  EXPECT_THAT(console.out, HasSubstr("typestring, BSplineDeformableTransform not equal"));
}

// A B-spline without a bulk transform is written alone; adding the missing
// bulk transform to the file would crash the writer.
TEST(TransformFiles, BSplineWithoutBulkIsWrittenAlone)
{
  TempFolder folder("transform-nobulk");
  const auto bspline = sampleBSpline(nullptr);
  EXPECT_EQ(writeBoth(bspline, folder.file("bspline.txt"), ""), 0);

  // ITK's reader is used because ReadTransformFromDisk gives null for a lone B-spline. It also
  // shows how many transforms the file holds.
  auto reader = itk::TransformFileReader::New();
  reader->SetFileName(folder.file("bspline.txt"));
  reader->Update();
  ASSERT_EQ(reader->GetTransformList()->size(), 1u);
  EXPECT_EQ(reader->GetTransformList()->front()->GetParameters(), bspline->GetParameters());
}

TEST(TransformFiles, FailedWriteIsReportedAsFailure)
{
  TempFolder folder("transform-failed");
  // Two causes of failure: a folder that does not exist, and a file extension that no ITK
  // transform writer handles.
  const std::string unwritable = folder.file("no-such-folder/rigid.txt");
  const std::string unknownFormat = folder.file("rigid.unknown-format");
  for (const std::string& file : {unwritable, unknownFormat})
  {
    SCOPED_TRACE(file);
    ConsoleCapture console;
    EXPECT_THROW(writeBoth(sampleRigid(), file, "", &console), itk::ExceptionObject);
    EXPECT_THAT(console.out, HasSubstr("[FAILED]"));
    // The failure is reported twice, once with the file name and once by the outer function,
    // before the exception reaches the caller.
    EXPECT_THAT(console.err, HasSubstr("Error while writing transform file: " + file));
    EXPECT_THAT(console.err, HasSubstr("Error while writing the genericTransformToWrite"));
  }
  // The function that writes just the rigid part is also called directly, since it must let the
  // exception out on its own.
  ConsoleCapture rigidOnly;
  EXPECT_THROW(
      rigidOnly.run([&]
                    { return itk::WriteStrippedRigidTransformToDisk(sampleRigid(), unwritable); }),
      itk::ExceptionObject);
}

TEST(TransformFiles, ExtraTransformKindsCanBeRegisteredRepeatedly)
{
  itk::AddExtraTransformRegister();
  itk::AddExtraTransformRegister();
  TempFolder folder("transform-register");
  using FloatEuler = itk::Euler3DTransform<float>;
  // The writer and reader used elsewhere are the double versions, so this single-precision
  // transform needs the float templates. Reading it back creates the object from its registered
  // type name, which must still work after registering twice.
  auto euler = FloatEuler::New();
  euler->SetRotation(0.1f, 0.2f, 0.3f);
  auto writer = itk::TransformFileWriterTemplate<float>::New();
  writer->SetFileName(folder.file("euler.txt"));
  writer->AddTransform(euler);
  writer->Update();

  auto reader = itk::TransformFileReaderTemplate<float>::New();
  reader->SetFileName(folder.file("euler.txt"));
  reader->Update();
  ASSERT_EQ(reader->GetTransformList()->size(), 1u);
  EXPECT_STREQ(reader->GetTransformList()->front()->GetNameOfClass(), "Euler3DTransform");
}
