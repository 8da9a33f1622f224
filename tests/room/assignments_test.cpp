/*
 * Checks how hand-over lines in a master's reply become assignments, and how a list of them
 * travels as JSON. assignmentLines gives one entry per matching line, while parseAssignments
 * merges the lines of one member into a single entry. AssignmentsToJson and AssignmentsFromJson
 * must bring a list back unchanged, and reading reports a wrong shape with an exact message.
 */
#include "room/assignments.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/test_matchers.h"

namespace corvane::room {
namespace {

// The brackets and the bar keep empty parts visible: an empty task renders as "[writer|]", which
// differs from the "" of no assignment at all.
std::string render(const std::vector<Assignment>& list) {
  std::string out;
  for (const Assignment& a : list) out += "[" + a.Member + "|" + a.Task + "]";
  return out;
}

TEST(AssignmentLinesTest, RecognisesLines) {
  struct Case {
    std::string_view Name;
    std::string_view Text;
    std::string_view Want;
  };
  // ASSIGN: must open the line in capitals, and the first colon after it parts name from task;
  // later colons belong to the task. Both parts are trimmed, with Unicode white space and the \r
  // of a CRLF included.
  const Case cases[] = {
      {.Name = "plain", .Text = "ASSIGN:writer:draft docs", .Want = "[writer|draft docs]"},
      {.Name = "trim and first colon",
       .Text = "ASSIGN: writer : draft docs: part 2",
       .Want = "[writer|draft docs: part 2]"},
      {.Name = "no colon", .Text = "ASSIGN:writer", .Want = ""},
      {.Name = "indented", .Text = "  ASSIGN:writer:x", .Want = ""},
      {.Name = "lower case", .Text = "assign:writer:x", .Want = ""},
      {.Name = "empty task", .Text = "ASSIGN:writer:", .Want = "[writer|]"},
      {.Name = "empty name", .Text = "ASSIGN::task", .Want = "[|task]"},
      {.Name = "crlf", .Text = "ASSIGN:a:one\r\nASSIGN:b:two\r\n", .Want = "[a|one][b|two]"},
      {.Name = "among prose",
       .Text = "Plan:\nASSIGN:a:x\nthen ASSIGN:b:y\nASSIGN:c:z",
       .Want = "[a|x][c|z]"},
      {.Name = "repeats kept", .Text = "ASSIGN:a:x\nASSIGN:a:x", .Want = "[a|x][a|x]"},
      {.Name = "unicode spaces",
       .Text = "ASSIGN:\u3000writer\u00a0:\u2003task\u2029",
       .Want = "[writer|task]"},
      {.Name = "zero width space is not white space",
       .Text = "ASSIGN:\u200bwriter:x",
       .Want = "[\u200bwriter|x]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(render(assignmentLines(c.Text)), c.Want);
  }
}

TEST(ParseAssignmentsTest, LaterLineWinsInOrderOfFirstLine) {
  // The writer's second line replaces the task but keeps the place of the first, so writer stays
  // ahead of coder.
  std::vector<Assignment> got =
      parseAssignments("ASSIGN:writer:first\nASSIGN:coder:build\nASSIGN:writer:second\n");
  EXPECT_EQ(render(got), "[writer|second][coder|build]");
}

TEST(ParseAssignmentsTest, NoAssignment) {
  EXPECT_TRUE(parseAssignments("No tasks today.\nDONE: all good").empty());
  EXPECT_TRUE(parseAssignments("").empty());
}

TEST(AssignmentsJsonTest, RoundTripsInOrder) {
  // The second entry is empty on purpose: empty names and tasks must survive as "" and not be
  // dropped. The first needs its quotes and line break escaped.
  const std::vector<Assignment> list = {{"writer", "draft \"docs\"\nand more"}, {"", ""}};
  const std::string text = AssignmentsToJson(list);
  EXPECT_EQ(text,
            R"([{"member":"writer","task":"draft \"docs\"\nand more"},{"member":"","task":""}])");
  Result<std::vector<Assignment>> back = AssignmentsFromJson(text);
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Member, "writer");
  EXPECT_EQ((*back)[0].Task, "draft \"docs\"\nand more");
  EXPECT_EQ(AssignmentsToJson({}), "[]");
  // The order of the members in the text does not matter, and an unknown member such as "note" is
  // ignored.
  Result<std::vector<Assignment>> extra =
      AssignmentsFromJson(R"([{"task":"t","member":"m","note":1}])");
  ASSERT_OK(extra);
  EXPECT_EQ((*extra)[0].Member, "m");
}

TEST(AssignmentsJsonTest, RefusesOtherShapes) {
  const std::string_view shape = R"(a list of {"member": text, "task": text})";
  struct Case {
    std::string_view Name;
    std::string_view Text;
    std::string Want;
  };
  // Items are numbered from 1, and one bad item fails the whole list: in the "no task" row item 1
  // is fine, yet the result is only the error for item 2.
  const Case cases[] = {
      {"not JSON", "ASSIGN:writer:x", "want " + std::string(shape)},
      {"an object", R"({"member":"a","task":"b"})", "want " + std::string(shape)},
      {"a string item", R"(["writer"])", "item 1: want " + std::string(shape)},
      {"no task", R"([{"member":"a","task":"b"},{"member":"a"}])",
       "item 2: want " + std::string(shape)},
      {"a number as task", R"([{"member":"a","task":3}])", "item 1: want " + std::string(shape)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<std::vector<Assignment>> got = AssignmentsFromJson(c.Text);
    // Must stop the test on failure, since error() may only be read from a result without a value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message, c.Want);
  }
}

}  // namespace
}  // namespace corvane::room
