// written by the Gradient checker's author
#include <gtest/gtest.h>
