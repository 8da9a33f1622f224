// From a client message to a room exchange. Exchanges of one room id run one after another, in
// the order their messages arrived; exchanges of different rooms run side by side.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "api/server.h"
#include "room/room.h"
#include "support/fs.h"
#include "user/user.h"

namespace corvane::api {
namespace {

using Job = std::function<void()>;

// The waiting exchanges per room directory. A key is present while a drainer for it is queued
// or running; the drainer runs the jobs in order and removes the key when none is left. Keyed by
// the room's directory rather than by Server, so two exchanges never write one room's files at
// once, and a room replaced by a reload still queues behind its predecessor's exchange.
class ExchangeQueues {
 public:
  // Adds `job` behind the waiting ones. Returns true when no drainer exists for `key` yet: the
  // caller must then start one.
  bool Push(const std::string& key, Job job) {
    std::lock_guard<std::mutex> guard(mu_);
    auto [it, created] = queues_.try_emplace(key);
    it->second.push_back(std::move(job));
    return created;
  }

  // Takes the next job of `key`; when there is none, removes `key` and returns an empty job.
  Job Next(const std::string& key) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = queues_.find(key);
    if (it == queues_.end()) return Job();
    if (it->second.empty()) {
      queues_.erase(it);
      return Job();
    }
    Job job = std::move(it->second.front());
    it->second.pop_front();
    return job;
  }

  // Forgets `key` and its waiting jobs: its drainer was dropped unrun (the pool had stopped).
  void Abandon(const std::string& key) {
    std::deque<Job> dropped;
    std::lock_guard<std::mutex> guard(mu_);
    auto it = queues_.find(key);
    if (it == queues_.end()) return;
    dropped.swap(it->second);
    queues_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Job>> queues_;  // Guarded by mu_.
};

ExchangeQueues& exchangeQueues() {
  static auto* queues = new ExchangeQueues();  // Lives to the end of the process.
  return *queues;
}

// Runs the jobs of one key. If the pool drops the task without running it, the key is released,
// so later messages to the room start a drainer of their own instead of waiting forever.
class Drainer {
 public:
  explicit Drainer(std::string key) : key_(std::move(key)) {}
  ~Drainer() {
    if (!ran_) exchangeQueues().Abandon(key_);
  }
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  void Run() {
    ran_ = true;
    while (Job job = exchangeQueues().Next(key_)) job();
  }

 private:
  const std::string key_;
  bool ran_ = false;
};

}  // namespace

void Server::dispatch(const std::string& roomID, const ClientMessage& message) {
  if (message.Type != "user_message") return;
  std::shared_ptr<room::Room> room;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = rooms_.find(roomID);
    if (it == rooms_.end()) return;  // No such room: ignored without answer.
    room = it->second;
  }
  std::string userName = message.UserName.empty() ? user_->GetName() : message.UserName;
  Job job = [room = std::move(room), userName = std::move(userName), content = message.Content] {
    // Never cancelled: the exchange runs to its end even when the browser leaves. Its failure
    // reaches the browsers as the room's "error" event, not here.
    (void)room->HandleUserMessage(std::stop_token{}, userName, content);
  };
  std::string key = JoinPath(roomsDir_, roomID);
  if (!exchangeQueues().Push(key, std::move(job))) return;  // Runs after the exchange before it.
  auto drainer = std::make_shared<Drainer>(std::move(key));
  RunInBackground([drainer] { drainer->Run(); });
}

}  // namespace corvane::api
