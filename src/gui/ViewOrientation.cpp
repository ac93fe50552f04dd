#include "ViewOrientation.h"

#include <cmath>

namespace
{
enum PatientAxis
{
  Left = 0,
  Posterior = 1,
  Superior = 2
};

// A patient direction: an axis and whether it runs with (+1) or against it.
struct Towards
{
  PatientAxis axis;
  double sense;
};

struct Look
{
  PatientAxis cut; // the patient axis the slices run along
  Towards up;
  Towards right;
};

// Axial, sagittal, coronal.
const Look looks[3] = {
    {Superior, {Posterior, -1.0}, {Left, 1.0}},
    {Left, {Superior, 1.0}, {Posterior, -1.0}},
    {Posterior, {Superior, 1.0}, {Left, 1.0}},
};

const Look& lookOf(int orientation)
{
  return looks[(orientation >= 0 && orientation <= 2) ? orientation : 0];
}

// The orders in which grid axes can stand for left, posterior, superior.
const int pairings[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

void cross(const double a[3], const double b[3], double result[3])
{
  result[0] = a[1] * b[2] - a[2] * b[1];
  result[1] = a[2] * b[0] - a[0] * b[2];
  result[2] = a[0] * b[1] - a[1] * b[0];
}
} // namespace

ViewOrientation::ViewOrientation()
{
  for (int axis = 0; axis < 3; ++axis)
  {
    m_GridAxis[axis] = axis;
    m_Sense[axis] = 1.0;
  }
}

ViewOrientation::ViewOrientation(const double direction[3][3])
{
  // The pairing of grid axes with patient axes that follows the patient best
  // (a tie, as for an oblique grid at 45 degrees, takes the first).
  int best = 0;
  double bestScore = -1.0;
  for (int p = 0; p < 6; ++p)
  {
    double score = 0.0;
    for (int patient = 0; patient < 3; ++patient)
      score += std::fabs(direction[patient][pairings[p][patient]]);
    if (score > bestScore)
    {
      bestScore = score;
      best = p;
    }
  }
  for (int patient = 0; patient < 3; ++patient)
  {
    m_GridAxis[patient] = pairings[best][patient];
    m_Sense[patient] = direction[patient][m_GridAxis[patient]] < 0.0 ? -1.0 : 1.0;
  }
}

int ViewOrientation::CutAxis(int orientation) const
{
  return m_GridAxis[lookOf(orientation).cut];
}

bool ViewOrientation::CutRunsBackward(int orientation) const
{
  return m_Sense[lookOf(orientation).cut] < 0.0;
}

int ViewOrientation::MiddleSlice(int orientation, int count) const
{
  if (count <= 0)
    return 0;
  return CutRunsBackward(orientation) ? count - 1 - count / 2 : count / 2;
}

ViewOrientation::Camera ViewOrientation::CameraOf(int orientation) const
{
  const Look& look = lookOf(orientation);
  const auto gridVector = [this](const Towards& towards, double vector[3])
  {
    for (int n = 0; n < 3; ++n)
      vector[n] = 0.0;
    vector[m_GridAxis[towards.axis]] = towards.sense * m_Sense[towards.axis];
  };
  Camera camera;
  double right[3];
  gridVector(look.up, camera.viewUp);
  gridVector(look.right, right);
  // Up crossed with right points away from the viewer.
  double away[3];
  cross(camera.viewUp, right, away);
  for (int n = 0; n < 3; ++n)
    camera.position[n] = -away[n];
  return camera;
}
