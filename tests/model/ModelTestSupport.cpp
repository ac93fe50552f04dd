#include "ModelTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

ScratchDir::ScratchDir()
{
  if (!dir.isValid())
    throw std::runtime_error("no temporary folder");
}

std::string ScratchDir::path(const std::string& name) const
{
  return dir.path().toStdString() + "/" + name;
}

std::string readTextFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeTextFile(const std::string& path, const std::string& text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
}

namespace
{
// Redirects a stream and restores its buffer and number format afterwards,
// so a dump that leaves std::cout in fixed notation does not leak into
// other tests.
std::string captured(std::ostream& stream, const std::function<void()>& action)
{
  std::ostringstream sink;
  std::streambuf* original = stream.rdbuf(sink.rdbuf());
  const std::ios::fmtflags flags = stream.flags();
  const std::streamsize precision = stream.precision();
  action();
  stream.flags(flags);
  stream.precision(precision);
  stream.rdbuf(original);
  return sink.str();
}
} // namespace

std::string capturedStdout(const std::function<void()>& action)
{
  return captured(std::cout, action);
}

std::string capturedStderr(const std::function<void()>& action)
{
  return captured(std::cerr, action);
}
