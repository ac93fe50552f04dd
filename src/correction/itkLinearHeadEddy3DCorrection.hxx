/*
 * Chains a rigid head motion and an eddy-current distortion into one transform with a flat array
 * of 10 parameters. SetParameters splits that array between the two inner transforms and passes
 * them the centre; GetParameters joins their values again. Points run through the head motion
 * first, and the Jacobian applies the chain rule in the same order. After a change of centre,
 * SetParameters has to run before points are mapped or derivatives taken, because the Jacobian
 * reads the centre held here while the inner transforms keep the one they were last given.
 */
#pragma once

#include "itkLinearHeadEddy3DCorrection.h"

#include "itkLinearEddyCurrentTransform.hxx"

namespace itk
{
template <typename T, unsigned int NIn, unsigned int NOut>
LinearHeadEddy3DCorrection<T, NIn, NOut>::LinearHeadEddy3DCorrection()
    : Superclass(ParametersDimension), m_head_motion_transform(HeadMotionTransformType::New()),
      m_eddy_current_transform(EddyCurrentTransformType::New())
{
  m_Center.Fill(0.0);
  this->m_FixedParameters.SetSize(3);
  this->m_FixedParameters.Fill(0.0);
  this->m_Parameters.Fill(0.0);
  // Index 7 is the eddy row's y coefficient (6 + 1), which is 1 in the identity.
  this->m_Parameters[7] = 1.0;
}

template <typename T, unsigned int NIn, unsigned int NOut>
void LinearHeadEddy3DCorrection<T, NIn, NOut>::SetParameters(const ParametersType& parameters)
{
  // Copied from the inner transforms to get arrays of the right size; the loops below overwrite
  // the values.
  typename HeadMotionTransformType::ParametersType head = m_head_motion_transform->GetParameters();
  typename EddyCurrentTransformType::ParametersType eddy =
      m_eddy_current_transform->GetParameters();
  if (&parameters != &this->m_Parameters)
    this->m_Parameters = parameters;

  for (unsigned int i = 0; i < HeadMotionParameters; ++i)
    head[i] = parameters[i];
  m_head_motion_transform->SetParameters(head);
  // Setting the centre makes the inner transform rederive its offset from the rotation and
  // translation just stored.
  m_head_motion_transform->SetCenter(m_Center);

  // Shifts the tail of the array down by 6: parameters[6..8] become the eddy row and parameters[9]
  // the y translation.
  for (unsigned int i = 0; i < ParametersDimension - HeadMotionParameters; ++i)
    eddy[i] = parameters[HeadMotionParameters + i];
  m_eddy_current_transform->SetParameters(eddy);
  m_eddy_current_transform->SetCenter(m_Center);
}

// Gathers the values the inner transforms actually hold, which replace those last passed in. The
// returned reference is to the member array, so copy it to keep a snapshot.
template <typename T, unsigned int NIn, unsigned int NOut>
auto LinearHeadEddy3DCorrection<T, NIn, NOut>::GetParameters() const -> const ParametersType&
{
  const ParametersType& head = m_head_motion_transform->GetParameters();
  const ParametersType& eddy = m_eddy_current_transform->GetParameters();
  for (unsigned int i = 0; i < HeadMotionParameters; ++i)
    this->m_Parameters[i] = head[i];
  for (unsigned int i = 0; i < ParametersDimension - HeadMotionParameters; ++i)
    this->m_Parameters[HeadMotionParameters + i] = eddy[i];
  return this->m_Parameters;
}

// Stores the centre only, reading 3 values unchecked; the mapping itself stays as it was until
// SetParameters.
template <typename T, unsigned int NIn, unsigned int NOut>
void LinearHeadEddy3DCorrection<T, NIn, NOut>::SetFixedParameters(
    const FixedParametersType& fixedParameters)
{
  this->m_FixedParameters = fixedParameters;
  for (unsigned int i = 0; i < 3; ++i)
    m_Center[i] = fixedParameters[i];
}

// Rebuilt from m_Center, so a centre given through SetCenter is reported as well.
template <typename T, unsigned int NIn, unsigned int NOut>
auto LinearHeadEddy3DCorrection<T, NIn, NOut>::GetFixedParameters() const
    -> const FixedParametersType&
{
  this->m_FixedParameters.SetSize(3);
  for (unsigned int i = 0; i < 3; ++i)
    this->m_FixedParameters[i] = m_Center[i];
  return this->m_FixedParameters;
}

// The order matters: with the centre at 0, a head shift of 10 along x and c1 = 0.1, the origin
// goes to (10, 1, 0); distorting first would give (10, 0, 0).
template <typename T, unsigned int NIn, unsigned int NOut>
auto LinearHeadEddy3DCorrection<T, NIn, NOut>::TransformPoint(const InputPointType& point) const
    -> OutputPointType
{
  return m_eddy_current_transform->TransformPoint(m_head_motion_transform->TransformPoint(point));
}

// Fills one column per parameter: 0 to 2 versor, 3 to 5 head translation, 6 to 8 eddy row, 9 eddy
// translation. Rows are the output axes.
template <typename T, unsigned int NIn, unsigned int NOut>
void LinearHeadEddy3DCorrection<T, NIn, NOut>::ComputeJacobianWithRespectToParameters(
    const InputPointType& point, JacobianType& jacobian) const
{
  jacobian.SetSize(3, ParametersDimension);
  jacobian.Fill(0.0);

  // The versor columns act on the point before the head motion, the eddy
  // columns on the point after it.
  const double px = point[0] - m_Center[0];
  const double py = point[1] - m_Center[1];
  const double pz = point[2] - m_Center[2];
  // The eddy model sees the point only after the head has moved, so its columns need this position
  // relative to the centre.
  const InputPointType moved = m_head_motion_transform->TransformPoint(point);
  const double ex = moved[0] - m_Center[0];
  const double ey = moved[1] - m_Center[1];
  const double ez = moved[2] - m_Center[2];

  // The eddy row also weights the head motion columns, as it says how much of each moved
  // coordinate ends up in y.
  const ParametersType& eddy = m_eddy_current_transform->GetParameters();
  const double c1 = eddy[0];
  const double c2 = eddy[1];
  const double c3 = eddy[2];

  // The versor's scalar part is sqrt(1 - |v|^2) of a vector part kept below
  // unit length by the head motion, so it is never 0 here.
  const auto& versor = m_head_motion_transform->GetVersor();
  const double vx = versor.GetX();
  const double vy = versor.GetY();
  const double vz = versor.GetZ();
  const double vw = versor.GetW();
  // Products shared by the table below. For the zero rotation only vww = 1 remains, and the
  // table's first row reduces to (0, 2 pz, -2 py).
  const double vxx = vx * vx;
  const double vyy = vy * vy;
  const double vzz = vz * vz;
  const double vww = vw * vw;
  const double vxy = vx * vy;
  const double vxz = vx * vz;
  const double vxw = vx * vw;
  const double vyz = vy * vz;
  const double vyw = vy * vw;
  const double vzw = vz * vw;

  // Derivatives of the rotated point by the versor's vector part: row = axis.
  const double r[3][3] = {{2.0 * ((vyw + vxz) * py + (vzw - vxy) * pz) / vw,
                           2.0 * (-2.0 * vyw * px + (vxw + vyz) * py + (vww - vyy) * pz) / vw,
                           2.0 * (-2.0 * vzw * px + (vzz - vww) * py + (vxw - vyz) * pz) / vw},
                          {2.0 * ((vyw - vxz) * px - 2.0 * vxw * py + (vxx - vww) * pz) / vw,
                           2.0 * ((vxw - vyz) * px + (vzw + vxy) * pz) / vw,
                           2.0 * ((vww - vzz) * px - 2.0 * vzw * py + (vyw + vxz) * pz) / vw},
                          {2.0 * ((vzw + vxy) * px + (vww - vxx) * py - 2.0 * vxw * pz) / vw,
                           2.0 * ((vyy - vww) * px + (vzw - vxy) * py - 2.0 * vyw * pz) / vw,
                           2.0 * ((vxw + vyz) * px + (vyw - vxz) * py) / vw}};

  // Chain rule through the distortion: x and z pass unchanged, while y mixes all three rows. With
  // zero rotation, p - C = (0, 0, 5) and row (0.1, 1.2, 0), column 0 of y is 1.2 * -10 = -12.
  for (unsigned int k = 0; k < 3; ++k)
  {
    jacobian(0, k) = r[0][k];
    jacobian(1, k) = c1 * r[0][k] + c2 * r[1][k] + c3 * r[2][k];
    jacobian(2, k) = r[2][k];
  }
  // A head shift adds directly to the moved point, so its derivative is the eddy matrix itself.
  // Column 4 has an entry in y alone because the moved y feeds no other output.
  jacobian(0, 3) = 1.0;
  jacobian(1, 3) = c1;
  jacobian(1, 4) = c2;
  jacobian(1, 5) = c3;
  jacobian(2, 5) = 1.0;
  // The eddy parameters affect only y, so rows 0 and 2 of these columns keep the zeros from Fill.
  jacobian(1, 6) = ex;
  jacobian(1, 7) = ey;
  jacobian(1, 8) = ez;
  jacobian(1, 9) = 1.0;
}

template <typename T, unsigned int NIn, unsigned int NOut>
void LinearHeadEddy3DCorrection<T, NIn, NOut>::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  const auto rows = [&os, &indent](const auto& matrix)
  {
    for (unsigned int i = 0; i < 3; ++i)
    {
      os << indent.GetNextIndent();
      for (unsigned int j = 0; j < 3; ++j)
        os << matrix[i][j] << " ";
      os << std::endl;
    }
  };
  os << indent << "Versor Matrix: " << std::endl;
  rows(m_head_motion_transform->GetMatrix());
  // This is the centre stored here, which the inner transforms take over in SetParameters.
  os << indent << "Center: " << m_Center << std::endl;
  os << indent << "Rigid Translation: " << m_head_motion_transform->GetTranslation() << std::endl;
  os << indent << "Eddy Current Matrix: " << std::endl;
  rows(m_eddy_current_transform->GetMatrix());
  os << indent << "Eddy Current translation: " << m_eddy_current_transform->GetTranslation()
     << std::endl;
}
} // namespace itk
