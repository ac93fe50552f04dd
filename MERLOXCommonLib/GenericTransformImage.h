#pragma once

#include <itkTransform.h>
#include <itkTransformBase.h>
#include <itkVersorRigid3DTransform.h>

#include <list>
#include <string>

namespace itk
{
// The registration code hands every transform around as this type and tells
// the concrete kind by GetNameOfClass().
using GenericTransformType = Transform<double, 3, 3>;
// The list that a transform file reader returns.
using TransformListType = std::list<TransformBase::Pointer>;

// The rigid part of a versor, scale-versor, scale-skew-versor or affine
// transform, with the source's centre and translation; the identity for a null
// argument; null (after a message) for any other kind or a failed conversion.
VersorRigid3DTransform<double>::Pointer
ComputeRigidTransformFromGeneric(const GenericTransformType::ConstPointer& genericTransformToWrite);

// Writes the transform (a B-spline with its bulk transform as a second entry).
// Throws itk::ExceptionObject when the file cannot be written or is missing
// afterwards.
void WriteTransformToDisk(const GenericTransformType* MyTransform,
                          const std::string& TransformFilename);

// Writes the transform to outputTransform and its rigid part to
// strippedOutputTransform; an empty name skips that file. Returns 0, or -1
// (writing nothing) for a kind it does not know. A failed write throws
// itk::ExceptionObject after its message.
int WriteBothTransformsToDisk(const GenericTransformType::ConstPointer& genericTransformToWrite,
                              const std::string& outputTransform,
                              const std::string& strippedOutputTransform);

int WriteStrippedRigidTransformToDisk(
    const GenericTransformType::ConstPointer& genericTransformToWrite,
    const std::string& strippedOutputTransform);

// Reads a transform file of one linear or thin-plate transform, or of a
// B-spline and its bulk transform. Returns null for an empty name, an unknown
// kind or a list of the wrong length; throws itk::ExceptionObject (after its
// message) when the file cannot be read or holds no transform.
GenericTransformType::Pointer ReadTransformFromDisk(const std::string& initialTransform);

// Registers further transform classes with the toolkit's transform factory.
void AddExtraTransformRegister();
} // namespace itk

using itk::GenericTransformType;
using itk::TransformListType;
