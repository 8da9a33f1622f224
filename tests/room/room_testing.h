#pragma once
// Helpers for the room tests: a data tree with agents that speak to the fake model service, a
// recorder of emitted events, a tracker of background work, and RoomPeer, which reaches the
// room's internal steps.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "room/room.h"
#include "support/temp_dir.h"

namespace corvane::room {

class RoomPeer {
 public:
  static void emit(Room& room, Event event) { room.emit(std::move(event)); }
  static void setStatus(Room& room, std::string_view status, std::string_view agent,
                        std::string_view action) {
    room.setStatus(status, agent, action);
  }
  static std::string saveWorkspace(Room& room, std::string_view base, std::string_view content) {
    return room.saveWorkspace(base, content);
  }
  static void updateTasks(Room& room, const std::vector<llm::Message>& msgs) {
    room.updateTasks(msgs);
  }
  static std::string buildTeamXML(const Room& room) { return room.buildTeamXML(); }
  static void updateMasterMemory(Room& room, const std::string& task,
                                 std::vector<llm::Message> msgs, std::stop_token ctx = {}) {
    room.updateMasterMemory(ctx, task, std::move(msgs));
  }
  static const std::map<std::string, agent::Agent>& members(const Room& room) {
    return room.members_;
  }
  static const agent::Agent* master(const Room& room) {
    return room.master_ ? &*room.master_ : nullptr;
  }
  static const std::vector<skill::Meta>& skills(const Room& room) { return room.skillMeta_; }
};

}  // namespace corvane::room

namespace corvane::testing {

// Collects the events a room emits, in order.
class EventLog {
 public:
  room::Room::BroadcastHook Hook() {
    return [this](const room::Event& event) {
      std::lock_guard<std::mutex> guard(mu_);
      events_.push_back(event);
    };
  }
  std::vector<room::Event> Events() const {
    std::lock_guard<std::mutex> guard(mu_);
    return events_;
  }
  // One line per event: its type, then the status, the agent or the file name where they tell
  // events apart ("room_status thinking", "agent_message master:boss", "usage member:writer",
  // "task_assign writer").
  std::string Summary() const {
    std::string out;
    for (const room::Event& e : Events()) {
      std::string type(e.Type);
      out += type;
      if (type == "room_status") out += " " + std::string(e.Status);
      if (type == "agent_message" || type == "usage") out += " " + e.Role + ":" + e.Agent;
      if (type == "task_assign") out += " " + e.To;
      out += "\n";
    }
    return out;
  }
  // The concatenated Content of the agent_message events of `agent`.
  std::string Text(std::string_view agent) const {
    std::string out;
    for (const room::Event& e : Events()) {
      if (std::string(e.Type) == "agent_message" && e.Agent == agent) out += e.Content;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<room::Event> events_;
};

// Runs background work on threads of its own and joins them on Wait() or destruction.
class BackgroundTracker {
 public:
  ~BackgroundTracker() { Wait(); }
  room::Room::BackgroundStarter Starter() {
    return [this](std::function<void()> work) {
      std::lock_guard<std::mutex> guard(mu_);
      threads_.emplace_back(std::move(work));
    };
  }
  // Joins every thread started so far, including those started by work that ran meanwhile.
  void Wait() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard<std::mutex> guard(mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (std::thread& t : batch) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A data tree under a temporary directory: agents/, skills/, rooms/.
class RoomTree {
 public:
  explicit RoomTree(std::string baseURL) : baseURL_(std::move(baseURL)) {}

  std::string AgentsDir() const { return dir_.Join("agents"); }
  std::string SkillsDir() const { return dir_.Join("skills"); }
  std::string RoomDir(std::string_view id) const { return dir_.Join("rooms/" + std::string(id)); }
  const TempDir& Dir() const { return dir_; }

  // Writes agents/<relative>/AGENT.md naming `name`, `description` and the model `model` on the
  // fake service, and SOUL.md when `soul` is not empty.
  void AddAgent(std::string_view relative, std::string_view name, std::string_view description,
                std::string_view model, std::string_view soul = "") const {
    std::string doc = "---\nname: " + std::string(name) +
                      "\ndescription: " + std::string(description) +
                      "\nprovider: openai\nmodel: " + std::string(model) +
                      "\nbase_url: " + baseURL_ + "\napi_key_env: CORVANE_ROOM_TEST_KEY\n---\n";
    std::string base = "agents/" + std::string(relative);
    dir_.Write(base + "/AGENT.md", doc);
    if (!soul.empty()) dir_.Write(base + "/SOUL.md", soul);
  }
  // Writes rooms/<id>/room.md with the given keys; members as a YAML list.
  void AddRoom(std::string_view id, std::string_view name, std::string_view master,
               const std::vector<std::string>& members, std::string_view team = "") const {
    std::string doc = "---\nname: " + std::string(name) +
                      "\ntype: dept\nmaster: " + std::string(master) + "\nmembers:\n";
    for (const std::string& m : members) doc += "  - " + m + "\n";
    if (members.empty()) doc = doc.substr(0, doc.size() - 1) + " []\n";
    if (!team.empty()) doc += "team: " + std::string(team) + "\n";
    doc += "---\n";
    dir_.Write("rooms/" + std::string(id) + "/room.md", doc);
  }
  // Writes skills/<dir>/SKILL.md.
  void AddSkill(std::string_view dir, std::string_view name, std::string_view description) const {
    dir_.Write("skills/" + std::string(dir) + "/SKILL.md",
               "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
                   "\n---\n");
  }

 private:
  TempDir dir_;
  std::string baseURL_;
};

}  // namespace corvane::testing
