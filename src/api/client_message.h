#pragma once
// The JSON message a browser sends over a room's WebSocket connection. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::api {

// Three string members, matched to keys without regard to letter case ("type", "content",
// "user_name"); other members are ignored; a missing member reads as "".
struct ClientMessage {
  std::string Type;      // "user_message" and "stop" are acted on; others are ignored.
  std::string Content;   // The user's message text.
  std::string UserName;  // Recorded name; empty means the user's configured name.
};

// Decodes one message. Returns nothing when `text` is not a JSON object of that shape.
std::optional<ClientMessage> DecodeClientMessage(std::string_view text);

}  // namespace corvane::api
