/*
 * Turns a JSON request body into record fields: BindJson checks the body and its type, then
 * DecodeJson runs the reader and wraps its message as an error.
 */
#include "http/bind.h"

namespace corvane::http {

namespace {

bool hasPrefixIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<HttpError> DecodeJson(std::string_view text, std::span<const Field> fields,
                                    std::string_view typeName) {
  // A message means failure here, so the empty optional is the success case.
  std::optional<std::string> message = ReadJsonFields(text, fields, typeName);
  if (!message) return std::nullopt;
  return HttpError{400, std::move(*message)};
}

std::optional<HttpError> BindJson(const Request& req, std::span<const Field> fields,
                                  std::string_view typeName) {
  if (req.Body.empty()) return std::nullopt;
  // Only the start is compared, so "application/json; charset=utf-8" passes too.
  if (!hasPrefixIgnoreCase(req.Header.Value("Content-Type"), "application/json")) {
    return StatusError(415);
  }
  return DecodeJson(req.Body, fields, typeName);
}

}  // namespace corvane::http
