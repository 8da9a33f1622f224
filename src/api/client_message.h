#pragma once
// The JSON message a browser sends over a room's WebSocket connection. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::api {

// String members, matched to keys without regard to letter case ("type", "content",
// "user_name", "request_id"); other members are ignored; a missing member reads as "".
struct ClientMessage {
  // "user_message", "stop", "interject", "approve" and "reject" are acted on; others are ignored.
  std::string Type;
  // The user's message text; for "approve" the JSON text of the assignments to run, which may
  // also come as the JSON list itself.
  std::string Content;
  std::string UserName;   // Recorded name; empty means the user's configured name.
  std::string RequestID;  // The approval request answered; empty means the one waiting.
};

// Decodes one message. Returns nothing when `text` is not a JSON object of that shape.
std::optional<ClientMessage> DecodeClientMessage(std::string_view text);

}  // namespace corvane::api
