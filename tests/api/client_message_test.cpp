/*
 * Runs DecodeClientMessage over a table of raw texts and checks which of them decode and which
 * type, content and user name come out.
 */
#include "api/client_message.h"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

TEST(DecodeClientMessageTest, Shapes) {
  // Want counts only where Decoded is true; rows that must be refused leave it empty.
  struct Case {
    std::string_view Name;
    std::string Text;
    bool Decoded;
    ClientMessage Want;
  };
  // Absent members are accepted as empty, but a present member of the wrong type refuses the whole
  // message.
  const Case cases[] = {
      {"full",
       R"({"type":"user_message","content":"hi","user_name":"Ann"})",
       true,
       {"user_message", "hi", "Ann"}},
      {"keys ignore case",
       R"({"TYPE":"user_message","Content":"hi","USER_NAME":"Ann"})",
       true,
       {"user_message", "hi", "Ann"}},
      {"missing members read as empty",
       R"({"type":"user_message"})",
       true,
       {"user_message", "", ""}},
      {"other members ignored", R"({"type":"x","extra":{"a":[1]}})", true, {"x", "", ""}},
      {"not JSON", "hello", false, {}},
      {"an array", "[1]", false, {}},
      {"null", "null", false, {}},
      {"wrong member type", R"({"type":"user_message","content":5})", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::optional<ClientMessage> got = DecodeClientMessage(c.Text);
    ASSERT_EQ(got.has_value(), c.Decoded);
    // A refused text has no fields to compare, so the loop goes on to the next row.
    if (!got) continue;
    EXPECT_EQ(got->Type, c.Want.Type);
    EXPECT_EQ(got->Content, c.Want.Content);
    EXPECT_EQ(got->UserName, c.Want.UserName);
  }
}

}  // namespace
}  // namespace corvane::api
