// The usage routes: totals of the rooms' usage records, for one room and across rooms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/rest_testing.h"
#include "room/usage_log.h"
#include "support/clock.h"

namespace corvane::testing {
namespace {

using nlohmann::ordered_json;

// One record line at `time` as the room writes it; `cost` is left out when empty.
std::string line(const std::string& time, std::string_view agent, int prompt, int completion,
                 std::string_view cost = "", bool estimated = false) {
  // The line is joined as text, not built by a JSON library, so agent must already be escaped by
  // the caller. Passing cost as text puts its digits in the file unchanged.
  std::string out = R"({"time":")" + time + R"(","agent":")" + std::string(agent) +
                    R"(","role":"master","provider":"deepseek","model":"m","prompt_tokens":)" +
                    std::to_string(prompt) + R"(,"completion_tokens":)" +
                    std::to_string(completion) + R"(,"cached_tokens":0,"estimated":)" +
                    (estimated ? "true" : "false");
  // Without the key the call counts as unpriced, which is not the same as a cost of 0.
  if (!cost.empty()) out += R"(,"cost":)" + std::string(cost);
  return out + R"(,"duration_ms":10,"attempts":1,"outcome":"ok"})" + "\n";
}

class UsageRoutesTest : public RestTest {
 protected:
  // Read once per test, so all the current records of a test carry the same time.
  std::string now_ = room::LocalTimestamp(NowSeconds());
  // Old enough to fall outside today, this month and the 30 listed days, so it counts only under
  // "all".
  std::string long_ago_ = "2020-01-05T10:00:00+01:00";
};

TEST_F(UsageRoutesTest, RoomTotalsByPeriodAgentAndDay) {
  // Escaped names, a second file, a torn last line and garbage: counted, skipped, never fatal.
  Write("data/rooms/lab/usage/" + LocalMonth(NowSeconds()) + ".jsonl",
        line(now_, "Boss", 100, 10, "0.25") + line(now_, "writer", 40, 4, "", true) + "\n" +
            "not json at all\n" + line(now_, "a \\\"quoted\\\" one", 1, 1, "0.5") + R"({"time":")" +
            now_ + R"(","agent":"Boss","prompt_tok)");
  Write("data/rooms/lab/usage/2020-01.jsonl", line(long_ago_, "Boss", 1000, 100, "1.25"));
  // A valid record in a file that does not end in .jsonl. If it were read, its cost of 9 would
  // show in the totals.
  Write("data/rooms/lab/usage/notes.txt", line(now_, "Boss", 5, 5, "9"));
  Start();
  Reply reply = Get("/api/rooms/lab/usage");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const ordered_json usage = reply.Json();
  // The two are the garbage line and the torn last one. The empty line between the records is not
  // counted as skipped.
  EXPECT_EQ(usage["skipped"], 2);
  // Sums of the three current records: prompts 100 + 40 + 1 = 141, completions 10 + 4 + 1 = 15,
  // cost 0.25 + 0.5 = 0.75. The writer's call has no cost, so only two are priced.
  EXPECT_EQ(usage["today"].dump(),
            R"({"calls":3,"prompt_tokens":141,"completion_tokens":15,"cached_tokens":0,)"
            R"("estimated_calls":1,"priced_calls":2,"cost":0.75})");
  EXPECT_EQ(usage["month"], usage["today"]);
  EXPECT_EQ(usage["all"]["calls"], 4);
  // 0.75 from this month plus 1.25 from the 2020 file.
  EXPECT_EQ(usage["all"]["cost"], 2.0);
  ASSERT_EQ(usage["agents"].size(), 3u);
  EXPECT_EQ(usage["agents"][0]["agent"], "Boss");
  EXPECT_EQ(usage["agents"][0]["all"]["calls"], 2);
  EXPECT_EQ(usage["agents"][0]["today"]["cost"], 0.25);
  // The escaped quotes in the record are decoded before the name is used.
  EXPECT_EQ(usage["agents"][1]["agent"], "a \"quoted\" one");
  EXPECT_EQ(usage["agents"][2]["agent"], "writer");
  EXPECT_EQ(usage["agents"][2]["all"]["cost"], nullptr);  // Never priced.
  const ordered_json& days = usage["days"];
  // The list has a fixed length and ends with today. Days without calls are present with zeros, so
  // a chart needs no gap filling.
  ASSERT_EQ(days.size(), 30u);
  EXPECT_EQ(days[29]["date"], LocalDate(NowSeconds()));
  EXPECT_EQ(days[29]["calls"], 3);
  EXPECT_EQ(days[0]["calls"], 0);
  // The breakdown by room belongs only to the answer across rooms.
  EXPECT_FALSE(usage.contains("rooms"));
}

