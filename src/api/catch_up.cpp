/*
 * Gathers the events of a running exchange and renders them as JSON for a connection that joins
 * late. Record merges a reply piece into the last event or appends a new one. The first append
 * that finds the total over the soft limit runs compact over the whole log; after that, supersede
 * trims as each event is appended. Dropped events keep their slot, so the stored indexes stay
 * valid, and Texts skips them.
 */
#include "api/catch_up.h"

#include <utility>

namespace corvane::api {
namespace {

// What an event costs besides its texts: the JSON keys and the vector slot, about.
constexpr std::size_t kEventOverhead = 96;

std::size_t sizeOf(const room::Event& e) {
  return kEventOverhead + e.Agent.size() + e.Content.size() + e.Task.size() + e.Action.size();
}

bool isPiece(const room::Event& e) { return e.Type == room::kEventAgentMessage; }

}  // namespace

ExchangeLog::ExchangeLog(room::Event start, std::size_t softLimit) : softLimit_(softLimit) {
  start.Type = std::string(kEventCatchUp);
  bytes_ = sizeOf(start);
  events_.push_back(std::move(start));
}

void ExchangeLog::Record(const room::Event& event) {
  room::Event& last = events_.back();
  if (isPiece(event) && events_.size() > 1 && isPiece(last) && last.Agent == event.Agent &&
      last.Role == event.Role && last.Streaming == event.Streaming) {
    // Returns before the limit is tested, so a merge that passes it takes effect at the next
    // append.
    last.Content += event.Content;
    bytes_ += event.Content.size();
    return;
  }
  // push_back may move the storage, so `last` must not be used from here on.
  events_.push_back(event);
  bytes_ += sizeOf(event);
  if (over_) {
    supersede(events_.back());
  } else if (bytes_ > softLimit_) {
    over_ = true;
    compact();
  } else {
    if (event.Type == room::kEventRoomStatus) lastStatus_ = events_.size() - 1;
    if (event.Type == room::kEventTasksUpdate) lastTasks_ = events_.size() - 1;
  }
}

void ExchangeLog::supersede(room::Event& event) {
  const std::size_t index = events_.size() - 1;
  if (event.Type == room::kEventRoomStatus) {
    if (lastStatus_ != 0) drop(lastStatus_);
    lastStatus_ = index;
  } else if (event.Type == room::kEventTasksUpdate) {
    if (lastTasks_ != 0) drop(lastTasks_);
    lastTasks_ = index;
  } else if (event.Type == room::kEventWorkspaceFile) {
    bytes_ -= event.Content.size();
    event.Content = std::string();
  }
}

void ExchangeLog::drop(std::size_t index) {
  // Must come before the slot is cleared, since sizeOf reads its texts.
  bytes_ -= sizeOf(events_[index]);
  events_[index] = room::Event();
}

void ExchangeLog::compact() {
  std::size_t statuses = 0;
  std::size_t tasks = 0;
  // Finds the survivors before anything is dropped: with statuses at 2, 5 and 9, the second loop
  // drops 2 and 5.
  for (std::size_t i = 1; i < events_.size(); ++i) {
    if (events_[i].Type == room::kEventRoomStatus) statuses = i;
    if (events_[i].Type == room::kEventTasksUpdate) tasks = i;
  }
  for (std::size_t i = 1; i < events_.size(); ++i) {
    room::Event& e = events_[i];
    if ((e.Type == room::kEventRoomStatus && i != statuses) ||
        (e.Type == room::kEventTasksUpdate && i != tasks)) {
      drop(i);
    } else if (e.Type == room::kEventWorkspaceFile) {
      bytes_ -= e.Content.size();
      e.Content = std::string();
    }
  }
  lastStatus_ = statuses;
  lastTasks_ = tasks;
}

std::vector<std::shared_ptr<const std::string>> ExchangeLog::Texts() const {
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(events_.size());
  for (const room::Event& e : events_) {
    if (e.Type.empty()) continue;  // Dropped.
    out.push_back(std::make_shared<const std::string>(room::EventToJson(e)));
  }
  return out;
}

}  // namespace corvane::api
