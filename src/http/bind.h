#pragma once
// Request-body binding: a JSON body into the fields of a record (json_reader.h says how), with
// the HTTP statuses of a refusal. Thread-safe: pure functions.

#include <optional>
#include <span>
#include <string_view>

#include "http/answer.h"
#include "http/json_reader.h"
#include "http/request.h"

namespace corvane::http {

// Reads `text` with ReadJsonFields. Returns nothing on success, or the error with status 400 and
// ReadJsonFields' message; fields may be partly set on failure.
std::optional<HttpError> DecodeJson(std::string_view text, std::span<const Field> fields,
                                    std::string_view typeName = "struct");

// Binds the body of `req`: an empty body is no error and sets nothing; a Content-Type that
// begins with "application/json" is decoded with DecodeJson (400 on failure); any other type
// is refused with 415 "Unsupported Media Type".
std::optional<HttpError> BindJson(const Request& req, std::span<const Field> fields,
                                  std::string_view typeName = "struct");
inline std::optional<HttpError> BindJson(const Request& req, std::initializer_list<Field> fields,
                                         std::string_view typeName = "struct") {
  return BindJson(req, std::span<const Field>(fields.begin(), fields.size()), typeName);
}

}  // namespace corvane::http
