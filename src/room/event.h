#pragma once
// Room events: the notifications every browser watching a room receives, and the room's status
// values. Plain values; safe to copy and serialise from any thread.

#include <string>
#include <string_view>

namespace corvane::room {

// The kind of an event.
using EventType = std::string;
inline constexpr std::string_view kEventRoomStatus = "room_status";
inline constexpr std::string_view kEventAgentMessage = "agent_message";
inline constexpr std::string_view kEventTaskAssign = "task_assign";
inline constexpr std::string_view kEventWorkspaceFile = "workspace_file";
inline constexpr std::string_view kEventTasksUpdate = "tasks_update";

// The room's activity; empty before the room's first exchange.
using Status = std::string;
inline constexpr std::string_view kStatusThinking = "thinking";
inline constexpr std::string_view kStatusWorking = "working";
inline constexpr std::string_view kStatusPending = "pending";

// One notification to the browsers of one room. Fields in the order of its JSON form.
struct Event {
  EventType Type;
  std::string RoomID;  // The room's configured name.
  std::string Agent;
  std::string Role;  // "master" or "member" for "agent_message".
  std::string Content;
  bool Streaming = false;
  std::string From;
  std::string To;
  std::string Task;
  std::string Feedback;
  ::corvane::room::Status Status;
  std::string ActiveAgent;
  std::string Action;
  std::string Filename;
};

// The JSON text of `event`: one object with "type" and "room_id" always, every other member
// only when its field is not empty (Streaming only when true), in field order; no trailing
// newline. Invalid UTF-8 becomes U+FFFD.
std::string EventToJson(const Event& event);

}  // namespace corvane::room
