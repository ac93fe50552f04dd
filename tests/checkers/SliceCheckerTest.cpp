// written by the Slice checker's author
#include <gtest/gtest.h>
