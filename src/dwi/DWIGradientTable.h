#pragma once

#include "GradientStatistics.h"

#include <itkMetaDataDictionary.h>
#include <itkVectorContainer.h>
#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector_fixed.h>

#include <string>
#include <vector>

// Reading and counting the gradient table of a DWI header, shared by the DWI
// filters and the pipeline driver.
namespace itk::dwigradients
{
using Direction = gradients::Direction;
using gradients::IsZeroDirection;
using DirectionContainer = VectorContainer<unsigned int, Direction>;

struct BValueReading
{
  bool found = false; // a "DWMRI_b-value" key was read
  double value = 0.0; // its leading number (0 when the text starts with none)
};

// Walks the header's keys in their byte-wise order (the gradients' numeric
// order with four-digit numbers): every key containing "DWMRI_gradient" appends
// the three numbers of its text to the table, and a key containing
// "DWMRI_b-value" gives the b-value. A key that holds no text reuses the last
// text read. Numbers are read in the C locale.
BValueReading ReadGradientTable(const MetaDataDictionary& header, DirectionContainer* table);

// The number of keys containing "DWMRI_gradient", counted before any is read.
unsigned int CountGradientKeys(const MetaDataDictionary& header);

// The first diffusion key whose text is not what it must be: a gradient not
// exactly three finite decimal numbers, a b-value not exactly one. Read
// leniently (ReadGradientTable) such a text would stand for other numbers,
// a baseline among them.
struct MalformedKey
{
  std::string key;  // empty when every key is well formed
  std::string text; // its value
  std::string what; // "three numbers" or "a number"
};
MalformedKey FindMalformedDiffusionKey(const MetaDataDictionary& header);

// The measurement frame of a header as the matrix that takes a stored
// direction to physical space: each of the header's frame vectors is one
// axis of the frame, so it is a column. The frame is the identity unless it
// was read.
enum class FrameReading
{
  Absent,   // no "NRRD_measurement frame" key
  Read,     // three vectors of three numbers
  Malformed // the key holds something else
};
using FrameMatrix = vnl_matrix_fixed<double, 3, 3>;
FrameReading ReadMeasurementFrame(const MetaDataDictionary& header, FrameMatrix& frame);

// The table's groups of equal directions (see gradients::GroupDirections).
std::vector<gradients::DirectionGroup> GroupDirections(const DirectionContainer& table,
                                                       const std::vector<bool>* kept = nullptr);
} // namespace itk::dwigradients