TEST_F(UsageRoutesTest, CostsAddUpExactlyToTheCent) {
  struct Case {
    std::string_view Room;
    std::vector<std::string_view> Costs;
    std::string_view Want;  // The "all" cost as the answer writes it.
  };
  // Added as doubles, 0.1 and 0.2 give 0.30000000000000004, so the sums have to be kept in
  // decimal. The cases go down to twelve decimal places, mix whole and fractional costs, and add
  // 0.01 a thousand times, where small errors would pile up.
  const std::vector<Case> cases = {
      {"thirds", {"0.005", "0.005", "0.005"}, "0.015"},
      {"tenths", {"0.1", "0.2"}, "0.3"},
      {"half-cent", {"1.005", "0.001"}, "1.006"},
      {"picos", {"0.000000000001", "0.000000000002"}, "3e-12"},
      {"whole", {"3", "4.5"}, "7.5"},
      {"many-small", std::vector<std::string_view>(1000, "0.01"), "10.0"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (std::string_view cost : c.Costs) text += line(now_, "a", 1, 1, cost);
    Write("data/rooms/" + std::string(c.Room) + "/usage/" + LocalMonth(NowSeconds()) + ".jsonl",
          text);
  }
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Room);
    Reply reply = Get("/api/rooms/" + std::string(c.Room) + "/usage");
    ASSERT_EQ(reply.Status, 200);
    // Dumping the number gives its shortest exact text, so even an error in the last digit fails
    // the comparison.
    EXPECT_EQ(reply.Json()["all"]["cost"].dump(), c.Want);
  }
}

TEST_F(UsageRoutesTest, AllRoomsTogether) {
  // One room has a call today and the other only an old one, so "all" must span both rooms and
  // both months while "today" counts one.
  Write("data/rooms/lab/usage/" + LocalMonth(NowSeconds()) + ".jsonl",
        line(now_, "Boss", 10, 1, "0.1"));
  Write("data/rooms/ops/usage/2020-01.jsonl", line(long_ago_, "Boss", 20, 2, "0.2"));
  Write("data/rooms/quiet/room.md", "---\nname: quiet\n---\n");
  Start();
  Reply reply = Get("/api/usage");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const ordered_json usage = reply.Json();
  EXPECT_EQ(usage["all"]["calls"], 2);
  EXPECT_EQ(usage["all"]["cost"].dump(), "0.3");
  EXPECT_EQ(usage["today"]["calls"], 1);
  ASSERT_EQ(usage["agents"].size(), 1u);
  // Boss appears in both rooms and is merged into one entry: 10 + 20 = 30.
  EXPECT_EQ(usage["agents"][0]["all"]["prompt_tokens"], 30);
  ASSERT_EQ(usage["rooms"].size(), 2u);  // A room without records is not listed.
  EXPECT_EQ(usage["rooms"][0]["room"], "lab");
  EXPECT_EQ(usage["rooms"][1]["room"], "ops");
  // A room with only old records is still listed, with zeros for today.
  EXPECT_EQ(usage["rooms"][1]["today"]["calls"], 0);
}

