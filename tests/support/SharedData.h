#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// The real scanner data, read in place from the shared data folder beside the
// project. A checkout without that folder skips the tests that need it.
namespace zentrel::testing
{
inline std::string scannerDwiPath()
{
  return ZENTREL_SHARED_DATA_DIR "/real/philips_dwi.nhdr";
}
} // namespace zentrel::testing

#define ZENTREL_SKIP_WITHOUT_FILE(path)                                                            \
  if (!std::filesystem::exists(path))                                                              \
  GTEST_SKIP() << "Skipped: " << (path) << " is not there (the shared data folder is absent)"
