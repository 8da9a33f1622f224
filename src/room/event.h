#pragma once
// Room events: the notifications every browser watching a room receives, and the room's status
// values. Plain values; safe to copy and serialise from any thread.

#include <nlohmann/json.hpp>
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
// A hand-over the room could not make (the name is not a member): From, To, Task, and the
// reason as Content.
inline constexpr std::string_view kEventTaskRefused = "task_refused";
// A remark of the user added to the running exchange: Agent (the user's name), Role "user",
// Content.
inline constexpr std::string_view kEventInterjection = "interjection";
// The last event of every exchange but the final status: Reason tells why it ended.
inline constexpr std::string_view kEventExchangeEnd = "exchange_end";
// A wait before a model call is tried again: Agent, Role, the sentence as Content, and in Extra
// "attempt", "max_attempts" and "wait_ms".
inline constexpr std::string_view kEventRetry = "retry";
// The figures of one finished model call, as its usage record holds them: Agent, Role ("master",
// "member" or "summary"), and in Extra the record's other fields in their order ("time",
// "provider", "model", the token counts, "estimated", "cost" when priced, "first_piece_ms" when
// content arrived, "duration_ms", "attempts", "outcome").
inline constexpr std::string_view kEventUsage = "usage";
// The master's hand-overs wait for the user's approval: the proposed assignments as the JSON text
// of [{"member":...,"task":...}, ...] in Content, and in Extra "request_id", which an answer may
// name.
inline constexpr std::string_view kEventApprovalRequest = "approval_request";
// The user answered an approval request: Agent (who answered), Role "user", Content (the JSON
// text of the approved assignments, or the remark of a rejection), and in Extra "decision"
// ("approved" or "rejected") and "request_id".
inline constexpr std::string_view kEventApprovalSettled = "approval_settled";

// Why an exchange ended, the Reason of its "exchange_end" event.
inline constexpr std::string_view kEndDone = "done";                     // The master said DONE:.
inline constexpr std::string_view kEndNoAssignments = "no_assignments";  // It assigned nothing.
inline constexpr std::string_view kEndReplyLimit = "reply_limit";        // Its fifth reply.
inline constexpr std::string_view kEndStopped = "stopped";               // Stopped from outside.
inline constexpr std::string_view kEndError = "error";                   // After an "error" event.

// The room's activity; empty before the room's first exchange.
using Status = std::string;
inline constexpr std::string_view kStatusThinking = "thinking";
inline constexpr std::string_view kStatusWorking = "working";
inline constexpr std::string_view kStatusPending = "pending";
// The exchange waits for the user to approve or reject the master's hand-overs.
inline constexpr std::string_view kStatusWaiting = "waiting for you";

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
  std::string Reason;  // Why an exchange ended ("exchange_end" only).
  // Members written after all the others, in their order ("retry" and "usage" only); an object
  // or null.
  nlohmann::ordered_json Extra;
};

// The JSON text of `event`: one object with "type" and "room_id" always, every other member
// only when its field is not empty (Streaming only when true), in field order; no trailing
// newline. Invalid UTF-8 becomes U+FFFD.
std::string EventToJson(const Event& event);

}  // namespace corvane::room
