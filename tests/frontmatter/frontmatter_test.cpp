/*
 * Checks how the block between a document's first two --- markers is cut out and its YAML read
 * into a record. Split finds the block, Decode fills the fields bound in a FieldMap, and Parse
 * returns a new record or an error. ParseQuietly fills an existing record and reports nothing, so
 * its tests look at what the record holds afterwards. BindFields ties the test record's members to
 * their keys. The last test sends many texts through the project's YAML writer and back, which
 * holds writer and reader to the same rules.
 */
#include "frontmatter/frontmatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_matchers.h"
#include "support/yaml.h"

namespace corvane::frontmatter {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Stands for a nested mapping inside the record.
struct Prefs {
  std::string Lang;
  std::string Tone;
};

struct Record {
  std::string Name;
  std::string Description;
  std::vector<std::string> Tags;
  // The type is written with its namespace because the member has the same name. Unqualified,
  // Prefs would mean two things within the class, which C++ does not allow.
  frontmatter::Prefs Prefs;
};

// Hands the map the addresses of the record's members, so the record must stay in place for as
// long as the map is used. A key that is not bound here, such as nmae, is ignored in a document.
void BindFields(Record& record, FieldMap& fields) {
  FieldMap prefs;
  prefs.Text("lang", &record.Prefs.Lang).Text("tone", &record.Prefs.Tone);
  // The inner map is moved in. Its pointers lead to the record and not to the local map, so they
  // stay valid after the move.
  fields.Text("name", &record.Name)
      .Text("description", &record.Description)
      .TextList("tags", &record.Tags)
      .Mapping("prefs", std::move(prefs));
}

// What a case expects: the fields, or an error. `Error` "yaml" stands for any message of the YAML
// reader (neither of the two marker errors).
struct Case {
  std::string_view Name;
  std::string_view Document;
  std::string_view Error = "";
  // A Want field that a case leaves out still demands an empty field in the record, so a case with
  // neither an error nor a Want checks that nothing was filled.
  std::string_view WantName = "";
  std::string_view WantDescription = "";
  std::vector<std::string> WantTags = {};
  std::string_view WantLang = "";
};

// The document must begin with three dashes, or it is "missing"; without a second three it is
// "invalid". The second marker may stand anywhere, even inside a value: "description: a---b" ends
// the block after a, so the name below it is not read. Four dashes leave "-" at the start of the
// YAML, which opens a list that the following key breaks. Six dashes are two markers with nothing
// between them.
const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {.Name = "body is not read",
       .Document = "---\nname: a\n---\n# Heading\nname: b\n",
       .WantName = "a"},
      {.Name = "no closing marker", .Document = "---\nname: a\n", .Error = "invalid frontmatter"},
      {.Name = "only the setting", .Document = "name: a\n", .Error = "missing frontmatter"},
      {.Name = "blank first line",
       .Document = "\n---\nname: a\n---\n",
       .Error = "missing frontmatter"},
      {.Name = "leading space", .Document = " ---\nname: a\n---\n", .Error = "missing frontmatter"},
      {.Name = "byte-order mark",
       .Document = "\xEF\xBB\xBF---\nname: a\n---\n",
       .Error = "missing frontmatter"},
      {.Name = "empty document", .Document = "", .Error = "missing frontmatter"},
      {.Name = "two dashes", .Document = "--", .Error = "missing frontmatter"},
      {.Name = "marker alone", .Document = "---", .Error = "invalid frontmatter"},
      {.Name = "one line", .Document = "---name: a---", .WantName = "a"},
      {.Name = "dashes inside a value end the block",
       .Document = "---\ndescription: a---b\nname: x\n---\n",
       .WantDescription = "a"},
      {.Name = "four dashes open a list", .Document = "----\nname: a\n---\n", .Error = "yaml"},
      {.Name = "empty block", .Document = "---\n---\n"},
      {.Name = "six dashes", .Document = "------"},
      {.Name = "crlf lines",
       .Document = "---\r\nname: a\r\ndescription: b c\r\ntags:\r\n  - x\r\n---\r\nbody\r\n",
       .WantName = "a",
       .WantDescription = "b c",
       .WantTags = {"x"}},
      {.Name = "crlf literal block",
       .Document = "---\r\ndescription: |\r\n  one\r\n  two\r\n---\r\n",
       .WantDescription = "one\ntwo\n"},
      {.Name = "unknown key is ignored", .Document = "---\nnmae: a\n---\n"},
      {.Name = "numbers and booleans read as text",
       .Document = "---\nname: 123\ndescription: true\ntags: [1.50, no]\n---\n",
       .WantName = "123",
       .WantDescription = "true",
       .WantTags = {"1.50", "no"}},
      {.Name = "null values leave fields empty",
       .Document = "---\nname: ~\ndescription:\ntags: null\nprefs:\n---\n"},
      {.Name = "quoted null is text", .Document = "---\nname: \"null\"\n---\n", .WantName = "null"},
      {.Name = "null list item is empty text",
       .Document = "---\ntags:\n  - a\n  -\n  - c\n---\n",
       .WantTags = {"a", "", "c"}},
      {.Name = "nested mapping",
       .Document = "---\nprefs:\n    lang: zh\n    other: x\n---\n",
       .WantLang = "zh"},
      {.Name = "list where text is expected",
       .Document = "---\nname: [a, b]\n---\n",
       .Error = "yaml"},
      {.Name = "mapping where text is expected",
       .Document = "---\nname:\n  first: a\n---\n",
       .Error = "yaml"},
      {.Name = "mapping where a list is expected",
       .Document = "---\ntags: {a: b}\n---\n",
       .Error = "yaml"},
      {.Name = "scalar where a list is expected",
       .Document = "---\ntags: a\n---\n",
       .Error = "yaml"},
      {.Name = "scalar where a mapping is expected",
       .Document = "---\nprefs: zh\n---\n",
       .Error = "yaml"},
      {.Name = "broken yaml", .Document = "---\nname: [a\n---\n", .Error = "yaml"},
      {.Name = "top level is not a mapping", .Document = "---\njust text\n---\n", .Error = "yaml"},
      {.Name = "non-ascii values",
       .Document = "---\nname: 用户\ndescription: 喜欢 Rust\n---\n",
       .WantName = "用户",
       .WantDescription = "喜欢 Rust"},
  };
  return kCases;
}

