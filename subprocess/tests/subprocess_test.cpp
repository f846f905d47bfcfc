/*
 * Holds one empty test, which passes once the file builds.
 */
#include "subprocess/subprocess.h"
#include <gtest/gtest.h>
TEST(SubprocessTest, Placeholder) {}
