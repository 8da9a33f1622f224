#pragma once
// The events of the exchange running in one room, kept so that a browser connecting mid-way
// first receives everything it missed. Consecutive pieces of one reply are merged into one
// event, so the log holds about the text written so far plus one event per hand-over and status.
// Not thread-safe: the fan-out guards it with its own lock.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "room/event.h"

namespace corvane::api {

// The event type that opens a catch-up: the user's message that started the running exchange
// (Agent is the user's name, Role "user", Content the message). Sent only to a connection that
// joins while an exchange runs, as the first event of its catch-up.
inline constexpr std::string_view kEventCatchUp = "catch_up";

class ExchangeLog {
 public:
  // Past `softLimit` bytes, events that later ones supersede are dropped; the text of the
  // replies is always kept whole.
  explicit ExchangeLog(room::Event start, std::size_t softLimit = kDefaultSoftLimit);

  // Adds `event`, emitted by the running exchange.
  void Record(const room::Event& event);

  // The JSON texts to send, in order, to a connection joining now: the start event, then every
  // event recorded.
  std::vector<std::shared_ptr<const std::string>> Texts() const;

  // The bytes the log holds, about (for tests and diagnostics).
  std::size_t Bytes() const { return bytes_; }

  static constexpr std::size_t kDefaultSoftLimit = 16u << 20;

 private:
  // Past the limit: drops every "room_status" and "tasks_update" but the last of each, and the
  // content of "workspace_file" events (the file can be read from the room's workspace).
  void compact();
  // Drops events_[index] from the catch-up; its slot stays, with an empty type.
  void drop(std::size_t index);
  // Past the limit, `event` (just added at the end) supersedes the last one of its kind.
  void supersede(room::Event& event);

  std::vector<room::Event> events_;  // events_[0] is the start event.
  std::size_t bytes_ = 0;
  std::size_t softLimit_;
  bool over_ = false;           // The limit was passed: superseded events are dropped.
  std::size_t lastStatus_ = 0;  // The index of the last "room_status"; 0 when none.
  std::size_t lastTasks_ = 0;   // The index of the last "tasks_update"; 0 when none.
};

}  // namespace corvane::api
