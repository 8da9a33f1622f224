/*
 * Fixes the exact JSON text that EventToJson gives for an event. Fields left empty or false are
 * omitted, except type and room_id, and the rest keep one fixed order whatever the event's type.
 * The comparisons are on whole strings, so a change of order, spacing or escaping fails here even
 * if the JSON means the same.
 */
#include "room/event.h"

#include <gtest/gtest.h>

namespace corvane::room {
namespace {

TEST(EventToJsonTest, MemberOrderAndOmission) {
  struct Case {
    std::string_view Name;
    Event In;
    std::string Json;
  };
  // Gives a value to each field that the "every field in order" row expects. A new field of Event
  // should be set here and added to that row, or its place in the order goes unchecked.
  Event full;
  full.Type = "x";
  full.RoomID = "r";
  full.Agent = "a";
  full.Role = "master";
  full.Content = "c";
  full.Streaming = true;
  full.From = "f";
  full.To = "t";
  full.Task = "k";
  full.Feedback = "fb";
  full.Status = "thinking";
  full.ActiveAgent = "aa";
  full.Action = "ac";
  full.Filename = "fn";
  full.Reason = "rs";
  // An empty streamed piece loses its content member but keeps "streaming":true, so a reader must
  // take missing content as empty text. In the last row the byte 0xFF, which is not valid UTF-8,
  // comes out as U+FFFD (EF BF BD) instead of making the conversion fail.
  const Case cases[] = {
      {"status without agent or action",
       Event{.Type = std::string(kEventRoomStatus), .RoomID = "lab", .Status = "thinking"},
       R"({"type":"room_status","room_id":"lab","status":"thinking"})"},
      {"status with agent and action",
       Event{.Type = std::string(kEventRoomStatus),
             .RoomID = "lab",
             .Status = std::string(kStatusWorking),
             .ActiveAgent = "Writer",
             .Action = "draft"},
       R"({"type":"room_status","room_id":"lab","status":"working","active_agent":"Writer","action":"draft"})"},
      {"empty streamed piece has no content",
       Event{.Type = std::string(kEventAgentMessage),
             .RoomID = "lab",
             .Agent = "Lead",
             .Role = "master",
             .Streaming = true},
       R"({"type":"agent_message","room_id":"lab","agent":"Lead","role":"master","streaming":true})"},
      {"workspace file: content before filename",
       Event{.Type = std::string(kEventWorkspaceFile),
             .RoomID = "lab",
             .Content = "# T",
             .Filename = "w-1.md"},
       R"({"type":"workspace_file","room_id":"lab","content":"# T","filename":"w-1.md"})"},
      {"task assignment",
       Event{.Type = std::string(kEventTaskAssign),
             .RoomID = "lab",
             .From = "Lead",
             .To = "w",
             .Task = "write"},
       R"({"type":"task_assign","room_id":"lab","from":"Lead","to":"w","task":"write"})"},
      {"end of an exchange",
       Event{.Type = std::string(kEventExchangeEnd),
             .RoomID = "lab",
             .Reason = std::string(kEndStopped)},
       R"({"type":"exchange_end","room_id":"lab","reason":"stopped"})"},
      {"empty room id is present", Event{.Type = std::string(kEventTasksUpdate), .Content = "- x"},
       R"({"type":"tasks_update","room_id":"","content":"- x"})"},
      {"every field in order", full,
       R"({"type":"x","room_id":"r","agent":"a","role":"master","content":"c","streaming":true,"from":"f","to":"t","task":"k","feedback":"fb","status":"thinking","active_agent":"aa","action":"ac","filename":"fn","reason":"rs"})"},
      {"escapes and invalid UTF-8",
       Event{.Type = "agent_message", .RoomID = "r", .Content = "a\"\n\xFF"},
       "{\"type\":\"agent_message\",\"room_id\":\"r\",\"content\":\"a\\\"\\n\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string json = EventToJson(c.In);
    EXPECT_EQ(json, c.Json);
    // The text carries no line end of its own; whoever writes events line by line has to add it.
    EXPECT_NE(json.back(), '\n');
  }
}

}  // namespace
}  // namespace corvane::room
