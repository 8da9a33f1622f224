#include "api/client_message.h"

#include <array>
#include <nlohmann/json.hpp>

#include "http/bind.h"
#include "support/text.h"

namespace corvane::api {
namespace {

// `text`, an "approve" message whose "content" is a JSON list, with the list replaced by its
// JSON text; nothing for any other message.
std::optional<std::string> withListAsText(std::string_view text) {
  nlohmann::ordered_json message = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  bool approve = false;
  bool changed = false;
  for (auto& [key, value] : message.items()) {
    if (EqualsIgnoreCase(key, "type")) approve = value == "approve";
    if (EqualsIgnoreCase(key, "content") && value.is_array()) {
      value = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      changed = true;
    }
  }
  if (!approve || !changed) return std::nullopt;
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<ClientMessage> DecodeClientMessage(std::string_view text) {
  ClientMessage message;
  const std::array<http::Field, 4> fields = {
      http::Field{"type", &message.Type},
      http::Field{"content", &message.Content},
      http::Field{"user_name", &message.UserName},
      http::Field{"request_id", &message.RequestID},
  };
  // Anything but an object is no client message; `null` decodes to nothing and is none either.
  std::string_view trimmed = text;
  while (!trimmed.empty() &&
         std::string_view(" \t\r\n").find(trimmed.front()) != std::string_view::npos) {
    trimmed.remove_prefix(1);
  }
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  if (!http::DecodeJson(text, fields, "api.ClientMessage")) return message;
  // An approval may carry its list as JSON rather than as the list's text.
  std::optional<std::string> listed = withListAsText(text);
  message = ClientMessage();
  if (!listed || http::DecodeJson(*listed, fields, "api.ClientMessage")) return std::nullopt;
  return message;
}

}  // namespace corvane::api
