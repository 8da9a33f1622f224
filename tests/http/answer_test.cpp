/*
 * Checks how values, messages and errors become JSON answers, and how headers, path parameters and
 * query parameters are looked up. withQuery supplies a small GET request whose query decides
 * between compact and indented output. The JSON tests compare whole bodies, so key order, spacing
 * and the final newline are all part of what they fix. AppendJsonString is held against the dump
 * of the nlohmann library, which serves as its reference.
 */
#include "http/answer.h"

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

Request withQuery(std::string name) {
  Request req;
  req.Method = "GET";
  // The parameter gets an empty value, so "pretty" works by being present. An empty name leaves
  // the query without parameters.
  if (!name.empty()) req.Query.emplace_back(std::move(name), "");
  return req;
}

TEST(JsonAnswerTest, Conventions) {
  // ordered_json keeps the order of insertion, while plain json sorts its keys by byte, which puts
  // "Beta" (0x42) before "alpha" (0x61). Turning the sorted map into an ordered value for the
  // table keeps that sorted order.
  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = "x";
  nlohmann::json map;
  map["zeta"] = 1;
  map["Beta"] = 2;
  map["alpha"] = 3;
  struct Case {
    std::string_view Name;
    Request Req;
    nlohmann::ordered_json Value;
    std::string Body;
  };
  // Each broken UTF-8 sequence becomes U+FFFD, the bytes EF BF BD: once for the lone FF and once
  // for C3, whose second byte is absent. The literals are cut after the hex escapes because a
  // following "b" would be read as another hex digit.
  const Case cases[] = {
      {"record keeps field order", withQuery(""), record, "{\"zeta\":1,\"alpha\":\"x\"}\n"},
      {"map in byte order", withQuery(""), map, "{\"Beta\":2,\"alpha\":3,\"zeta\":1}\n"},
      {"pretty", withQuery("pretty"), record, "{\n  \"zeta\": 1,\n  \"alpha\": \"x\"\n}\n"},
      {"other query is not pretty", withQuery("prettier"), record,
       "{\"zeta\":1,\"alpha\":\"x\"}\n"},
      {"invalid UTF-8 replaced", withQuery(""),
       nlohmann::ordered_json("a\xFF"
                              "b\xC3"),
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\"\n"},
      {"null", withQuery(""), nullptr, "null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Answer answer = Json(c.Req, 201, c.Value);
    EXPECT_EQ(answer.Status, 201);
    EXPECT_EQ(answer.Header.Value("content-type"), "application/json");
    EXPECT_EQ(answer.Body, c.Body);
  }
}

TEST(JsonAnswerTest, Shapes) {
  Request req = withQuery("");
  EXPECT_EQ(JsonError(req, 404, "not found").Body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(JsonMessage(req, 400, "Bad Request").Body, "{\"message\":\"Bad Request\"}\n");
  EXPECT_EQ(JsonOk(req).Body, "{\"status\":\"ok\"}\n");
  Answer empty = Empty();
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, "");
  EXPECT_FALSE(empty.Header.Has("Content-Type"));
}

TEST(DefaultErrorAnswerTest, StatusAndMessage) {
  struct Case {
    std::string_view Name;
    std::string Method;
    Outcome Result;
    int Status;
    std::string Body;
  };
  // An HttpError sends its own message and a bare status sends its reason phrase. An error without
  // a status becomes a 500 with a general message, so "disk on fire" doesn't reach the client.
  const Case cases[] = {
      {"http error", "GET", HttpError{400, "Syntax error: offset=1, error=x"}, 400,
       "{\"message\":\"Syntax error: offset=1, error=x\"}\n"},
      {"status error", "POST", StatusError(415), 415, "{\"message\":\"Unsupported Media Type\"}\n"},
      {"error without status", "GET", MakeError("disk on fire"), 500,
       "{\"message\":\"Internal Server Error\"}\n"},
      {"HEAD sends the status only", "HEAD", StatusError(404), 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_FALSE(c.Result.IsAnswer());
    Request req = withQuery("");
    req.Method = c.Method;
    Answer answer = DefaultErrorAnswer(req, c.Result.GetError());
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(answer.Body, c.Body);
  }
}

TEST(HeadersTest, CaseInsensitive) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  // Add keeps both spellings as separate fields and Value returns the first. Set then replaces the
  // two with one, which is why the size drops to 1.
  EXPECT_EQ(h.Value("CONTENT-TYPE"), "a");
  h.Set("CONTENT-type", "c");
  EXPECT_EQ(h.All().size(), 1u);
  EXPECT_EQ(h.Value("content-type"), "c");
  h.Remove("Content-Type");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Value("missing"), "");
}

TEST(AppendJsonStringTest, WritesWhatTheTreeWrites) {
  // The NUL case needs an explicit length, or the string would end at the inner NUL. Its text has
  // 14 characters, so 15 also takes in the literal's terminating NUL as data.
  const std::string cases[] = {
      "",
      "plain words",
      "quote \" and backslash \\ and slash /",
      "controls \b\f\n\r\t \x01 \x1f and \x7f",
      std::string("a NUL \0 inside", 15),
      "é ü 漢字 😀",
      "invalid \xff byte",
      "cut \xe6\xbc sequence",
      "overlong \xc0\xaf and surrogate \xed\xa0\x80",
      "beyond U+10FFFF \xf4\x90\x80\x80",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // The leading bracket shows that the function appends and doesn't overwrite what is there.
    std::string out = "[";
    AppendJsonString(out, text);
    // The arguments ask for compact output, non-ASCII text left unescaped, and invalid UTF-8
    // replaced where the default would throw.
    EXPECT_EQ(out, "[" + nlohmann::ordered_json(text).dump(
                             -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  // Long texts are passed over a word at a time: a byte that needs a look, at every place of a
  // word, and the bytes around the word's limits.
  for (std::string_view special : {"\"", "\\", "\n", "\x01", "\x1f", " ", "\x7f", "é", "\xff"}) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(24, 'a');
      // One 'a' gives way to the special text, so the two-byte "é" makes the string 25 bytes long
      // and the single bytes keep it at 24.
      text.replace(at, 1, special);
      SCOPED_TRACE(text);
      std::string out;
      AppendJsonString(out, text);
      EXPECT_EQ(out, nlohmann::ordered_json(text).dump(
                         -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
  }
}

TEST(RequestTest, ParamsAndQuery) {
  Request req;
  req.Params = {{"id", "a b"}};
  // The repeated "x" shows that QueryValue returns the first value, 1, and not the last.
  req.Query = {{"pretty", ""}, {"x", "1"}, {"x", "2"}};
  EXPECT_EQ(req.Param("id"), "a b");
  EXPECT_EQ(req.Param("other"), "");
  EXPECT_TRUE(req.Pretty());
  EXPECT_EQ(req.QueryValue("x"), "1");
  EXPECT_FALSE(req.HasQuery("y"));
}

}  // namespace
}  // namespace corvane::http
