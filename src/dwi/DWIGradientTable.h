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
namespace zentrel::dwigradients
{
using Direction = gradients::Direction;
using gradients::IsZeroDirection;
using DirectionContainer = itk::VectorContainer<unsigned int, Direction>;

struct BValueReading
{
  bool found = false; // a "DWMRI_b-value" key was read
  double value = 0.0; // its leading number (0 when the text starts with none)
};

// Reads the three numbers of every key containing "DWMRI_gradient" into the
// table, in the order of the numbers after "DWMRI_gradient_" (so that
// "DWMRI_gradient_2" comes before "DWMRI_gradient_10"; keys without such a
// number last, in their byte-wise order); a key containing "DWMRI_b-value"
// gives the b-value. A key that holds no text reuses the last text read in
// byte-wise key order. Numbers are read in the C locale.
BValueReading ReadGradientTable(const itk::MetaDataDictionary& header, DirectionContainer* table);

// The volume that a key "DWMRI_gradient_" followed by decimal digits names;
// false for every other key.
bool GradientKeyVolume(const std::string& key, unsigned long long& volume);

// A diffusion key that keeps the header from giving each volume a gradient
// of its own, and why, to follow the key in a message; empty when none does.
struct MisnamedKey
{
  std::string key;
  std::string why;
};

// A key containing "DWMRI_gradient" that is not "DWMRI_gradient_" and a
// whole number, or one containing "DWMRI_b-value" that is not that key.
MisnamedKey FindStrayDiffusionKey(const itk::MetaDataDictionary& header);

// The first gradient key whose number names no volume of those given, or a
// volume that a key before it names.
MisnamedKey FindMisnumberedGradientKey(const itk::MetaDataDictionary& header, unsigned int volumes);

// Renames the gradient keys to their four-digit form ("DWMRI_gradient_0002"
// for "DWMRI_gradient_2"), the one every writer uses and the DWI's readers
// take in key order, when they name each of the volumes exactly once;
// otherwise the header is left as it is, for the run to refuse.
void UseFourDigitGradientKeys(itk::MetaDataDictionary& header, unsigned int volumes);

// The number of keys containing "DWMRI_gradient", counted before any is read.
unsigned int CountGradientKeys(const itk::MetaDataDictionary& header);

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
MalformedKey FindMalformedDiffusionKey(const itk::MetaDataDictionary& header);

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
FrameReading ReadMeasurementFrame(const itk::MetaDataDictionary& header, FrameMatrix& frame);

// The table's groups of equal directions (see gradients::GroupDirections).
std::vector<gradients::DirectionGroup> GroupDirections(const DirectionContainer& table,
                                                       const std::vector<bool>* kept = nullptr);
} // namespace zentrel::dwigradients
