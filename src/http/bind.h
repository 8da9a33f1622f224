#pragma once
// Request-body binding: decodes a JSON body into the fields of a record through a field table,
// with the decoding rules and error messages browsers and scripts rely on:
//   - keys are matched to fields without regard to letter case; unknown keys are ignored;
//   - `null` leaves a string field as it was and empties a list field;
//   - text is decoded as JSON strings are; invalid UTF-8 and lone surrogates become U+FFFD;
//   - only the first JSON value of the body is read;
//   - a syntax error is "Syntax error: offset=%v, error=%v" (offset: bytes read up to and
//     including the offending byte), a value of the wrong kind is "Unmarshal type error:
//     expected=%v, got=%v, field=%v, offset=%v"; the first type error is reported, and syntax
//     errors win over type errors. A truncated body is "unexpected EOF", one of white space
//     only "EOF".
// Thread-safe: pure functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/answer.h"
#include "http/request.h"

namespace corvane::http {

// One entry of a field table: a JSON key and where its value goes. The target must outlive
// the call.
struct Field {
  Field(std::string_view key, std::string* text) : Key(key), Target(text) {}
  Field(std::string_view key, std::vector<std::string>* list) : Key(key), Target(list) {}
  Field(std::string_view key, bool* flag) : Key(key), Target(flag) {}

  std::string_view Key;
  std::variant<std::string*, std::vector<std::string>*, bool*> Target;
};

// Decodes `text` (one JSON object) into the fields. `typeName` names the record in the
// "expected=" of a type error when the value is not an object. Returns nothing on success, or
// the error with status 400 and the message above; fields may be partly set on failure.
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
