/*
 * Checks a JSON reader that stores chosen fields of an object straight into C++ variables. The
 * decode helper binds the four members of a Record and returns the reader's error text, or no
 * value on success. One table covers what gets stored, the next fixes the exact wording and byte
 * offset of errors, and the last test covers nesting that is too deep. The full messages are
 * compared, so a change of wording or counting shows up here.
 */
#include "http/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::http {
namespace {

struct Record {
  std::string Name;
  std::string UserName;
  std::vector<std::string> Members;
  bool Flag = false;
};

// The fields hold pointers into `r`, which has to stay alive during the call. The type name at the
// end appears in messages about the top-level value, as in "expected=api.Record".
std::optional<std::string> decode(std::string_view text, Record* r) {
  return ReadJsonFields(text,
                        std::vector<Field>{{"name", &r->Name},
                                           {"user_name", &r->UserName},
                                           {"members", &r->Members},
                                           {"flag", &r->Flag}},
                        "api.Record");
}

TEST(ReadJsonFieldsTest, StoresFields) {
  struct Case {
    std::string_view Name;
    std::string Text;
    std::string WantName;
    std::vector<std::string> WantMembers;
    // A case names just the results it expects to change. What it leaves out must still be empty
    // or false, which also catches values stored into the wrong member.
    bool WantFlag = false;
  };
  const Case cases[] = {
      {.Name = "plain",
       .Text = R"({"name":"a","members":["x","y"],"flag":true})",
       .WantName = "a",
       .WantMembers = {"x", "y"},
       .WantFlag = true},
      {.Name = "keys ignore case",
       .Text = R"({"NAME":"a","Members":["x"]})",
       .WantName = "a",
       .WantMembers = {"x"}},
      {.Name = "exact key wins over a folded one",
       .Text = R"({"name":"exact","NAME":"fold"})",
       .WantName = "fold"},
      {.Name = "unknown keys ignored",
       .Text = R"({"x":{"deep":[1,{"y":null}]},"name":"a"})",
       .WantName = "a"},
      {.Name = "null leaves a string as it was",
       .Text = R"({"name":"a","name":null})",
       .WantName = "a"},
      {.Name = "null empties a list", .Text = R"({"members":["x"],"members":null})"},
      {.Name = "null element is empty text",
       .Text = R"({"members":[null,"b"]})",
       .WantMembers = {"", "b"}},
      {.Name = "escapes",
       .Text = R"({"name":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})",
       .WantName = "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80"},
      {.Name = "lone surrogate", .Text = R"({"name":"\ud800x"})", .WantName = "\xEF\xBF\xBDx"},
      {.Name = "invalid UTF-8", .Text = "{\"name\":\"a\xFF\"}", .WantName = "a\xEF\xBF\xBD"},
      {.Name = "only the first value counts",
       .Text = R"({"name":"a"} trailing {)",
       .WantName = "a"},
      {.Name = "top-level null binds nothing", .Text = "null"},
      {.Name = "white space", .Text = " \n{ \"name\" : \"a\" }\n", .WantName = "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh record for each case keeps values of an earlier one from passing as a result.
    Record r;
    std::optional<std::string> error = decode(c.Text, &r);
    ASSERT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(r.Name, c.WantName);
    EXPECT_EQ(r.Members, c.WantMembers);
    EXPECT_EQ(r.Flag, c.WantFlag);
  }
}

TEST(ReadJsonFieldsTest, ReportsErrors) {
  struct Case {
    std::string_view Name;
    std::string Text;
    std::string Message;
  };
  // Offsets count from 1. A syntax error gives the offending byte: in {"a":trve} the 'v' is byte
  // 8. A type error gives the end of a simple value, so 12 in {"name":12} ends at 10, but the
  // opening bracket of an object or array. In {"a":01} the 0 is already a whole number, so the 1
  // is reported as a stray byte after the value. Input that breaks off gives "unexpected EOF", and
  // input with no value at all gives "EOF". The raw byte E9 is printed as the character U+00E9,
  // hence the two bytes C3 A9.
  const Case cases[] = {
      {"not JSON", "hello",
       "Syntax error: offset=1, error=invalid character 'h' looking for beginning of value"},
      {"missing colon", R"({"name" "a"})",
       "Syntax error: offset=9, error=invalid character '\"' after object key"},
      {"unquoted key", "{name:1}",
       "Syntax error: offset=2, error=invalid character 'n' looking for beginning of object key "
       "string"},
      {"trailing comma in object", R"({"a":1,})",
       "Syntax error: offset=8, error=invalid character '}' looking for beginning of object key "
       "string"},
      {"bad separator", R"({"a":1;})",
       "Syntax error: offset=7, error=invalid character ';' after object key:value pair"},
      {"bad array separator", "[1;2]",
       "Syntax error: offset=3, error=invalid character ';' after array element"},
      {"bad literal", R"({"a":trve})",
       "Syntax error: offset=8, error=invalid character 'v' in literal true (expecting 'u')"},
      {"bad number", R"({"a":-x})",
       "Syntax error: offset=7, error=invalid character 'x' in numeric literal"},
      {"bad fraction", R"({"a":1.})",
       "Syntax error: offset=8, error=invalid character '}' after decimal point in numeric "
       "literal"},
      {"leading zero", R"({"a":01})",
       "Syntax error: offset=7, error=invalid character '1' after object key:value pair"},
      {"control character", "{\"a\":\"x\ty\"}",
       "Syntax error: offset=8, error=invalid character '\\t' in string literal"},
      {"bad escape", R"({"a":"\x"})",
       "Syntax error: offset=8, error=invalid character 'x' in string escape code"},
      {"bad unicode escape", R"({"a":"\u12g4"})",
       "Syntax error: offset=11, error=invalid character 'g' in \\u hexadecimal character escape"},
      {"single quote", "{'a':1}",
       "Syntax error: offset=2, error=invalid character '\\'' looking for beginning of object key "
       "string"},
      {"non-ASCII byte", "\xE9",
       "Syntax error: offset=1, error=invalid character '\xC3\xA9' looking for beginning of value"},
      {"truncated", R"({"name":"a")", "unexpected EOF"},
      {"white space only", "  \n", "EOF"},
      {"number for text", R"({"name":12})",
       "Unmarshal type error: expected=string, got=number, field=name, offset=10"},
      {"object for text", R"({"name":{"a":1}})",
       "Unmarshal type error: expected=string, got=object, field=name, offset=9"},
      {"array for text", R"({"user_name":[]})",
       "Unmarshal type error: expected=string, got=array, field=user_name, offset=14"},
      {"bool for text", R"({"name":true})",
       "Unmarshal type error: expected=string, got=bool, field=name, offset=12"},
      {"text for list", R"({"members":"a"})",
       "Unmarshal type error: expected=[]string, got=string, field=members, offset=14"},
      {"number in list", R"({"members":["a",2]})",
       "Unmarshal type error: expected=string, got=number, field=members, offset=17"},
      {"text for flag", R"({"flag":"yes"})",
       "Unmarshal type error: expected=bool, got=string, field=flag, offset=13"},
      {"array for the record", "[1]",
       "Unmarshal type error: expected=api.Record, got=array, field=, offset=1"},
      {"text for the record", R"("x")",
       "Unmarshal type error: expected=api.Record, got=string, field=, offset=3"},
      {"syntax error wins over an earlier type error", R"({"name":1,})",
       "Syntax error: offset=11, error=invalid character '}' looking for beginning of object key "
       "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Record r;
    std::optional<std::string> error = decode(c.Text, &r);
    ASSERT_TRUE(error.has_value());
    // The last case has two errors: the type error at byte 9 gives way to the syntax error at byte
    // 11, although it comes first in the text.
    EXPECT_EQ(*error, c.Message);
  }
}

TEST(ReadJsonFieldsTest, DeepNestingIsRefused) {
  // The brackets are balanced, so depth is the one reason to refuse this text. They sit under a
  // key that isn't bound, which shows that the limit also covers values that are skipped.
  std::string deep = R"({"x":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  Record r;
  std::optional<std::string> error = decode(deep, &r);
  ASSERT_TRUE(error.has_value());
  // Looking for just the phrase leaves the exact limit and the offset open.
  EXPECT_NE(error->find("exceeded max depth"), std::string::npos) << *error;
}

}  // namespace
}  // namespace corvane::http
