// The cameras of the 2-D orientations for DWIs whose voxel grids run in
// different orders and senses through the patient: each view shows the
// patient the same way (axial: front up, the patient's left on the right).

#include "ViewOrientation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// Grids by the patient directions of their axes: [left-posterior-superior
// row][grid axis].
using Grid = double[3][3];
const Grid lps = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// The scanner DWI: slightly oblique, its rows run to the front.
const Grid scanner = {{0.998255, 0.059017, -0.002249},
                      {0.058652, -0.995105, -0.079539},
                      {0.006932, -0.079268, 0.99683}};
// Columns run to the back, rows to the left.
const Grid pls = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
// Slices stacked from the top down.
const Grid lpi = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
// A sagittal acquisition: storage 0 runs to the back, 1 to the feet, 2 to
// the left.
const Grid pil = {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}};
// Every axis reversed.
const Grid rai = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};

struct CameraCase
{
  const char* name;
  const Grid& grid;
  int orientation;
  double position[3];
  double viewUp[3];
};

TEST(ViewOrientation, EachOrientationShowsThePatientTheSameWayWhateverTheGrid)
{
  const CameraCase cases[] = {
      // The plain grid's cameras.
      {"LPS", lps, 0, {0, 0, -1}, {0, -1, 0}},
      {"LPS", lps, 1, {-1, 0, 0}, {0, 0, 1}},
      {"LPS", lps, 2, {0, -1, 0}, {0, 0, 1}},
      {"scanner", scanner, 0, {0, 0, 1}, {0, 1, 0}},
      {"scanner", scanner, 1, {1, 0, 0}, {0, 0, 1}},
      {"scanner", scanner, 2, {0, -1, 0}, {0, 0, 1}},
      // Up is along the columns.
      {"PLS", pls, 0, {0, 0, 1}, {-1, 0, 0}},
      {"LPI", lpi, 0, {0, 0, -1}, {0, -1, 0}},
      {"LPI", lpi, 2, {0, 1, 0}, {0, 0, -1}},
      // The sagittal acquisition: up and right along the grid axes that run
      // to the front, the top and the left.
      {"PIL", pil, 0, {0, -1, 0}, {-1, 0, 0}},
      {"PIL", pil, 1, {0, 0, 1}, {0, -1, 0}},
      {"PIL", pil, 2, {1, 0, 0}, {0, -1, 0}},
      {"RAI", rai, 0, {0, 0, -1}, {0, 1, 0}},
      // An orientation outside 0 to 2 is axial.
      {"LPS", lps, 5, {0, 0, -1}, {0, -1, 0}},
  };
  for (const CameraCase& c : cases)
  {
    const ViewOrientation::Camera camera = ViewOrientation(c.grid).CameraOf(c.orientation);
    for (int axis = 0; axis < 3; ++axis)
    {
      EXPECT_EQ(camera.position[axis], c.position[axis]) << c.name << " " << c.orientation;
      EXPECT_EQ(camera.viewUp[axis], c.viewUp[axis]) << c.name << " " << c.orientation;
    }
  }
  // Without directions, the plain grid's.
  const ViewOrientation::Camera plain = ViewOrientation().CameraOf(0);
  EXPECT_EQ(plain.position[2], -1.0);
  EXPECT_EQ(plain.viewUp[1], -1.0);
}
struct CutCase
{
  const char* name;
  const Grid& grid;
  int orientation;
  int axis;
  bool backward;
  int middleOf60;
};

// Each orientation cuts along the grid axis of its patient axis (superior,
// left, posterior), and its middle slice is the same patient slice whichever
// way that axis runs.
TEST(ViewOrientation, EachOrientationCutsAlongTheGridAxisOfItsPatientAxis)
{
  const CutCase cases[] = {
      {"LPS", lps, 0, 2, false, 30},        {"LPS", lps, 1, 0, false, 30},
      {"LPS", lps, 2, 1, false, 30},        {"scanner", scanner, 0, 2, false, 30},
      {"scanner", scanner, 2, 1, true, 29}, {"PLS", pls, 1, 1, false, 30},
      {"PLS", pls, 2, 0, false, 30},        {"PIL", pil, 0, 1, true, 29},
      {"PIL", pil, 1, 2, false, 30},        {"PIL", pil, 2, 0, false, 30},
      {"RAI", rai, 0, 2, true, 29},         {"RAI", rai, 1, 0, true, 29},
      {"LPS", lps, 7, 2, false, 30},
  };
  for (const CutCase& c : cases)
  {
    const ViewOrientation orientation(c.grid);
    EXPECT_EQ(orientation.CutAxis(c.orientation), c.axis) << c.name << " " << c.orientation;
    EXPECT_EQ(orientation.CutRunsBackward(c.orientation), c.backward)
        << c.name << " " << c.orientation;
    EXPECT_EQ(orientation.MiddleSlice(c.orientation, 60), c.middleOf60)
        << c.name << " " << c.orientation;
  }
  // An odd count has one middle; no slices, slice 0.
  EXPECT_EQ(ViewOrientation(rai).MiddleSlice(0, 61), 30);
  EXPECT_EQ(ViewOrientation(rai).MiddleSlice(0, 0), 0);
  // Tilted by 40 degrees about the left axis, the grid's slices still run
  // closest to superior.
  const double c40 = std::cos(40.0 * M_PI / 180.0);
  const double s40 = std::sin(40.0 * M_PI / 180.0);
  const Grid tilted = {{1, 0, 0}, {0, c40, -s40}, {0, s40, c40}};
  EXPECT_EQ(ViewOrientation(tilted).CutAxis(0), 2);
  EXPECT_EQ(ViewOrientation(tilted).CutAxis(2), 1);
}
} // namespace
