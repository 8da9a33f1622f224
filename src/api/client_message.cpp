#include "api/client_message.h"

#include <array>

#include "http/bind.h"

namespace corvane::api {

std::optional<ClientMessage> DecodeClientMessage(std::string_view text) {
  ClientMessage message;
  const std::array<http::Field, 3> fields = {
      http::Field{"type", &message.Type},
      http::Field{"content", &message.Content},
      http::Field{"user_name", &message.UserName},
  };
  // Anything but an object is no client message; `null` decodes to nothing and is none either.
  std::string_view trimmed = text;
  while (!trimmed.empty() &&
         std::string_view(" \t\r\n").find(trimmed.front()) != std::string_view::npos) {
    trimmed.remove_prefix(1);
  }
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  if (http::DecodeJson(text, fields, "api.ClientMessage")) return std::nullopt;
  return message;
}

}  // namespace corvane::api
