#pragma once
// What a handler gives back: an Answer (status, headers, body), or an HttpError that the layer
// turns into the default error answer {"message": <text>}. Helpers build the JSON answers every
// handler shares. Plain values; safe to use from any thread.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http/request.h"
#include "support/result.h"

namespace corvane::http {

// One HTTP answer. An empty body with no Content-Type is sent as it is (Content-Length: 0).
struct Answer {
  int Status = 200;
  Headers Header;
  std::string Body;
  // When set, the body instead of Body (which stays empty): one immutable text that many answers
  // share without a copy.
  std::shared_ptr<const std::string> SharedBody;
};

// An error answered with the default error answer: status `Status` and {"message": Message}.
// Status 0 means "no HTTP status": answered 500 with the message "Internal Server Error".
struct HttpError {
  int Status = 0;
  std::string Message;
};

// The standard reason phrase of `status` ("Not Found"), or "" for an unknown status.
std::string_view StatusText(int status);

// An HttpError with `status` and its reason phrase as the message ("Bad Request").
HttpError StatusError(int status);

// The result of a handler: an answer, or an error for the default error answer. Implicit from
// Answer, HttpError and Error, so a handler can `return Json(...)`, `return StatusError(400)` or
// `return result.error()`. An Error carries no HTTP status: it is answered 500 "Internal Server
// Error" and its message is not shown.
class Outcome {
 public:
  Outcome(Answer answer) : value_(std::move(answer)) {}                 // NOLINT: implicit
  Outcome(HttpError error) : value_(std::move(error)) {}                // NOLINT: implicit
  Outcome(const Error& error) : value_(HttpError{0, error.Message}) {}  // NOLINT: implicit

  bool IsAnswer() const { return value_.index() == 0; }
  // REQUIRES: IsAnswer().
  const Answer& GetAnswer() const& { return std::get<0>(value_); }
  Answer&& GetAnswer() && { return std::get<0>(std::move(value_)); }
  // REQUIRES: !IsAnswer().
  const HttpError& GetError() const { return std::get<1>(value_); }

 private:
  std::variant<Answer, HttpError> value_;
};

// Serialises `value` as an answer body: two-space indentation when `pretty`, a trailing newline,
// invalid UTF-8 replaced by U+FFFD. Members come in the value's own order: build records as
// nlohmann::ordered_json in field order; a nlohmann::json object (converted implicitly) keeps
// its keys in byte order, as every map answer must.
std::string JsonText(const nlohmann::ordered_json& value, bool pretty);

// Appends `text` as a JSON string, quotes included, byte for byte as JsonText writes it (invalid
// UTF-8 replaced by U+FFFD): for answers written directly instead of through a tree.
void AppendJsonString(std::string& out, std::string_view text);

// A JSON answer: Content-Type application/json, body from JsonText (pretty under ?pretty).
Answer Json(const Request& req, int status, const nlohmann::ordered_json& value);
// {"error": text}.
Answer JsonError(const Request& req, int status, std::string_view text);
// {"message": text}.
Answer JsonMessage(const Request& req, int status, std::string_view text);
// {"status":"ok"} with status 200.
Answer JsonOk(const Request& req);
// An answer with an empty body and no Content-Type (200 by default).
Answer Empty(int status = 200);
// A plain body of the given type.
Answer Text(int status, std::string body,
            std::string_view contentType = "text/plain; charset=utf-8");

// The default error answer for `error`: its status (500 when it has none) with
// {"message": <text>} ("Internal Server Error" when it has no status). For HEAD only the status.
Answer DefaultErrorAnswer(const Request& req, const HttpError& error);

}  // namespace corvane::http
