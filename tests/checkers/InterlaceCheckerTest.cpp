// written by the Interlace checker's author
#include <gtest/gtest.h>
