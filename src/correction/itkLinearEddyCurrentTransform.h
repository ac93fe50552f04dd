#pragma once

#include <itkMacro.h>
#include <itkMatrix.h>
#include <itkTransform.h>

namespace itk
{
/** \class LinearEddyCurrentTransform
 * The distortion that eddy currents cause along the phase-encoding axis,
 * modelled as an affine change of the y coordinate alone: x and z pass
 * unchanged, and about the centre C
 *
 *   y' = C.y + ty + c1 (x - C.x) + c2 (y - C.y) + c3 (z - C.z).
 *
 * Parameters: [c1, c2, c3, ty], the identity being [0, 1, 0, 0]. The centre
 * is the fixed parameters. The mapping lives in the matrix, the translation,
 * the centre and the offset derived from them; the parameter array is only a
 * copy, refreshed by GetParameters.
 */
template <typename TParametersValueType = double, unsigned int NInputDimensions = 3,
          unsigned int NOutputDimensions = 3>
class ITK_TEMPLATE_EXPORT LinearEddyCurrentTransform
    : public Transform<TParametersValueType, NInputDimensions, NOutputDimensions>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LinearEddyCurrentTransform);

  using Self = LinearEddyCurrentTransform;
  using Superclass = Transform<TParametersValueType, NInputDimensions, NOutputDimensions>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(LinearEddyCurrentTransform, Transform);

  static constexpr unsigned int InputSpaceDimension = NInputDimensions;
  static constexpr unsigned int OutputSpaceDimension = NOutputDimensions;
  static constexpr unsigned int ParametersDimension = 4;

  using typename Superclass::FixedParametersType;
  using typename Superclass::InputCovariantVectorType;
  using typename Superclass::InputPointType;
  using typename Superclass::InputVectorType;
  using typename Superclass::InputVnlVectorType;
  using typename Superclass::JacobianType;
  using typename Superclass::OutputCovariantVectorType;
  using typename Superclass::OutputPointType;
  using typename Superclass::OutputVectorType;
  using typename Superclass::OutputVnlVectorType;
  using typename Superclass::ParametersType;
  using typename Superclass::ScalarType;
  using typename Superclass::TransformCategoryEnum;
  using MatrixType = Matrix<TParametersValueType, NOutputDimensions, NInputDimensions>;
  using InverseMatrixType = Matrix<TParametersValueType, NInputDimensions, NOutputDimensions>;
  using CenterType = InputPointType;
  using OffsetType = OutputVectorType;
  using TranslationType = OutputVectorType;

  // Exactly 4 values are read: row 1 of the matrix and the y translation.
  // The other rows and translations are reset to the identity.
  void SetParameters(const ParametersType& parameters) override;
  const ParametersType& GetParameters() const override;
  // The first 3 values are the centre.
  void SetFixedParameters(const FixedParametersType& fixedParameters) override;
  const FixedParametersType& GetFixedParameters() const override;

  OutputPointType TransformPoint(const InputPointType& point) const override;
  using Superclass::TransformVector;
  OutputVectorType TransformVector(const InputVectorType& vector) const override;
  OutputVnlVectorType TransformVector(const InputVnlVectorType& vector) const override;
  using Superclass::TransformCovariantVector;
  OutputCovariantVectorType
  TransformCovariantVector(const InputCovariantVectorType& vector) const override;

  // Zero but for row 1: (p - C, 1).
  void ComputeJacobianWithRespectToParameters(const InputPointType& point,
                                              JacobianType& jacobian) const override;

  TransformCategoryEnum GetTransformCategory() const override
  {
    return TransformCategoryEnum::Linear;
  }
  bool IsLinear() const override { return true; }

  // Identity matrix, zero offset, translation and centre. The parameter
  // arrays are left as they are.
  virtual void SetIdentity();
  // The whole matrix; the parameter array is not refreshed.
  virtual void SetMatrix(const MatrixType& matrix);

  const MatrixType& GetMatrix() const { return m_Matrix; }
  // The cached inverse; a singular matrix keeps the last good one and
  // sets the singular flag.
  const InverseMatrixType& GetInverseMatrix() const;
  bool GetSingular() const { return m_Singular; }

  void SetCenter(const CenterType& center);
  const CenterType& GetCenter() const { return m_Center; }
  // Offset and translation are kept consistent: setting one recomputes the other.
  void SetOffset(const OffsetType& offset);
  const OffsetType& GetOffset() const { return m_Offset; }
  void SetTranslation(const TranslationType& translation);
  const TranslationType& GetTranslation() const { return m_Translation; }

protected:
  LinearEddyCurrentTransform();
  ~LinearEddyCurrentTransform() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

  virtual void ComputeMatrixParameters() {}
  virtual void ComputeMatrix() {}
  virtual void ComputeTranslation();
  virtual void ComputeOffset();

private:
  MatrixType m_Matrix;
  OffsetType m_Offset;
  mutable InverseMatrixType m_InverseMatrix;
  mutable bool m_Singular = false;
  CenterType m_Center;
  TranslationType m_Translation;
  TimeStamp m_MatrixMTime;
  mutable TimeStamp m_InverseMatrixMTime;
};
} // namespace itk

namespace itk
{
extern template class LinearEddyCurrentTransform<double, 3, 3>;
}
