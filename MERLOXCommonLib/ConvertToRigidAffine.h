#pragma once

#include <itkMatrix.h>
#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_svd.h>

using Matrix3D = itk::Matrix<double, 3, 3>;

namespace AssignRigid
{
// The rotation nearest to a 3 x 3 matrix: U D V' from its singular value
// decomposition, with D holding 1 for every singular value above 1e-6 times
// the largest and 0 for the others. A reflection is turned into the nearest
// proper rotation by negating the direction of the smallest singular value,
// so a full-rank matrix always gives a determinant of +1.
inline Matrix3D orthogonalize(const Matrix3D rotator)
{
  vnl_svd<double> decomposition(rotator.GetVnlMatrix().as_matrix(), -1e-6);
  vnl_matrix<double> unit(3, 3, 0.0);
  for (unsigned i = 0; i < 3; ++i)
    unit(i, i) = decomposition.W(i) != 0.0 ? 1.0 : 0.0;

  const vnl_matrix<double>& u = decomposition.U();
  const vnl_matrix<double>& v = decomposition.V();
  if (vnl_determinant(u) * vnl_determinant(v) < 0.0 && unit(2, 2) != 0.0)
    unit(2, 2) = -1.0; // vnl sorts the singular values downwards: 2 is the smallest

  Matrix3D result;
  result = u * unit * v.transpose();
  return result;
}
} // namespace AssignRigid
