#include "llm/retry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvane::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryAfterTest, SecondsAndDates) {
  // Wed, 21 Oct 2015 07:28:00 GMT.
  const std::time_t date = 1445412480;
  struct Case {
    std::string_view Value;
    std::time_t Now;
    std::optional<milliseconds> Want;
  };
  const std::vector<Case> cases = {
      {"120", date, seconds(120)},
      {" 5 ", date, seconds(5)},
      {"0", date, seconds(0)},
      {"99999999999999999999999", date, seconds(365LL * 24 * 3600)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", date - 90, seconds(90)},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", date - 90, seconds(90)},
      {"Wed Oct 21 07:28:00 2015", date - 90, seconds(90)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", date + 3600, seconds(0)},
      {"", date, std::nullopt},
      {"soon", date, std::nullopt},
      {"-5", date, std::nullopt},
      {"1.5", date, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(ParseRetryAfter(c.Value, c.Now), c.Want);
  }
}

TEST(BackoffTest, CeilingsDoubleUpToTheCap) {
  const CallPolicy policy;  // 1 s, capped at 30 s.
  const std::vector<std::pair<int, milliseconds>> cases = {
      {1, seconds(1)},  {2, seconds(2)},  {3, seconds(4)},
      {5, seconds(16)}, {6, seconds(30)}, {10, seconds(30)},
  };
  for (const auto& [retry, want] : cases) {
    SCOPED_TRACE(retry);
    EXPECT_EQ(BackoffCeiling(policy, retry), want);
  }
}

TEST(BackoffTest, DrawsSpreadBelowTheCeiling) {
  const CallPolicy policy{.BackoffBase = milliseconds(1000)};
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const milliseconds wait = DrawBackoff(policy, 3);
    ASSERT_GE(wait, milliseconds(0));
    ASSERT_LE(wait, seconds(4));
    seen.insert(wait.count());
  }
  EXPECT_GT(seen.size(), 100u);  // Full jitter: not one fixed wait.
}

TEST(FormatWaitTest, ForPeople) {
  const std::vector<std::pair<milliseconds, std::string>> cases = {
      {milliseconds(0), "0 s"},      {milliseconds(250), "0.3 s"}, {milliseconds(1000), "1 s"},
      {milliseconds(1500), "1.5 s"}, {milliseconds(9901), "10 s"}, {milliseconds(11200), "12 s"},
      {seconds(3600), "3600 s"},
  };
  for (const auto& [wait, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatWait(wait), want);
  }
}

TEST(WaitOrStopTest, AStoppedTokenEndsTheWait) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(WaitOrStop(stop.get_token(), seconds(60)));
  EXPECT_TRUE(WaitOrStop({}, milliseconds(1)));
}

}  // namespace
}  // namespace corvane::llm
