#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>

// Milliseconds of the best of three runs of an action, its console output
// kept out of the figures.
inline double milliseconds(const std::function<void()>& action)
{
  double best = 1e300;
  for (int run = 0; run < 3; ++run)
  {
    std::ostringstream sink;
    std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
    const auto start = std::chrono::steady_clock::now();
    action();
    const auto stop = std::chrono::steady_clock::now();
    std::cout.rdbuf(console);
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}
