/*
 * Maps points with a matrix and an offset, where the offset folds in the translation and the
 * centre so that mapping a point costs one product and one sum. Setters change the matrix, centre,
 * translation or offset and then rederive the dependent one, so the four agree after each call.
 * Parameter arrays are rebuilt from that state when read. The inverse is computed on demand, and a
 * pair of time stamps tells whether the cached one still belongs to the current matrix.
 */
#pragma once

#include "itkLinearEddyCurrentTransform.h"

namespace zentrel::eddycurrent
{
// The row of the matrix that the parameters drive: the y row.
constexpr unsigned int kEddyRow = 1;
} // namespace zentrel::eddycurrent

namespace itk
{
// Starts as the identity. Copying the matrix stamp to the inverse stamp marks the identity inverse
// as current, so the first GetInverseMatrix needs no inversion.
template <typename T, unsigned int NIn, unsigned int NOut>
LinearEddyCurrentTransform<T, NIn, NOut>::LinearEddyCurrentTransform()
    : Superclass(ParametersDimension)
{
  m_Matrix.SetIdentity();
  m_Offset.Fill(0.0);
  m_InverseMatrix.SetIdentity();
  m_Center.Fill(0.0);
  m_Translation.Fill(0.0);
  m_MatrixMTime.Modified();
  m_InverseMatrixMTime = m_MatrixMTime;
  this->m_FixedParameters.SetSize(3);
  this->m_FixedParameters.Fill(0.0);
  // The array is a copy of the mapping: start it at the identity's values.
  this->m_Parameters.Fill(0.0);
  this->m_Parameters[1] = 1.0;
}

template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::SetParameters(const ParametersType& parameters)
{
  using zentrel::eddycurrent::kEddyRow;
  // GetParameters returns this same array, so a caller may hand it straight back; the copy is then
  // skipped.
  if (&parameters != &this->m_Parameters)
    this->m_Parameters = parameters;
  // Clears whatever SetMatrix may have put in the other rows, which the four parameters cannot
  // express.
  m_Matrix.SetIdentity();
  for (unsigned int j = 0; j < 3; ++j)
    m_Matrix[kEddyRow][j] = parameters[j];
  m_Translation.Fill(0.0);
  m_Translation[kEddyRow] = parameters[3];
  m_MatrixMTime.Modified();
  ComputeMatrix();
  // Must follow both the matrix and the translation, since the offset is derived from them. The
  // new matrix stamp also makes the cached inverse out of date.
  ComputeOffset();
  this->Modified();
}

// Reads the live matrix and translation, so changes made through SetMatrix, SetOffset or
// SetIdentity show up here. Only the y row is reported. The result refers to the member array,
// which later calls overwrite.
template <typename T, unsigned int NIn, unsigned int NOut>
auto LinearEddyCurrentTransform<T, NIn, NOut>::GetParameters() const -> const ParametersType&
{
  using zentrel::eddycurrent::kEddyRow;
  for (unsigned int j = 0; j < 3; ++j)
    this->m_Parameters[j] = m_Matrix[kEddyRow][j];
  this->m_Parameters[3] = m_Translation[kEddyRow];
  return this->m_Parameters;
}

// Needs at least 3 values, as the loop reads them unchecked. SetCenter then rederives the offset.
template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::SetFixedParameters(
    const FixedParametersType& fixedParameters)
{
  this->m_FixedParameters = fixedParameters;
  CenterType center;
  for (unsigned int i = 0; i < 3; ++i)
    center[i] = fixedParameters[i];
  SetCenter(center);
}

template <typename T, unsigned int NIn, unsigned int NOut>
auto LinearEddyCurrentTransform<T, NIn, NOut>::GetFixedParameters() const
    -> const FixedParametersType&
{
  this->m_FixedParameters.SetSize(3);
  for (unsigned int i = 0; i < 3; ++i)
    this->m_FixedParameters[i] = m_Center[i];
  return this->m_FixedParameters;
}

// Keeps matrix and translation and lets the offset follow, so moving the centre generally changes
// the mapping.
template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::SetCenter(const CenterType& center)
{
  m_Center = center;
  ComputeOffset();
  this->Modified();
}

// The reverse of SetTranslation: the offset is taken as given and the translation is solved from
// it with the current matrix and centre.
template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::SetOffset(const OffsetType& offset)
{
  m_Offset = offset;
  ComputeTranslation();
  this->Modified();
}

template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::SetTranslation(const TranslationType& translation)
{
  m_Translation = translation;
  ComputeOffset();
  this->Modified();
}

template <typename T, unsigned int NIn, unsigned int NOut>
auto LinearEddyCurrentTransform<T, NIn, NOut>::TransformPoint(const InputPointType& point) const
    -> OutputPointType
{
  return m_Matrix * point + m_Offset;
}

// A vector is a difference of two points, so the offset cancels and only the matrix applies.
template <typename T, unsigned int NIn, unsigned int NOut>
auto LinearEddyCurrentTransform<T, NIn, NOut>::TransformVector(const InputVectorType& vector) const
    -> OutputVectorType
{
  return m_Matrix * vector;
}

template <typename T, unsigned int NIn, unsigned int NOut>
auto LinearEddyCurrentTransform<T, NIn, NOut>::TransformVector(
    const InputVnlVectorType& vector) const -> OutputVnlVectorType
{
  return m_Matrix * vector;
}

// Multiplies by the transposed inverse, hence the index order [j][i], which keeps gradients
// perpendicular to mapped surfaces. With row 1 = [0.5, 1, 0], (0, 1, 0) becomes (-0.5, 1, 0). For
// a singular matrix the last good inverse is used and nothing is thrown.
template <typename T, unsigned int NIn, unsigned int NOut>
auto LinearEddyCurrentTransform<T, NIn, NOut>::TransformCovariantVector(
    const InputCovariantVectorType& vector) const -> OutputCovariantVectorType
{
  const InverseMatrixType& inverse = GetInverseMatrix();
  OutputCovariantVectorType result;
  for (unsigned int i = 0; i < NOut; ++i)
  {
    result[i] = 0.0;
    for (unsigned int j = 0; j < NIn; ++j)
      result[i] += inverse[j][i] * vector[j];
  }
  return result;
}

// The mapping is linear in its parameters, so the result depends on the point and centre alone.
// For p = (20, 30, 30) and C = (10, 20, 30), row 1 is (10, 10, 0, 1).
template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::ComputeJacobianWithRespectToParameters(
    const InputPointType& point, JacobianType& jacobian) const
{
  using zentrel::eddycurrent::kEddyRow;
  jacobian.SetSize(NOut, ParametersDimension);
  jacobian.Fill(0.0);
  for (unsigned int j = 0; j < 3; ++j)
    jacobian(kEddyRow, j) = point[j] - m_Center[j];
  jacobian(kEddyRow, 3) = 1.0;
}

template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::SetIdentity()
{
  m_Matrix.SetIdentity();
  m_MatrixMTime.Modified();
  m_Offset.Fill(0.0);
  m_Translation.Fill(0.0);
  m_Center.Fill(0.0);
  // Reset by hand, because the matching stamps set below make GetInverseMatrix return early,
  // before it would clear the flag.
  m_Singular = false;
  m_InverseMatrix.SetIdentity();
  m_InverseMatrixMTime = m_MatrixMTime;
  this->Modified();
}

// Keeps centre and translation and recomputes the offset for the new matrix. Rows other than the y
// row take part in the mapping but are lost at the next SetParameters.
template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::SetMatrix(const MatrixType& matrix)
{
  m_Matrix = matrix;
  ComputeOffset();
  ComputeMatrixParameters();
  m_MatrixMTime.Modified();
  this->Modified();
}

// Computes offset = translation + C - M C. With row 1 = [0.1, 1.2, 0], ty = 2 and C = (10, 20,
// 30), the y offset is 2 + 20 - 25 = -3.
template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::ComputeOffset()
{
  for (unsigned int i = 0; i < NOut; ++i)
  {
    m_Offset[i] = m_Translation[i] + m_Center[i];
    for (unsigned int j = 0; j < NIn; ++j)
      m_Offset[i] -= m_Matrix[i][j] * m_Center[j];
  }
}

// Solves the ComputeOffset relation for the translation: in the same example -3 - 20 + 25 gives
// back 2.
template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::ComputeTranslation()
{
  for (unsigned int i = 0; i < NOut; ++i)
  {
    m_Translation[i] = m_Offset[i] - m_Center[i];
    for (unsigned int j = 0; j < NIn; ++j)
      m_Translation[i] += m_Matrix[i][j] * m_Center[j];
  }
}

template <typename T, unsigned int NIn, unsigned int NOut>
auto LinearEddyCurrentTransform<T, NIn, NOut>::GetInverseMatrix() const -> const InverseMatrixType&
{
  // Equal stamps mean the matrix has not changed since the last attempt, so code that alters
  // m_Matrix must also renew m_MatrixMTime.
  if (m_InverseMatrixMTime.GetMTime() == m_MatrixMTime.GetMTime())
    return m_InverseMatrix;
  m_Singular = false;
  try
  {
    // ITK throws when the determinant is 0. After SetParameters the determinant equals c2, so this
    // happens exactly when c2 is 0.
    m_InverseMatrix = m_Matrix.GetInverse();
  }
  catch (const ExceptionObject&)
  {
    m_Singular = true;
  }
  // Stamped after a failure too, so a singular matrix is not inverted again on each call.
  m_InverseMatrixMTime = m_MatrixMTime;
  return m_InverseMatrix;
}

template <typename T, unsigned int NIn, unsigned int NOut>
void LinearEddyCurrentTransform<T, NIn, NOut>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  const auto rows = [&os, &indent](const auto& matrix, unsigned int count, unsigned int columns)
  {
    for (unsigned int i = 0; i < count; ++i)
    {
      os << indent.GetNextIndent();
      for (unsigned int j = 0; j < columns; ++j)
        os << matrix[i][j] << " ";
      os << std::endl;
    }
  };
  os << indent << "Matrix: " << std::endl;
  rows(m_Matrix, NOut, NIn);
  os << indent << "Offset: " << m_Offset << std::endl;
  os << indent << "Center: " << m_Center << std::endl;
  os << indent << "Translation: " << m_Translation << std::endl;
  os << indent << "Inverse: " << std::endl;
  // Printed before the flag because this call may run the inversion that decides it.
  rows(GetInverseMatrix(), NIn, NOut);
  os << indent << "Singular: " << m_Singular << std::endl;
}
} // namespace itk
