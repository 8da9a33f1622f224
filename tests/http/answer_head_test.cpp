/*
 * Compares the header bytes that AppendAnswerHead writes with those Boost.Beast writes for the
 * same answer. answerWith builds the Answer, serializerHead copies it into a Beast response and
 * collects the serialized header as the expected text. The first test compares the two over a grid
 * of versions, methods and connection states. The second passes in fields the head writer has to
 * refuse and checks that its output string is left untouched. Both sides are handed the same fixed
 * date, so the clock plays no part.
 */
#include "http/answer_head.h"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <vector>

namespace corvane::http {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kDate = "Mon, 21 Dec 2026 06:00:00 GMT";

// The bytes of the status line and header that Beast's serializer writes for `answer`, set up as
// the connection sets up a general answer.
std::string serializerHead(const Answer& answer, int version, bool head, bool keepAlive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.Status),
                                          version == 10 ? 10u : 11u};
  // insert keeps a repeated name as a further field, where set would replace the earlier one.
  for (const auto& [name, value] : answer.Header.All()) res.insert(name, value);
  if (!res.count(bhttp::field::date)) res.set(bhttp::field::date, kDate);
  int status = answer.Status;
  bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  std::string body = answer.SharedBody ? *answer.SharedBody : answer.Body;
  // These statuses carry no body, so their expected head has no Content-Length.
  if (bodiless) {
    res.erase(bhttp::field::content_length);
  } else if (head) {
    // A HEAD answer announces the length GET would send while the Beast body stays empty: the
    // first answer below gives 4096.
    if (!res.count(bhttp::field::content_length)) res.content_length(body.size());
  } else {
    res.body() = body;
    res.prepare_payload();
  }
  // Beast adds a Connection field just where the version's default differs: "close" for a closed
  // 1.1 connection, "keep-alive" for a kept 1.0 one. Doing this last puts that field after
  // Content-Length.
  res.keep_alive(keepAlive);
  bhttp::response_serializer<bhttp::string_body> serializer{res};
  // Splitting makes the serializer finish the header before it offers body bytes, so the loop
  // below can stop without body text in `out`.
  serializer.split(true);
  std::string out;
  boost::beast::error_code ec;
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // Without consume the serializer would offer the same buffers again and the loop would not
      // end.
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
    EXPECT_FALSE(ec);
  }
  return out;
}

Answer answerWith(int status, std::vector<std::pair<std::string, std::string>> fields,
                  std::string body, bool shared) {
  Answer answer;
  answer.Status = status;
  for (auto& [name, value] : fields) answer.Header.Add(std::move(name), std::move(value));
  if (shared) {
    answer.SharedBody = std::make_shared<const std::string>(std::move(body));
  } else {
    answer.Body = std::move(body);
  }
  return answer;
}

// Every answer the head writer takes is written byte for byte as the serializer writes it, for
// both versions, GET and HEAD, kept and closed connections.
TEST(AnswerHeadTest, MatchesTheSerializer) {
  const std::vector<std::pair<std::string, std::string>> file = {
      {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"ETag", "\"18f3-1000\""},
      {"Cache-Control", "no-cache"},
      {"Vary", "Accept-Encoding"},
      {"Content-Type", "text/javascript; charset=utf-8"},
      {"Content-Encoding", "br"}};
  const Answer answers[] = {
      answerWith(200, file, std::string(4096, 'a'), true),
      answerWith(200, file, "", true),
      answerWith(304, {file.begin(), file.begin() + 4}, "", false),
      answerWith(206, {{"Content-Range", "bytes 0-3/10"}, {"content-type", "text/plain"}}, "0123",
                 false),
      answerWith(404, {{"Content-Type", "application/json"}}, "{\"message\":\"Not Found\"}\n",
                 false),
      answerWith(204, {}, "", false),
      answerWith(301, {{"Location", "/sub/"}}, "", false),
      answerWith(200, {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"X-Empty", ""}}, "x", false),
      answerWith(299, {}, "unknown status", false),
      answerWith(101, {{"Upgrade", "websocket"}}, "", false),
  };
  for (const Answer& answer : answers) {
    for (int version : {10, 11}) {
      for (bool head : {false, true}) {
        for (bool keepAlive : {false, true}) {
          SCOPED_TRACE(std::to_string(answer.Status) + " HTTP/" + std::to_string(version) +
                       (head ? " HEAD" : " GET") + (keepAlive ? " kept" : " closed"));
          std::string out;
          // The method isn't passed in, so one and the same head has to match both the GET and the
          // HEAD form.
          ASSERT_TRUE(AppendAnswerHead(answer, version, keepAlive, kDate, &out));
          EXPECT_EQ(out, serializerHead(answer, version, head, keepAlive));
        }
      }
    }
  }
}

// Answers whose fields the serializer would rewrite, merge or trim are left to it.
TEST(AnswerHeadTest, LeavesToTheSerializerWhatItWouldRewrite) {
  // Beast keeps equal names together, ignoring case, so the second cookie would move ahead of
  // X-Other. It also strips the blank or tab at the edge of a value.
  const std::vector<std::pair<std::string, std::string>> cases[] = {
      {{"Connection", "upgrade"}},
      {{"content-length", "5"}},
      {{"Transfer-Encoding", "chunked"}},
      {{"Set-Cookie", "a=1"}, {"X-Other", "b"}, {"set-cookie", "c=2"}},
      {{"X-Padded", " value"}},
      {{"X-Padded", "value\t"}},
  };
  for (const auto& fields : cases) {
    SCOPED_TRACE(fields.front().first + ": " + fields.front().second);
    // Starting with text in `out` shows up a refusal that comes after part of the head was
    // written.
    std::string out = "kept";
    EXPECT_FALSE(AppendAnswerHead(answerWith(200, fields, "body", false), 11, true, kDate, &out));
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace corvane::http
