/*
 * Converts, copies, reads and writes double precision 3D transforms, choosing the handling by the
 * string from GetNameOfClass() and confirming the concrete type with a dynamic_cast where that
 * type is needed. Reading rebuilds the one or two entries of a file as a new object; writing sends
 * the transform, and on request its rigid part, to separate files. Toolkit errors are printed and
 * rethrown on the read and write paths, while the rigid conversion turns them into null.
 * AddExtraTransformRegister fills the toolkit's factory, from which the reader creates objects by
 * class name, so it has to run before a file needs one of its additions.
 */
#include "GenericTransformImage.h"

#include "ConvertToRigidAffine.h"
#include "WithoutAddresses.h"

#include <itkAffineTransform.h>
#include <itkBSplineDeformableTransform.h>
#include <itkCenteredAffineTransform.h>
#include <itkCenteredEuler3DTransform.h>
#include <itkCenteredRigid2DTransform.h>
#include <itkCenteredSimilarity2DTransform.h>
#include <itkEuler2DTransform.h>
#include <itkEuler3DTransform.h>
#include <itkFixedCenterOfRotationAffineTransform.h>
#include <itkIdentityTransform.h>
#include <itkQuaternionRigidTransform.h>
#include <itkRigid2DTransform.h>
#include <itkRigid3DPerspectiveTransform.h>
#include <itkScalableAffineTransform.h>
#include <itkScaleLogarithmicTransform.h>
#include <itkScaleSkewVersor3DTransform.h>
#include <itkScaleTransform.h>
#include <itkScaleVersor3DTransform.h>
#include <itkSimilarity2DTransform.h>
#include <itkThinPlateR2LogRSplineKernelTransform.h>
#include <itkThinPlateSplineKernelTransform.h>
#include <itkTransformFactory.h>
#include <itkTransformFileReader.h>
#include <itkTransformFileWriter.h>
#include <itkTranslationTransform.h>
#include <itkVersorTransform.h>

#include <filesystem>
#include <iostream>
#include <sstream>

