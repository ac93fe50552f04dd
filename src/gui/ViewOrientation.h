#pragma once

// How the 2-D orientations (0 axial, 1 sagittal, 2 coronal) look at a DWI
// drawn in its voxel grid, as radiology viewers show them: axial and coronal
// views with the patient's left on the right, anterior (axial) or superior
// (coronal, sagittal) up, sagittal views with anterior on the right. The
// grid's axes may run in any order and sense in the patient: each
// orientation cuts the grid along the axis that runs closest to its patient
// axis (superior, left, posterior), and its camera is chosen from the DWI's
// directions, so that every DWI looks the same.
class ViewOrientation
{
public:
  struct Camera
  {
    double position[3]; // seen from here towards the origin, in voxel-grid axes
    double viewUp[3];
  };

  // A grid whose axes run left, posterior and superior.
  ViewOrientation();
  // direction[row][axis]: the patient-space (left-posterior-superior) vector
  // of each grid axis, as the toolkit holds it.
  explicit ViewOrientation(const double direction[3][3]);

  // The camera of orientation 0, 1 or 2 (another value: that of 0).
  Camera CameraOf(int orientation) const;
  // The grid axis the slices of an orientation run along (another value:
  // that of 0).
  int CutAxis(int orientation) const;
  // True when that axis runs towards the patient's right, front or feet, so
  // that higher slice numbers go the other way through the patient.
  bool CutRunsBackward(int orientation) const;
  // The slice in the middle of count slices, counted through the patient:
  // the same patient slice whichever way the axis runs.
  int MiddleSlice(int orientation, int count) const;

private:
  // For each patient axis (left, posterior, superior) the grid axis that
  // runs along it, and +1 or -1 as it runs with it or against it.
  int m_GridAxis[3];
  double m_Sense[3];
};
