/*
 * Fixes the exact text YamlScalar and YamlEntry produce. A value comes out plain, double-quoted or
 * as a block scalar, depending on its content, and the tables walk through the borders between
 * these forms. YamlEntry puts the indented key in front and ends the line, so the scalar cases
 * expect no final line break of their own.
 */
#include "support/yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// Value is a std::string so that a case can hold a NUL byte by giving its length, as in
// std::string("a\0b", 3); a bare literal would end at the NUL.
struct Case {
  std::string_view Name;
  std::string Value;
  int Indent = 0;
  std::string Want;
};

// Words another reader could take for a boolean, null or number are quoted to remain strings. Runs
// of three or more dashes have every dash escaped, while "a--b" stays plain. Block lines are
// indented four past Indent, so Indent 4 gives eight spaces. The block header shows the trailing
// breaks: "|-" for none, "|" for one, "|+" for more. Text that starts with a space needs the
// explicit width, "|4-", or its own space would count as indentation.
TEST(YamlScalarTest, Forms) {
  const std::vector<Case> cases = {
      {.Name = "plain word", .Value = "deepseek", .Want = "deepseek"},
      {.Name = "plain with dashes", .Value = "deepseek-chat", .Want = "deepseek-chat"},
      {.Name = "empty", .Value = "", .Want = "\"\""},
      {.Name = "leading hash", .Value = "#5865F2", .Want = "\"#5865F2\""},
      {.Name = "non-ascii stays", .Value = "用户", .Want = "用户"},
      {.Name = "dash run", .Value = "a---b", .Want = "\"a\\x2D\\x2D\\x2Db\""},
      {.Name = "long dash run", .Value = "----", .Want = "\"\\x2D\\x2D\\x2D\\x2D\""},
      {.Name = "two dashes inside", .Value = "a--b", .Want = "a--b"},
      {.Name = "two dashes leading", .Value = "--", .Want = "\"--\""},
      {.Name = "leading space", .Value = " lead", .Want = "\" lead\""},
      {.Name = "trailing space", .Value = "trail ", .Want = "\"trail \""},
      {.Name = "colon space", .Value = "a: b", .Want = "\"a: b\""},
      {.Name = "colon without space", .Value = "C:\\path", .Want = "C:\\path"},
      {.Name = "trailing colon", .Value = "a:", .Want = "\"a:\""},
      {.Name = "space hash", .Value = "a #b", .Want = "\"a #b\""},
      {.Name = "hash inside", .Value = "a#b", .Want = "a#b"},
      {.Name = "boolean", .Value = "true", .Want = "\"true\""},
      {.Name = "yaml 1.1 boolean", .Value = "no", .Want = "\"no\""},
      {.Name = "null word", .Value = "null", .Want = "\"null\""},
      {.Name = "tilde", .Value = "~", .Want = "\"~\""},
      {.Name = "integer", .Value = "123", .Want = "\"123\""},
      {.Name = "float", .Value = ".5", .Want = "\".5\""},
      {.Name = "negative", .Value = "-1", .Want = "\"-1\""},
      {.Name = "hex", .Value = "0x1F", .Want = "\"0x1F\""},
      {.Name = "infinity", .Value = "-.inf", .Want = "\"-.inf\""},
      {.Name = "inner quotes", .Value = "say \"hi\"", .Want = "say \"hi\""},
      {.Name = "leading quote", .Value = "\"hi\"", .Want = "\"\\\"hi\\\"\""},
      {.Name = "backslash quoted", .Value = "'a\\b'", .Want = "\"'a\\\\b'\""},
      {.Name = "tab", .Value = "a\tb", .Want = "\"a\\tb\""},
      {.Name = "control", .Value = std::string("a\x01", 2), .Want = "\"a\\x01\""},
      {.Name = "nul", .Value = std::string("a\0b", 3), .Want = "\"a\\0b\""},
      {.Name = "line separator", .Value = "a\u2028b", .Want = "\"a\\u2028b\""},
      {.Name = "invalid utf-8", .Value = "a\xFF", .Want = "a\xEF\xBF\xBD"},
      {.Name = "block strip", .Value = "x\ny", .Want = "|-\n    x\n    y"},
      {.Name = "block clip", .Value = "x\ny\n", .Want = "|\n    x\n    y"},
      {.Name = "block keep", .Value = "x\n\n", .Want = "|+\n    x\n"},
      {.Name = "block empty line", .Value = "x\n\ny", .Want = "|-\n    x\n\n    y"},
      {.Name = "block leading space", .Value = " x\ny", .Want = "|4-\n     x\n    y"},
      {.Name = "block nested", .Value = "x\ny", .Indent = 4, .Want = "|-\n        x\n        y"},
      {.Name = "block with carriage return", .Value = "x\r\ny", .Want = "\"x\\r\\ny\""},
      {.Name = "block with dash line", .Value = "a\n---\nb", .Want = "\"a\\n\\x2D\\x2D\\x2D\\nb\""},
      {.Name = "only line breaks", .Value = "\n\n", .Want = "\"\\n\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Compares the exact text, so a change of quoting style fails here even if the YAML still
    // means the same.
    EXPECT_EQ(YamlScalar(c.Value, c.Indent), c.Want);
  }
}

TEST(YamlScalarTest, NeverWritesThreeDashesInARow) {
  // Covers a run alone, at the end, on a line of its own and longer than three. In "- - -" the
  // dashes are not adjacent, and the long dash in the last value is a different character.
  const std::vector<std::string> values = {"---", "a---", "x\n---\ny", "x\n----", "- - -", "a—b"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // Searches the whole output, so a run is caught in plain, quoted and block form alike.
    EXPECT_EQ(YamlScalar(value, 0).find("---"), std::string::npos);
  }
}

TEST(YamlEntryTest, WholeLines) {
  EXPECT_EQ(YamlEntry("name", "a", 0), "name: a\n");
  // The indent moves the key itself, and an empty value is written as "" instead of being left
  // out.
  EXPECT_EQ(YamlEntry("tone", "", 4), "    tone: \"\"\n");
  EXPECT_EQ(YamlEntry("description", "x\ny\n", 0), "description: |\n    x\n    y\n");
  // The scalar ends after "x" and one break; the break YamlEntry adds supplies the second, so both
  // breaks of the value survive under "|+".
  EXPECT_EQ(YamlEntry("description", "x\n\n", 0), "description: |+\n    x\n\n");
}

}  // namespace
}  // namespace corvane