namespace itk
{
namespace
{
using RigidTransformType = VersorRigid3DTransform<double>;
using ScaleVersorTransformType = ScaleVersor3DTransform<double>;
using ScaleSkewVersorTransformType = ScaleSkewVersor3DTransform<double>;
using AffineTransformType = AffineTransform<double, 3>;
using BSplineTransformType = BSplineDeformableTransform<double, 3, 3>;
using ThinPlateTransformType = ThinPlateR2LogRSplineKernelTransform<double, 3>;

// Has to stay in step with the names handled in ComputeRigidTransformFromGeneric. A name accepted
// here but not there would get its full file written, while the rigid file would be skipped with
// just a message and a return value of 0.
bool isLinearKind(const std::string& name)
{
  return name == "VersorRigid3DTransform" || name == "ScaleVersor3DTransform" ||
         name == "ScaleSkewVersor3DTransform" || name == "AffineTransform";
}

// A transform that reports a known class name but is not the double 3D class
// of that name (a 2D affine, say) cannot be used.
template <class TTarget, class TSource> const TTarget* castOrReport(const TSource* source)
{
  // The class name carries neither scalar type nor dimension, so a float transform of the same
  // name also ends up null here.
  const auto* target = dynamic_cast<const TTarget*>(source);
  if (target == nullptr)
    std::cout << "Error in type conversion" << __FILE__ << " " << __LINE__ << std::endl;
  return target;
}

// The scale kinds keep their rotation as a versor beside the scale and skew, so the rigid part is
// found by leaving those out; no matrix has to be decomposed. A type mismatch throws, which
// ComputeRigidTransformFromGeneric catches and turns into null.
template <class TVersorTransform>
void copyRotationCentreTranslation(RigidTransformType* rigid, const GenericTransformType* source)
{
  const auto* versorSource = castOrReport<TVersorTransform>(source);
  if (versorSource == nullptr)
    throw ExceptionObject(__FILE__, __LINE__, "Error in type conversion", ITK_LOCATION);
  // SetIdentity also resets the centre and translation, so it has to precede the setters below.
  rigid->SetIdentity();
  // The rotation turns about the centre: y = R(x - c) + c + t. Without c the same R and t would
  // map differently: for c = (10, 0, 0) and a quarter turn about z, Rc = (0, 10, 0), and each
  // point would be off by c - Rc = (10, -10, 0).
  rigid->SetCenter(versorSource->GetCenter());
  rigid->SetRotation(versorSource->GetVersor());
  rigid->SetTranslation(versorSource->GetTranslation());
}

// An affine matrix mixes rotation with scale and shear, so the rotation comes from orthogonalize;
// a pure scaling such as diag(2, 3, 4) yields the identity. Centre and translation are taken over
// unchanged, so the centre point c still maps to c + t as it did under the affine.
void copyNearestRotation(RigidTransformType* rigid, const GenericTransformType* source)
{
  const auto* affine = castOrReport<AffineTransformType>(source);
  if (affine == nullptr)
    throw ExceptionObject(__FILE__, __LINE__, "Error in type conversion", ITK_LOCATION);
  const Matrix3D rotation = AssignRigid::orthogonalize(affine->GetMatrix());
  RigidTransformType::VersorType versor;
  // Versor::Set throws for a matrix that is not orthogonal. orthogonalize leaves a zero direction
  // for a rank-deficient input, so such an affine ends in the caller's catch and gives null.
  versor.Set(rotation);
  rigid->SetIdentity();
  rigid->SetCenter(affine->GetCenter());
  rigid->SetRotation(versor);
  rigid->SetTranslation(affine->GetTranslation());
}

// The name and the tail are joined without a separator, so the tail has to start with a space.
void printUnsupportedKind(const std::string& name, const char* tail)
{
  std::cout << "Unsupported initial transform file -- TransformBase first transform typestring, "
            << name << tail << std::endl;
}

// Throws the message as an exception; library code leaves ending the process
// to the caller.
[[noreturn]] void fail(const char* file, unsigned line, const std::string& description,
                       const char* location)
{
  throw ExceptionObject(file, line, description, location);
}

// Builds a new object, so the result does not depend on the list it was read from. Null means that
// the cast failed, which castOrReport has already printed.
template <class TTransform> GenericTransformType::Pointer copyOfKind(const TransformBase* source)
{
  const auto* typed = castOrReport<TTransform>(source);
  if (typed == nullptr)
    return nullptr;
  auto copy = TTransform::New();
  // For the matrix-based kinds used with this template the fixed parameters hold the centre, and
  // both setters recompute the offset, so either order gives the same mapping. That does not hold
  // for the thin-plate and B-spline copies below.
  copy->SetParameters(typed->GetParameters());
  copy->SetFixedParameters(typed->GetFixedParameters());
  // The returned smart pointer takes its own reference before the local one is released, so the
  // object survives the change to the base type.
  return copy.GetPointer();
}

// A kernel transform is defined by two landmark sets: the fixed parameters hold the target points
// and the parameters the source points. The spline weights are solved from both together, so the
// solve has to come after both setters, and the target points have to be in place before the
// source points are set.
GenericTransformType::Pointer copyThinPlate(const TransformBase* source)
{
  const auto* typed = castOrReport<ThinPlateTransformType>(source);
  if (typed == nullptr)
    return nullptr;
  auto copy = ThinPlateTransformType::New();
  copy->SetFixedParameters(typed->GetFixedParameters()); // the landmarks first
  copy->SetParametersByValue(typed->GetParameters());
  copy->ComputeWMatrix();
  return copy.GetPointer();
}

// Handles a file with one entry. A name outside this list gives null without a message; B-splines
// are taken only as a pair, through bsplineFromPair.
GenericTransformType::Pointer copyOfSingleTransform(const TransformBase* source)
{
  const std::string name = source->GetNameOfClass();
  if (name == "VersorRigid3DTransform")
    return copyOfKind<RigidTransformType>(source);
  if (name == "ScaleVersor3DTransform")
    return copyOfKind<ScaleVersorTransformType>(source);
  if (name == "ScaleSkewVersor3DTransform")
    return copyOfKind<ScaleSkewVersorTransformType>(source);
  if (name == "AffineTransform")
    return copyOfKind<AffineTransformType>(source);
  if (name == "ThinPlateR2LogRSplineKernelTransform")
    return copyThinPlate(source);
  return nullptr;
}

// The B-spline's displacement is added to the point that the bulk transform gives, so both are
// needed to reproduce the mapping. The bulk may be of any kind, provided it is a double 3D to 3D
// transform.
GenericTransformType::Pointer bsplineWithBulk(const TransformBase* bspline,
                                              const TransformBase* bulk)
{
  const auto* typedBSpline = castOrReport<BSplineTransformType>(bspline);
  const auto* typedBulk = castOrReport<GenericTransformType>(bulk);
  if (typedBSpline == nullptr || typedBulk == nullptr)
    return nullptr;
  auto result = BSplineTransformType::New();
  result->SetIdentity();
  // The fixed parameters describe the coefficient grid and so determine how many coefficients are
  // expected; they have to be set before the coefficients.
  result->SetFixedParameters(typedBSpline->GetFixedParameters());
  // A plain SetParameters on a B-spline may refer to the caller's array instead of copying it. The
  // copy made here keeps the result valid once the source object is gone.
  result->SetParametersByValue(typedBSpline->GetParameters());
  result->SetBulkTransform(typedBulk); // shared, not copied
  return result.GetPointer();
}

// Expects exactly two entries and accepts them in either order; WriteTransformToDisk puts the
// B-spline first. If both are B-splines, the first supplies the coefficients and the second
// becomes the bulk transform.
GenericTransformType::Pointer bsplineFromPair(const TransformListType& transforms)
{
  const TransformBase* first = transforms.front();
  const TransformBase* second = transforms.back();
  if (std::string(first->GetNameOfClass()) == "BSplineDeformableTransform")
    return bsplineWithBulk(first, second);
  if (std::string(second->GetNameOfClass()) == "BSplineDeformableTransform")
    return bsplineWithBulk(second, first);

  std::cout << "[FAILED]" << std::endl;
  std::cerr << "Error using the currentTransformList has two elements, but neither of them are a "
               "BSplineDeformableTransform/"
            << std::endl;
  std::cerr << "There should not be more than two transforms in the transform list." << std::endl;
  return nullptr;
}

// The factory looks a class up by a type string that includes scalar type and dimensions, such as
// AffineTransform_double_3_3, so each combination needs its own registration.
template <class TScalar, unsigned int VDimension> void registerInBothDimensions()
{
  TransformFactory<AffineTransform<TScalar, VDimension>>::RegisterTransform();
  TransformFactory<CenteredAffineTransform<TScalar, VDimension>>::RegisterTransform();
  TransformFactory<IdentityTransform<TScalar, VDimension>>::RegisterTransform();
  TransformFactory<ScaleTransform<TScalar, VDimension>>::RegisterTransform();
  // The last argument is the spline order. It has to match BSplineTransformType, or a B-spline
  // read from a file would fail the cast in bsplineWithBulk.
  TransformFactory<BSplineDeformableTransform<TScalar, VDimension, 3>>::RegisterTransform();
  TransformFactory<ThinPlateR2LogRSplineKernelTransform<TScalar, VDimension>>::RegisterTransform();
  TransformFactory<ThinPlateSplineKernelTransform<TScalar, VDimension>>::RegisterTransform();
}

template <class TScalar> void registerTransformsOf()
{
  registerInBothDimensions<TScalar, 2>();
  registerInBothDimensions<TScalar, 3>();

  // From here on the classes either have a fixed dimension or are registered for 3D alone.
  TransformFactory<CenteredRigid2DTransform<TScalar>>::RegisterTransform();
  TransformFactory<CenteredSimilarity2DTransform<TScalar>>::RegisterTransform();
  TransformFactory<Similarity2DTransform<TScalar>>::RegisterTransform();
  TransformFactory<Euler2DTransform<TScalar>>::RegisterTransform();
  TransformFactory<Rigid2DTransform<TScalar>>::RegisterTransform();

  TransformFactory<CenteredEuler3DTransform<TScalar>>::RegisterTransform();
  TransformFactory<Euler3DTransform<TScalar>>::RegisterTransform();
  TransformFactory<FixedCenterOfRotationAffineTransform<TScalar, 3>>::RegisterTransform();
  TransformFactory<QuaternionRigidTransform<TScalar>>::RegisterTransform();
  TransformFactory<Rigid3DPerspectiveTransform<TScalar>>::RegisterTransform();
  TransformFactory<ScalableAffineTransform<TScalar, 3>>::RegisterTransform();
  TransformFactory<ScaleLogarithmicTransform<TScalar, 3>>::RegisterTransform();
  TransformFactory<ScaleSkewVersor3DTransform<TScalar>>::RegisterTransform();
  TransformFactory<ScaleVersor3DTransform<TScalar>>::RegisterTransform();
  TransformFactory<TranslationTransform<TScalar, 3>>::RegisterTransform();
  TransformFactory<VersorRigid3DTransform<TScalar>>::RegisterTransform();
  TransformFactory<VersorTransform<TScalar>>::RegisterTransform();
}
} // namespace

VersorRigid3DTransform<double>::Pointer
ComputeRigidTransformFromGeneric(const GenericTransformType::ConstPointer& genericTransformToWrite)
{
  auto rigid = RigidTransformType::New();
  rigid->SetIdentity();
  if (genericTransformToWrite.IsNull())
    return rigid;

  // Toolkit exceptions thrown by the copy helpers end in the catch below, so a caller tests for
  // null instead of catching.
  try
  {
    const std::string name = genericTransformToWrite->GetNameOfClass();
    if (name == "VersorRigid3DTransform")
    {
      // No cast is needed: source and target are of the same kind, so the arrays of the generic
      // interface carry over the versor, translation and centre directly.
      rigid->SetParameters(genericTransformToWrite->GetParameters());
      rigid->SetFixedParameters(genericTransformToWrite->GetFixedParameters());
    }
    else if (name == "ScaleVersor3DTransform")
      copyRotationCentreTranslation<ScaleVersorTransformType>(rigid, genericTransformToWrite);
    else if (name == "ScaleSkewVersor3DTransform")
      copyRotationCentreTranslation<ScaleSkewVersorTransformType>(rigid, genericTransformToWrite);
    else if (name == "AffineTransform")
      copyNearestRotation(rigid, genericTransformToWrite);
    else
    {
      printUnsupportedKind(name, " not equal to any recognized type VersorRigid3DTransform OR "
                                 " ScaleVersor3DTransform OR ScaleSkewVersor3DTransform OR "
                                 "AffineTransform");
      // Null and not the identity prepared above, which would pass for a genuine rigid part and be
      // written to disk by WriteBothTransformsToDisk.
      return nullptr;
    }
  }
  catch (ExceptionObject& error)
  {
    std::cout << "[FAILED]" << std::endl;
    std::cerr << "Error while converting the genericTransformToWrite to Rigid" << std::endl;
    std::cerr << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    return nullptr;
  }
  return rigid;
}

// MyTransform must not be null, as its class name is read without a test. A B-spline goes in as
// the first entry and its bulk transform as the second, the pair that bsplineFromPair puts
// together again.
void WriteTransformToDisk(const GenericTransformType* MyTransform,
                          const std::string& TransformFilename)
{
  auto writer = TransformFileWriter::New();
  writer->SetFileName(TransformFilename);
  writer->AddTransform(MyTransform);
  if (std::string(MyTransform->GetNameOfClass()) == "BSplineDeformableTransform")
  {
    const auto* bspline = dynamic_cast<const BSplineTransformType*>(MyTransform);
    // A B-spline without a bulk transform is written alone.
    if (bspline != nullptr && bspline->GetBulkTransform() != nullptr)
      writer->AddTransform(bspline->GetBulkTransform());
  }

  try
  {
    writer->Update();
  }
  catch (ExceptionObject& error)
  {
    std::cout << "[FAILED]" << std::endl;
    std::cerr << "Error while writing transform file: " << TransformFilename << std::endl;
    std::cerr << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    throw;
  }

  // With an error code argument, exists() returns false instead of throwing when the query itself
  // fails, so that case also reaches fail() and leaves as an itk::ExceptionObject.
  std::error_code ignored;
  if (!std::filesystem::exists(TransformFilename, ignored))
  {
    std::ostringstream description;
    description << "The file was not successfully created. " << std::endl
                << "Filename = " << TransformFilename << std::endl;
    fail(__FILE__, __LINE__, description.str(), "WriteTransformToDisk");
  }
}

int WriteBothTransformsToDisk(const GenericTransformType::ConstPointer& genericTransformToWrite,
                              const std::string& outputTransform,
                              const std::string& strippedOutputTransform)
{
  // A null transform counts as nothing to do, not as an error.
  if (genericTransformToWrite.IsNull())
    return 0;

  try
  {
    const std::string name = genericTransformToWrite->GetNameOfClass();
    if (isLinearKind(name))
    {
      if (!outputTransform.empty())
        WriteTransformToDisk(genericTransformToWrite, outputTransform);
    }
    else if (name == "BSplineDeformableTransform")
    {
      if (!strippedOutputTransform.empty())
        std::cout << "ERROR:  The rigid component of a BSpline transform is not supported."
                  << std::endl;
      if (!outputTransform.empty())
        WriteTransformToDisk(genericTransformToWrite, outputTransform);
    }
    else
    {
      printUnsupportedKind(name, " not equal to any recognized type VersorRigid3DTransform OR "
                                 "ScaleVersor3DTransform OR ScaleSkewVersor3DTransform OR "
                                 "AffineTransform");
      return -1;
    }

    if (!strippedOutputTransform.empty())
    {
      // For a B-spline this returns null, so the rigid file is skipped and the result is still 0.
      // The full transform has been written by now; had that write thrown, this step would not be
      // reached.
      const auto rigid = ComputeRigidTransformFromGeneric(genericTransformToWrite);
      if (rigid.IsNotNull())
        WriteTransformToDisk(rigid, strippedOutputTransform);
    }
  }
  catch (ExceptionObject& error)
  {
    // A writer error has already been printed once by WriteTransformToDisk; the error for a file
    // missing afterwards is printed here first.
    std::cout << "[FAILED]" << std::endl;
    std::cerr << "Error while writing the genericTransformToWrite" << std::endl;
    std::cerr << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    throw;
  }
  return 0;
}

// The empty first name suppresses the full file; null handling and the -1 for an unknown kind are
// those of WriteBothTransformsToDisk.
int WriteStrippedRigidTransformToDisk(
    const GenericTransformType::ConstPointer& genericTransformToWrite,
    const std::string& strippedOutputTransform)
{
  return WriteBothTransformsToDisk(genericTransformToWrite, std::string(), strippedOutputTransform);
}

GenericTransformType::Pointer ReadTransformFromDisk(const std::string& initialTransform)
{
  auto reader = TransformFileReader::New();
  if (initialTransform.empty())
    return nullptr;

  std::cout << "Read ITK transform from text file: " << initialTransform << std::endl;
  reader->SetFileName(initialTransform);
  try
  {
    reader->Update();
  }
  catch (ExceptionObject& error)
  {
    std::cerr << "ExceptionObject caught !" << std::endl;
    std::cerr << zentrel::WithoutAddresses(error.GetDescription()) << std::endl;
    throw;
  }

  // Copies the list of smart pointers, not the transforms, which keeps the entries alive while the
  // helpers below rebuild them.
  const TransformListType transforms = *reader->GetTransformList();
  if (transforms.empty())
  {
    std::cout << "Number of currentTransformList = " << transforms.size() << std::endl;
    std::cout << "FATAL ERROR: Failed to read transform" << initialTransform << std::endl;
    fail(__FILE__, __LINE__, "FATAL ERROR: Failed to read transform" + initialTransform,
         ITK_LOCATION);
  }

  if (transforms.size() == 1)
    return copyOfSingleTransform(transforms.front());
  if (transforms.size() == 2)
    return bsplineFromPair(transforms);

  std::cout << "[FAILED]" << std::endl;
  std::cerr << "Error using the currentTransformList for initializing a "
               "BSPlineDeformableTransform:"
            << std::endl;
  std::cerr << "There should not be more than two transforms in the transform list." << std::endl;
  return nullptr;
}

// The double classes are the ones that the casts in this code can accept; the float ones are
// registered as well, so that the factory can create them by name.
void AddExtraTransformRegister()
{
  TransformFactoryBase::RegisterDefaultTransforms();
  registerTransformsOf<double>();
  registerTransformsOf<float>();
}
} // namespace itk
