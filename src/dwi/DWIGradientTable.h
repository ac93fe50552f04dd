#pragma once

#include <itkMetaDataDictionary.h>
#include <itkVectorContainer.h>
#include <vnl/vnl_vector_fixed.h>

#include <string>
#include <vector>

// Reading and counting the gradient table of a DWI header, shared by the DWI
// filters and the pipeline driver.
namespace itk::dwigradients
{
using Direction = vnl_vector_fixed<double, 3>;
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

// True when all three components compare equal to 0 (so -0 is zero, NaN never).
bool IsZeroDirection(const Direction& d);

// The squared length, summed as (x*x + y*y) + z*z.
double ShellValue(const Direction& d);

// One distinct direction, compared exactly, with the number of volumes (or of
// kept volumes) that carry it, in order of first appearance.
struct DirectionGroup
{
  Direction direction;
  int count = 0;
};

// Groups the table; with keep flags, a dropped volume adds 0 to its group
// (its direction is still listed).
std::vector<DirectionGroup> GroupDirections(const DirectionContainer& table,
                                            const std::vector<bool>* kept = nullptr);

// Shells among the non-baseline groups that count at least minimumCount
// volumes: squared lengths within 0.001 of a listed one count as that shell.
int CountShells(const std::vector<DirectionGroup>& groups, int minimumCount = 0);
} // namespace itk::dwigradients
