#include "ViewOrientation.h"

#include <cmath>

namespace
{
struct Look
{
  int normalAxis; // the grid axis the slices run along
  double up[3];   // patient directions, left-posterior-superior
  double right[3];
};

const double anterior[3] = {0.0, -1.0, 0.0};
const double superior[3] = {0.0, 0.0, 1.0};
const double left[3] = {1.0, 0.0, 0.0};

// Axial, sagittal, coronal.
const Look looks[3] = {
    {2, {anterior[0], anterior[1], anterior[2]}, {left[0], left[1], left[2]}},
    {0, {superior[0], superior[1], superior[2]}, {anterior[0], anterior[1], anterior[2]}},
    {1, {superior[0], superior[1], superior[2]}, {left[0], left[1], left[2]}},
};

// The grid axis as a unit vector, turned towards the patient direction.
void signedAxis(int axis, double along, double vector[3])
{
  for (int n = 0; n < 3; ++n)
    vector[n] = 0.0;
  vector[axis] = along < 0.0 ? -1.0 : 1.0;
}

void cross(const double a[3], const double b[3], double result[3])
{
  result[0] = a[1] * b[2] - a[2] * b[1];
  result[1] = a[2] * b[0] - a[0] * b[2];
  result[2] = a[0] * b[1] - a[1] * b[0];
}
} // namespace

ViewOrientation::ViewOrientation()
{
  for (int row = 0; row < 3; ++row)
    for (int axis = 0; axis < 3; ++axis)
      m_Direction[row][axis] = row == axis ? 1.0 : 0.0;
}

ViewOrientation::ViewOrientation(const double direction[3][3])
{
  for (int row = 0; row < 3; ++row)
    for (int axis = 0; axis < 3; ++axis)
      m_Direction[row][axis] = direction[row][axis];
}

ViewOrientation::Camera ViewOrientation::CameraOf(int orientation) const
{
  const Look& look = looks[(orientation >= 0 && orientation <= 2) ? orientation : 0];
  // How far each grid axis runs along the look's up and right.
  double alongUp[3];
  double alongRight[3];
  for (int axis = 0; axis < 3; ++axis)
  {
    alongUp[axis] = 0.0;
    alongRight[axis] = 0.0;
    for (int row = 0; row < 3; ++row)
    {
      alongUp[axis] += m_Direction[row][axis] * look.up[row];
      alongRight[axis] += m_Direction[row][axis] * look.right[row];
    }
  }
  // Of the two pairings of the slice's axes with up and right, the one that
  // follows the patient best (an oblique tie takes the first).
  const int first = (look.normalAxis + 1) % 3;
  const int second = (look.normalAxis + 2) % 3;
  int upAxis = first;
  int rightAxis = second;
  if (std::fabs(alongUp[second]) + std::fabs(alongRight[first]) >
      std::fabs(alongUp[first]) + std::fabs(alongRight[second]))
  {
    upAxis = second;
    rightAxis = first;
  }

  Camera camera;
  double right[3];
  signedAxis(upAxis, alongUp[upAxis], camera.viewUp);
  signedAxis(rightAxis, alongRight[rightAxis], right);
  // Up crossed with right points away from the viewer.
  double away[3];
  cross(camera.viewUp, right, away);
  for (int n = 0; n < 3; ++n)
    camera.position[n] = -away[n];
  return camera;
}
