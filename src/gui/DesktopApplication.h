#pragma once

// The program without arguments: the Qt application and its main window.
// Returns the event loop's result.
int RunDesktop(int& argc, char** argv);
