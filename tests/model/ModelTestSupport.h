#pragma once

#include <QTemporaryDir>

#include <functional>
#include <string>

// A scratch folder per test, removed afterwards.
class ScratchDir
{
public:
  ScratchDir();
  std::string path(const std::string& name) const;

private:
  QTemporaryDir dir;
};

std::string readTextFile(const std::string& path);
void writeTextFile(const std::string& path, const std::string& text);

// Output written to standard output or standard error by the action.
std::string capturedStdout(const std::function<void()>& action);
std::string capturedStderr(const std::function<void()>& action);
