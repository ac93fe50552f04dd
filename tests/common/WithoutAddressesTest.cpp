// Toolkit messages without the heap addresses of the objects they name.
#include "WithoutAddresses.h"

#include <gtest/gtest.h>

namespace
{
// Each message passes through WithoutAddresses and must then equal the expected text exactly. The
// parentheses go with the address, and so does a space before them: "itk::ExceptionObject
// (0x7ffd5e8c1a40)" ends as "itk::ExceptionObject".
TEST(WithoutAddresses, DropsEveryAddressAndNothingElse)
{
  struct Case
  {
    const char* description;
    const char* expected;
  };
  // Hex digits of either case count as an address. The near misses must come back unchanged: no
  // digits, digits that are not hex, and a parenthesis that never closes.
  const Case cases[] = {
      {"ITK ERROR: VectorImageRegisterAffineFilter(0x5602ece243f0): Total Mass of the image was "
       "zero",
       "ITK ERROR: VectorImageRegisterAffineFilter: Total Mass of the image was zero"},
      {"itk::ERROR: MultiImageRegistrationFilter(0x55D0C8A1B2C0): no images",
       "itk::ERROR: MultiImageRegistrationFilter: no images"},
      // An exception streamed into another's description.
      {"ITK ERROR: Reader(0x1a2b): itk::ExceptionObject (0x7ffd5e8c1a40)\nLocation: unknown",
       "ITK ERROR: Reader: itk::ExceptionObject\nLocation: unknown"},
      {"Could not create IO object for reading file a.nrrd",
       "Could not create IO object for reading file a.nrrd"},
      {"size (64, 64) and (0x) and (0xZZ) and (0x12",
       "size (64, 64) and (0x) and (0xZZ) and (0x12"},
      {"", ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(zentrel::WithoutAddresses(c.description), c.expected);
  }
}
} // namespace
