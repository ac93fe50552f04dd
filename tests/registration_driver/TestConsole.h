#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

namespace zentrel::testing
{
// Runs `action` with its console output captured; returns standard output.
// With ZENTREL_TEST_VERBOSE set, the output is shown instead (and "" returned).
inline std::string quietly(const std::function<void()>& action)
{
  if (std::getenv("ZENTREL_TEST_VERBOSE") != nullptr)
  {
    action();
    return "";
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try
  {
    action();
  }
  catch (...)
  {
    std::cerr << ::testing::internal::GetCapturedStderr();
    std::cout << ::testing::internal::GetCapturedStdout();
    throw;
  }
  ::testing::internal::GetCapturedStderr();
  return ::testing::internal::GetCapturedStdout();
}

} // namespace zentrel::testing
