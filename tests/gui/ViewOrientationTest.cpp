// The cameras of the 2-D orientations for DWIs whose voxel grids run in
// different orders and senses through the patient: each view shows the
// patient the same way (axial: front up, the patient's left on the right).

#include "ViewOrientation.h"

#include <gtest/gtest.h>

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
} // namespace
