#include "room/room.h"

#include <utility>

#include "room/records.h"
#include "support/clock.h"
#include "support/fs.h"

namespace corvane::room {

Room::Room(room::Config config, std::string dir, Deps deps)
    : Config(std::move(config)), Dir(std::move(dir)), deps_(std::move(deps)) {}

// A room that followed this one stops at once: its weak pointer expired before this runs.
Room::~Room() { countStatusChange(); }

void Room::countStatusChange() const {
  if (deps_.StatusChanges) deps_.StatusChanges->fetch_add(1, std::memory_order_release);
}

std::string Room::Status() const {
  std::shared_ptr<const Room> followed;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!status_.empty() || followed_.expired()) return status_;
    followed = followed_.lock();
  }
  // Read without this room's lock: the followed room takes its own.
  return followed != nullptr ? followed->Status() : std::string();
}

std::string Room::ActiveAgent() const {
  std::shared_ptr<const Room> followed;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!status_.empty() || followed_.expired()) return activeAgent_;
    followed = followed_.lock();
  }
  return followed != nullptr ? followed->ActiveAgent() : std::string();
}

void Room::FollowStatus(std::weak_ptr<const Room> running) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    followed_ = std::move(running);
  }
  countStatusChange();
}

void Room::emit(Event&& event) {
  event.RoomID = Config.Name;
  // The hook runs without the room's lock: it writes to sockets, and the room list reads the
  // status under that lock.
  if (deps_.Broadcast) deps_.Broadcast(event);
}

void Room::setStatus(std::string_view status, std::string_view activeAgent,
                     std::string_view action) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    status_ = std::string(status);
    activeAgent_ = std::string(activeAgent);
  }
  countStatusChange();  // Before the event: whoever has seen it finds the new status listed.
  Event event;
  event.Type = std::string(kEventRoomStatus);
  event.Status = std::string(status);
  event.ActiveAgent = std::string(activeAgent);
  event.Action = std::string(action);
  emit(std::move(event));
}

void Room::emitError(const Error& error) {
  Event event;
  event.Type = std::string(kEventError);
  event.Content = error.Message;
  emit(std::move(event));
}

std::optional<Error> Room::heldAgent() const {
  if (master_ && master_->Held()) return MakeError(*master_->Held(), ErrorKind::kInvalid);
  for (const std::string& name : memberOrder_) {
    const agent::Agent& member = members_.at(name);
    if (member.Held()) return MakeError(*member.Held(), ErrorKind::kInvalid);
  }
  return std::nullopt;
}

void Room::AppendHistory(std::string_view role, std::string_view agentName,
                         std::string_view content) {
  std::time_t now = NowSeconds();
  std::string dir = JoinPath(Dir, "history");
  (void)MakeDirs(dir);  // A failure shows in the append below.
  std::string path = JoinPath(dir, LocalDate(now) + ".md");
  // A lost record never fails the exchange.
  (void)AppendFile(path, formatHistoryEntry(LocalClock(now), agentName, role, content));
}

std::string Room::saveWorkspace(std::string_view base, std::string_view content) {
  std::string dir = JoinPath(Dir, "workspace");
  (void)MakeDirs(dir);  // A failure shows when the file is saved.
  Result<std::string> name = saveWorkspaceFile(dir, base, content);
  // A lost record never fails the exchange; the event still names the file.
  return name ? *name : std::string(base) + ".md";
}

void Room::updateTasks(const std::vector<llm::Message>& msgs) {
  std::string text = buildTaskList(msgs);
  (void)WriteFile(JoinPath(Dir, "tasks.md"), text);  // The event goes out whatever happened.
  Event event;
  event.Type = std::string(kEventTasksUpdate);
  event.Content = std::move(text);
  emit(std::move(event));
}

void Room::startMemoryTask(std::string task, std::vector<llm::Message> msgs) {
  // The task holds the room, so a room replaced in the registry lives until its memory is saved.
  std::function<void()> work = [self = shared_from_this(), task = std::move(task),
                                msgs = std::move(msgs)]() mutable {
    self->updateMasterMemory(self->deps_.Shutdown, task, std::move(msgs));
  };
  if (deps_.Background) {
    deps_.Background(std::move(work));
  } else {
    work();
  }
}

}  // namespace corvane::room