TEST_F(UsageRoutesTest, CallsOfOneDayInTheirOrder) {
  const std::string today = LocalDate(NowSeconds());
  // Another day of the same month, so that both days share one file: the 01st, or the 02nd when
  // today is the 01st. On 2024-05-17 it is 2024-05-01.
  const std::string other = today.substr(0, 8) + (today.substr(8) == "01" ? "02" : "01");
  // The garbage line and the torn one both contain today's timestamp, so finding the date in the
  // text is not enough to accept a line.
  Write("data/rooms/lab/usage/" + LocalMonth(NowSeconds()) + ".jsonl",
        line(now_, "Boss", 100, 10, "0.25") + line(other + "T09:00:00+01:00", "Boss", 1, 1) +
            "garbage " + now_ + "\n" + line(now_, "writer", 40, 4, "", true) + R"({"time":")" +
            now_ + R"(","agent":"Boss","prompt_tok)");
  Write("data/rooms/lab/usage/2020-01.jsonl", line(long_ago_, "Boss", 1000, 100, "1.25"));
  Start();
  Reply reply = Get("/api/rooms/lab/usage/calls");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const ordered_json calls = reply.Json();
  // Without a day parameter the answer covers today. Broken lines are dropped, and so is the
  // record of the other day.
  ASSERT_EQ(calls.size(), 2u);
  // A call comes back with all the fields of its record. ordered_json keeps the order of keys, so
  // the dumps also compare that.
  EXPECT_EQ(calls[0].dump(), ordered_json::parse(line(now_, "Boss", 100, 10, "0.25")).dump());
  EXPECT_EQ(calls[1]["agent"], "writer");
  EXPECT_EQ(calls[1]["estimated"], true);

  struct Case {
    std::string Query;
    int Status;
    size_t Calls;
  };
  // A day without records is a valid question with an empty answer, while a month 13 or a path is
  // refused before it can name a file.
  const std::vector<Case> cases = {
      {"?day=" + other, 200, 1},   {"?day=2020-01-05", 200, 1},
      {"?day=2020-02-05", 200, 0},  // No month file.
      {"?day=2020-13-01", 400, 0}, {"?day=../../x", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    Reply r = Get("/api/rooms/lab/usage/calls" + c.Query);
    ASSERT_EQ(r.Status, c.Status) << r.Body;
    if (c.Status == 200) {
      EXPECT_EQ(r.Json().size(), c.Calls);
    } else {
      EXPECT_EQ(r.Body, "{\"error\":\"invalid day\"}\n");
    }
  }
  // Here an unknown room gives an empty list with 200, whereas the totals route answers 404.
  for (std::string_view id : {"ghost", ".."}) {
    Reply none = Get("/api/rooms/" + std::string(id) + "/usage/calls");
    EXPECT_EQ(none.Status, 200);
    EXPECT_EQ(none.Json(), ordered_json::array());
  }
}

TEST_F(UsageRoutesTest, UnknownRoomsAreNotFound) {
  Write("data/rooms/lab/room.md", "---\nname: lab\n---\n");
  Start();
  // The parent directory is tried both plain and percent-encoded, and each form must look like a
  // room that is not there.
  for (std::string_view id : {"ghost", "..", "%2e%2e"}) {
    SCOPED_TRACE(id);
    Reply reply = Get("/api/rooms/" + std::string(id) + "/usage");
    EXPECT_EQ(reply.Status, 404);
    EXPECT_EQ(reply.Body, "{\"error\":\"room not found\"}\n");
  }
  // A room that exists but has no usage directory is not an error: its counts are zero and its
  // cost is null, since nothing was priced.
  Reply empty = Get("/api/rooms/lab/usage");
  ASSERT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Json()["all"]["calls"], 0);
  EXPECT_EQ(empty.Json()["all"]["cost"], nullptr);
  EXPECT_EQ(empty.Json()["agents"], ordered_json::array());
}

}  // namespace
}  // namespace corvane::testing
