/*
 * Writes an event as compact JSON in a fixed member order, leaving out empty fields and appending
 * the members of Extra last.
 */
#include "room/event.h"

#include <nlohmann/json.hpp>

namespace corvane::room {

namespace {

// An omitted member therefore means an empty string; a reader cannot tell the two apart.
void putIfSet(nlohmann::ordered_json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

}  // namespace

std::string EventToJson(const Event& event) {
  nlohmann::ordered_json out;
  out["type"] = event.Type;
  out["room_id"] = event.RoomID;
  putIfSet(out, "agent", event.Agent);
  putIfSet(out, "role", event.Role);
  putIfSet(out, "content", event.Content);
  if (event.Streaming) out["streaming"] = true;
  putIfSet(out, "from", event.From);
  putIfSet(out, "to", event.To);
  putIfSet(out, "task", event.Task);
  putIfSet(out, "feedback", event.Feedback);
  putIfSet(out, "status", event.Status);
  putIfSet(out, "active_agent", event.ActiveAgent);
  putIfSet(out, "action", event.Action);
  putIfSet(out, "filename", event.Filename);
  putIfSet(out, "reason", event.Reason);
  // Extra is null by default and then adds nothing.
  if (event.Extra.is_object()) {
    // A key already written keeps its place but takes the value from Extra, so Extra should not
    // reuse field names.
    for (const auto& [key, value] : event.Extra.items()) out[key] = value;
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane::room
