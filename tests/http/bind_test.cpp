/*
 * Checks how a JSON request body is stored into bound variables and which status a refusal
 * carries. BindJson looks at the content type and the body of a request, while DecodeJson takes
 * the JSON text directly. Both return no value on success.
 */
#include "http/bind.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::http {
namespace {

TEST(BindJsonTest, ContentTypeAndEmptyBody) {
  struct Case {
    std::string_view Name;
    std::string ContentType;
    std::string Body;
    int WantStatus;  // 0: no error.
    std::string WantName;
  };
  // An empty body is accepted before its type matters, so text/plain passes there. A body with
  // text needs a JSON type or gets 415, and broken JSON of the right type gets 400.
  const Case cases[] = {
      {"json", "application/json", R"({"name":"a"})", 0, "a"},
      {"json with charset", "application/json; charset=utf-8", R"({"name":"a"})", 0, "a"},
      {"empty body of any type", "text/plain", "", 0, ""},
      {"empty body without type", "", "", 0, ""},
      {"form refused", "application/x-www-form-urlencoded", "name=a", 415, ""},
      {"xml refused", "application/xml", "<name>a</name>", 415, ""},
      {"no type refused", "", R"({"name":"a"})", 415, ""},
      {"bad json", "application/json", "{", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Request req;
    req.Method = "POST";
    // Leaving the field out tests a request without a content type, not one with an empty value.
    if (!c.ContentType.empty()) req.Header.Add("content-type", c.ContentType);
    req.Body = c.Body;
    std::string name;
    std::optional<HttpError> error = BindJson(req, {{"name", &name}});
    EXPECT_EQ(error ? error->Status : 0, c.WantStatus);
    if (c.WantStatus == 415) {
      EXPECT_EQ(error->Message, "Unsupported Media Type");
    }
    EXPECT_EQ(name, c.WantName);
  }
}

TEST(DecodeJsonTest, RefusalIs400WithTheReadersMessage) {
  std::string name;
  std::optional<HttpError> error = DecodeJson(R"({"name":1})", {{Field{"name", &name}}}, "T");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Status, 400);
  // The offset counts bytes up to the end of the value: the digit in {"name":1} is the ninth byte.
  EXPECT_EQ(error->Message,
            "Unmarshal type error: expected=string, got=number, field=name, offset=9");
  EXPECT_FALSE(DecodeJson(R"({"name":"a"})", {{Field{"name", &name}}}));
  EXPECT_EQ(name, "a");
}

}  // namespace
}  // namespace corvane::http
