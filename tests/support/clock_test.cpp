#include "support/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane {
namespace {

TEST(ClockTest, FormatsInLocalTime) {
  // 2024-03-05 07:08:09 UTC, printed in a zone one hour ahead of UTC.
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  std::time_t t = 1709622489;
  EXPECT_EQ(LocalDate(t), "2024-03-05");
  EXPECT_EQ(LocalMonth(t), "2024-03");
  EXPECT_EQ(LocalClock(t), "08:08:09");
  EXPECT_EQ(LocalStamp(t), "20240305-080809");
  EXPECT_EQ(LogPrefix(t), "2024/03/05 08:08:09");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace corvane
