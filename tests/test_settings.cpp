/*
 * Checks the settings header's base-2 logarithm at one value.
 */
#include <gtest/gtest.h>
#include "frontend/settings.hpp"
// 2048 is exactly 2^11, so nothing rounds up to 12.
TEST(Placeholder, Builds) { EXPECT_EQ(vorken::ceil_log_2(2048), 11); }
