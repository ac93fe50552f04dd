#pragma once

#include "itkLinearEddyCurrentTransform.h"

#include <itkTransform.h>
#include <itkVersorRigid3DTransform.h>

namespace itk
{
/** \class LinearHeadEddy3DCorrection
 * What happens to one diffusion-weighted volume against the reference: the
 * head moves rigidly, then eddy currents distort the y coordinate. The
 * mapping is T(p) = E(H(p)) with H a versor-rigid motion and E a
 * LinearEddyCurrentTransform, both about the same centre.
 *
 * Parameters (10): the versor's vector part, the head translation, then the
 * eddy-current row and y translation; the identity is
 * [0, 0, 0, 0, 0, 0, 0, 1, 0, 0]. The centre (the fixed parameters) reaches the
 * inner transforms at the next SetParameters, so set the centre first.
 */
template <typename TParametersValueType = double, unsigned int NInputDimensions = 3,
          unsigned int NOutputDimensions = 3>
class ITK_TEMPLATE_EXPORT LinearHeadEddy3DCorrection
    : public Transform<TParametersValueType, NInputDimensions, NOutputDimensions>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LinearHeadEddy3DCorrection);

  using Self = LinearHeadEddy3DCorrection;
  using Superclass = Transform<TParametersValueType, NInputDimensions, NOutputDimensions>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  itkNewMacro(Self);
  itkTypeMacro(LinearHeadEddy3DCorrection, Transform);

  static constexpr unsigned int ParametersDimension = 10;
  static constexpr unsigned int HeadMotionParameters = 6;

  using typename Superclass::FixedParametersType;
  using typename Superclass::InputPointType;
  using typename Superclass::JacobianType;
  using typename Superclass::OutputPointType;
  using typename Superclass::ParametersType;
  using HeadMotionTransformType = VersorRigid3DTransform<TParametersValueType>;
  using EddyCurrentTransformType =
      LinearEddyCurrentTransform<TParametersValueType, NInputDimensions, NOutputDimensions>;
  using MatrixType = typename HeadMotionTransformType::MatrixType;
  using CenterType = InputPointType;

  // Exactly 10 values are read.
  void SetParameters(const ParametersType& parameters) override;
  const ParametersType& GetParameters() const override;
  // The first 3 values are the centre.
  void SetFixedParameters(const FixedParametersType& fixedParameters) override;
  const FixedParametersType& GetFixedParameters() const override;

  OutputPointType TransformPoint(const InputPointType& point) const override;

  // The 3 x 10 Jacobian of E(H(p)).
  void ComputeJacobianWithRespectToParameters(const InputPointType& point,
                                              JacobianType& jacobian) const override;

  void SetCenter(const CenterType& center) { m_Center = center; }
  const CenterType& GetCenter() const { return m_Center; }

  // The head motion's rotation, with which gradient directions are turned.
  const MatrixType& GetHeadMotionRotationMatrix() const
  {
    return m_head_motion_transform->GetMatrix();
  }

protected:
  LinearHeadEddy3DCorrection();
  ~LinearHeadEddy3DCorrection() override = default;
  void PrintSelf(std::ostream& os, Indent indent) const override;

private:
  CenterType m_Center;
  typename HeadMotionTransformType::Pointer m_head_motion_transform;
  typename EddyCurrentTransformType::Pointer m_eddy_current_transform;
};

extern template class LinearHeadEddy3DCorrection<double, 3, 3>;
} // namespace itk