TEST(ParseTest, Documents) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.Name);
    Result<Record> record = Parse<Record>(c.Document);
    // The exact wording belongs to the YAML library, so the case asks only for a message that is
    // neither marker error and that mentions a line.
    if (c.Error == "yaml") {
      ASSERT_FALSE(record.has_value());
      EXPECT_THAT(record.error().Message, Not(IsEmpty()));
      EXPECT_NE(record.error().Message, "missing frontmatter");
      EXPECT_NE(record.error().Message, "invalid frontmatter");
      EXPECT_THAT(record.error().Message, HasSubstr("line"));
      continue;
    }
    if (!c.Error.empty()) {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error().Message, c.Error);
      continue;
    }
    ASSERT_OK(record);
    // All four fields are compared in each successful case, so a value that lands in the wrong
    // field is noticed too.
    EXPECT_EQ(record->Name, c.WantName);
    EXPECT_EQ(record->Description, c.WantDescription);
    EXPECT_EQ(record->Tags, c.WantTags);
    EXPECT_EQ(record->Prefs.Lang, c.WantLang);
  }
}

TEST(ParseTest, BrokenYamlGivesTheReadersOwnMessage) {
  Result<Record> record = Parse<Record>("---\nname: [a\n---\n");
  ASSERT_FALSE(record.has_value());
  // The library puts its own name in its messages, so finding it shows that the text was passed on
  // and not replaced.
  EXPECT_THAT(record.error().Message, HasSubstr("yaml-cpp"));
}

TEST(SplitTest, YamlTextIsUntrimmed) {
  // The third --- lies after the closing marker and stays part of the body, so it has no effect on
  // the result.
  Result<std::string_view> yaml = Split("---\nname: a\n---\nrest---more");
  ASSERT_OK(yaml);
  // Both line breaks next to the markers belong to the result. The view points into the literal
  // passed to Split, which lives as long as the program.
  EXPECT_EQ(*yaml, "\nname: a\n");
}

TEST(SplitTest, CrlfDocumentParsesLikeLf) {
  const std::string lf = "---\nname: a\ndescription: |\n  x\n  y\ntags:\n  - t\n---\n";
  std::string crlf;
  // Turns each line feed into CR LF and copies any other character. Both branches give a
  // std::string so that the conditional has one type.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Result<Record> fromLf = Parse<Record>(lf);
  Result<Record> fromCrlf = Parse<Record>(crlf);
  ASSERT_OK(fromLf);
  ASSERT_OK(fromCrlf);
  EXPECT_EQ(fromCrlf->Name, fromLf->Name);
  // The literal block is the telling field: a carriage return left in it would make the text
  // differ from "x\ny\n".
  EXPECT_EQ(fromCrlf->Description, fromLf->Description);
  EXPECT_EQ(fromCrlf->Tags, fromLf->Tags);
}

TEST(ParseQuietlyTest, FailuresLeaveTheRecordAsItWas) {
  // Each of these fails before a field can be filled: the first two at the markers, the third in
  // the YAML itself, the fourth because a list has no keys.
  const std::vector<std::string_view> documents = {
      "name: a\n",             // No markers.
      "---\nname: a\n",        // One marker.
      "---\nname: [a\n---\n",  // Broken YAML.
      "---\n- a\n- b\n---\n",  // Not a mapping.
  };
  for (std::string_view document : documents) {
    SCOPED_TRACE(document);
    // The fields start out with text, so clearing them would be noticed as well as overwriting
    // them.
    Record record{.Name = "default", .Description = "kept", .Tags = {}, .Prefs = {}};
    ParseQuietly(document, &record);
    EXPECT_EQ(record.Name, "default");
    EXPECT_EQ(record.Description, "kept");
  }
}

