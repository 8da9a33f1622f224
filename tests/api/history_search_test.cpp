// Search over every room's history: case-insensitive matches, newest first, the text around the
// match cut at character boundaries, the limit, and the refusals of the route.

#include "api/history_search.h"

#include <gtest/gtest.h>

#include <string>

#include "api/rest_testing.h"

namespace corvane::testing {
namespace {

using nlohmann::ordered_json;

// Builds one entry as a history file holds it: a blank line, a heading such as "**[09:00:00] Ada**
// (user)", another blank line and the content. Joined entries make up a day's file.
std::string entry(const std::string& time, const std::string& name, const std::string& role,
                  const std::string& content) {
  return "\n**[" + time + "] " + name + "** (" + role + ")\n\n" + content + "\n";
}

class HistorySearchTest : public RestTest {};

TEST_F(HistorySearchTest, FindsEntriesNewestFirstWithTheirPlace) {
  Write("data/rooms/tea/history/2024-01-01.md",
        entry("09:00:00", "Ada", "user", "How hot for GREEN tea?") +
            entry("09:00:05", "lead", "master", "About 80 °C for green tea."));
  // This file and the two for notes.md and .trash must give no hits: the first lacks the word, the
  // second is not named for a day, and the third lies in the trash. The trashed entry has the
  // latest day, so it would come first if it were searched.
  Write("data/rooms/tea/history/2024-01-03.md", entry("10:00:00", "Ada", "user", "no match"));
  Write("data/rooms/tea/history/notes.md", entry("10:00:00", "Ada", "user", "green, not a day"));
  Write("data/rooms/ops/history/2024-01-02.md", entry("11:00:00", "w", "member", "Green light."));
  Write("data/rooms/.trash/tea-1/history/2024-01-04.md", entry("12:00:00", "x", "user", "green"));
  Start();
  ordered_json got = Get("/api/search?q=gReEn").Json();
  ASSERT_EQ(got["hits"].size(), 3u) << got.dump();
  EXPECT_FALSE(got["truncated"]);
  // Order runs across rooms: the ops entry of January 2 precedes both tea entries of January 1.
  // The id is a string giving the entry's place in its day's file, counted from 1.
  EXPECT_EQ(got["hits"][0], ordered_json({{"room", "ops"},
                                          {"day", "2024-01-02"},
                                          {"time", "11:00:00"},
                                          {"id", "1"},
                                          {"agent", "w"},
                                          {"role", "member"},
                                          {"text", "Green light."}}));
  // Within one day the later entry comes first, so id "2" precedes the question asked five seconds
  // earlier.
  EXPECT_EQ(got["hits"][1]["text"], "About 80 °C for green tea.");
  EXPECT_EQ(got["hits"][1]["id"], "2");
  EXPECT_EQ(got["hits"][2]["text"], "How hot for GREEN tea?");

  ordered_json one = Get("/api/search?q=green&room=tea").Json();
  EXPECT_EQ(one["hits"].size(), 2u);
  EXPECT_EQ(Get("/api/search?q=absent").Json()["hits"], ordered_json::array());
}

TEST_F(HistorySearchTest, StopsAtTheLimitAndSaysSo) {
  std::string day;
  // All entries carry the same time, so only their place in the file can tell which is newer.
  for (int i = 0; i < 150; ++i) day += entry("08:00:00", "Ada", "user", "tea " + std::to_string(i));
  Write("data/rooms/tea/history/2024-01-01.md", day);
  Start();
  ordered_json got = Get("/api/search?q=TEA").Json();
  ASSERT_EQ(got["hits"].size(), 100u);
  EXPECT_TRUE(got["truncated"]);
  // The limit keeps the newest 100 of 150, numbers 149 down to 50, and drops the oldest.
  EXPECT_EQ(got["hits"][0]["text"], "tea 149");
  EXPECT_EQ(got["hits"][99]["text"], "tea 50");
}

TEST_F(HistorySearchTest, RouteRefusals) {
  Write("data/rooms/tea/history/2024-01-01.md", entry("08:00:00", "Ada", "user", "x"));
  Start();
  EXPECT_EQ(Get("/api/search").Status, 400);
  EXPECT_EQ(Get("/api/search?q=").Status, 400);
  EXPECT_EQ(Get("/api/search?q=" + std::string(1001, 'a')).Status, 400);
  // An unknown room and names that are no plain room name get the same 404. In the last one %2F
  // stands for a slash, so the value is "tea/..", which is refused although tea exists.
  EXPECT_EQ(Get("/api/search?q=x&room=nowhere").Status, 404);
  EXPECT_EQ(Get("/api/search?q=x&room=..").Status, 404);
  EXPECT_EQ(Get("/api/search?q=x&room=.trash").Status, 404);
  EXPECT_EQ(Get("/api/search?q=x&room=tea%2F..").Status, 404);
}

TEST(MatchContextTest, CutsAtCharacterBoundaries) {
  struct Case {
    std::string_view Name;
    std::string Content;
    std::string Query;
    // Counted in bytes on each side of the match. With 3, the match at byte 10 of
    // "0123456789tea0123456789" keeps bytes 7 to 15, and each side that was cut gets an ellipsis.
    std::size_t Context;
    std::string Want;
  };
  const Case cases[] = {
      {.Name = "whole", .Content = "a tea b", .Query = "tea", .Context = 10, .Want = "a tea b"},
      {.Name = "cut both",
       .Content = "0123456789tea0123456789",
       .Query = "tea",
       .Context = 3,
       .Want = "…789tea012…"},
      // "é" is two bytes: a cut inside it moves to its start (before) or its end (after).
      {.Name = "before", .Content = "ééétea", .Query = "tea", .Context = 3, .Want = "…éétea"},
      {.Name = "after", .Content = "teaééé", .Query = "tea", .Context = 3, .Want = "teaéé…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A byte offset, not a count of characters: in "ééétea" the match starts at 6. Three bytes
    // back is 3, inside the second "é", so the cut moves to 2 and two whole letters remain.
    std::size_t at = c.Content.find(c.Query);
    EXPECT_EQ(api::MatchContext(c.Content, at, c.Query.size(), c.Context), c.Want);
  }
}

}  // namespace
}  // namespace corvane::testing