TEST(ParseQuietlyTest, KeepsWhatWasFilledBeforeAnError) {
  Record record{.Name = "", .Description = "default", .Tags = {}, .Prefs = {}};
  // Fields are filled in the order of the document and not of BindFields: name is set, tags fails,
  // and description is not reached although it is bound before tags.
  ParseQuietly("---\nname: a\ntags: not-a-list\ndescription: d\n---\n", &record);
  EXPECT_EQ(record.Name, "a");
  EXPECT_EQ(record.Description, "default");
}

TEST(ParseQuietlyTest, FillsLikeTheReportingParse) {
  Record record;
  // The block ends at the second marker, so the text after it is left alone as in Parse.
  ParseQuietly("---\nname: a\ntags: [x, y]\n---\nbody", &record);
  EXPECT_EQ(record.Name, "a");
  EXPECT_EQ(record.Tags, (std::vector<std::string>{"x", "y"}));
}

TEST(ParseTest, ListReplacesWhatTheFieldHeld) {
  Record record{.Name = "", .Description = "", .Tags = {"old"}, .Prefs = {}};
  // Binds by hand and calls Decode because Parse returns a record of its own, which could not
  // start with an old tag in its list.
  FieldMap fields;
  BindFields(record, fields);
  ASSERT_OK(Decode("---\ntags: [new]\n---\n", fields));
  EXPECT_EQ(record.Tags, std::vector<std::string>{"new"});
}

// Every value written by the project's YAML writer reads back as the same text, at the top level
// and nested, and leaves the keys after it intact.
TEST(ParseTest, WrittenScalarsReadBack) {
  // Texts that YAML would read as something else if written bare: indicators, booleans, nulls,
  // numbers, dates, outer spaces and line breaks. Those with three dashes must be written so that
  // no --- appears in the document, or Split would end the block there. The byte-order mark stands
  // in a literal of its own because the b of "bom" is a hex digit and would join the last escape.
  const std::vector<std::string> values = {
      "plain",
      "",
      "#5865F2",
      "用户",
      "a---b",
      "---",
      "----",
      "- x",
      "-",
      "[x]",
      "{x}",
      "*x",
      "&x",
      "!x",
      "|x",
      ">x",
      "'x",
      "\"x",
      "%x",
      "@x",
      "`x",
      "? x",
      "?",
      ": x",
      ":",
      "a:",
      "#",
      " lead",
      "trail ",
      "  both  ",
      "a: b",
      "a #b",
      "a#b",
      "true",
      "True",
      "no",
      "off",
      "null",
      "Null",
      "~",
      "123",
      "0o17",
      "017",
      "1e3",
      "1_000",
      "-.inf",
      ".NaN",
      "+1",
      "1:20",
      "2024-01-02",
      "=",
      "<<",
      "a,b",
      "a]b",
      "...",
      "\\",
      "\\n",
      "'",
      "say \"hi\"",
      "\t",
      "x\ty",
      std::string("\x01\x7f", 2),
      "\xC2\x85",
      "\u2028",
      "\xEF\xBB\xBF"
      "bom",
      "dev --- likes Rust",
      "x\ny",
      "x\ny\n",
      "x\n\n\n",
      "\nx",
      "\n\nx\n",
      " x\n y",
      "x\n  y\n",
      "  \nx",
      "x\n   \ny",
      "x\n \n",
      "a\n---\nb",
      "x\r\ny",
      "x\r",
      "\r",
      "\n",
      "\tx\ny",
      "x\n\ty",
      "# heading\n\n- item\n",
      "multi\nline with: colon # and hash",
      "end space \nnext",
      "a\n...\nb",
      "用户\n描述\n",
      "x\n#y",
      "- a\n- b",
      "key: v\nother: w",
      "|\n>",
      "\"\n'",
      "trailing spaces   \n   ",
      "x\n\n\ny\n\n",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE("value: " + value);
    // The same value is written at the top level and four spaces deep, each time with another key
    // after it. A value that ran on, or ended its block too early, would spoil tone or
    // description. The description at indent 0 also closes the nested mapping.
    const std::string document = "---\n" + YamlEntry("name", value, 0) + "prefs:\n" +
                                 YamlEntry("lang", value, 4) + YamlEntry("tone", "end", 4) +
                                 YamlEntry("description", "last", 0) + "---\n";
    SCOPED_TRACE("document: " + document);
    Result<Record> record = Parse<Record>(document);
    ASSERT_OK(record);
    // Compared byte for byte, so the number of line breaks at the end and the spaces at either
    // edge must survive too.
    EXPECT_EQ(record->Name, value);
    EXPECT_EQ(record->Prefs.Lang, value);
    EXPECT_EQ(record->Prefs.Tone, "end");
    EXPECT_EQ(record->Description, "last");
  }
}

}  // namespace
}  // namespace corvane::frontmatter
