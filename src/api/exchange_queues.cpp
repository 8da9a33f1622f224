#include "api/exchange_queues.h"

#include <utility>
#include <vector>

namespace corvane::api {

struct ExchangeQueues::State {
  struct Waiter {
    Job Run;
    std::size_t Bytes = 0;
  };
  // The exchanges of one room. Present while a drainer for the room is queued or running.
  struct RoomQueue {
    std::deque<Waiter> Waiting;
    std::size_t WaitingBytes = 0;
    std::stop_source Running;  // Of the exchange that runs now, or that ran last.
    bool IsRunning = false;    // An exchange took Running and has not ended.
  };

  // Takes the next exchange of `id` with the stop token it runs under; when there is none,
  // forgets `id` and returns an empty job.
  Job Next(const std::string& id, std::stop_token* stop) {
    std::lock_guard<std::mutex> guard(Mu);
    auto it = Rooms.find(id);
    if (it == Rooms.end()) return Job();
    RoomQueue& queue = it->second;
    queue.IsRunning = false;  // The drainer asks for the next exchange once the last one ended.
    if (queue.Waiting.empty()) {
      Rooms.erase(it);
      return Job();
    }
    Waiter waiter = std::move(queue.Waiting.front());
    queue.Waiting.pop_front();
    queue.WaitingBytes -= waiter.Bytes;
    queue.Running = std::stop_source();
    queue.IsRunning = true;
    *stop = queue.Running.get_token();
    return std::move(waiter.Run);
  }

  // Forgets `id` and its waiting exchanges: its drainer was dropped unrun.
  void Abandon(const std::string& id) {
    std::deque<Waiter> dropped;  // Destroyed after the lock is released.
    std::lock_guard<std::mutex> guard(Mu);
    auto it = Rooms.find(id);
    if (it == Rooms.end()) return;
    dropped.swap(it->second.Waiting);
    Rooms.erase(it);
  }

  std::mutex Mu;
  std::map<std::string, RoomQueue> Rooms;  // Guarded by Mu.
};

// Runs the exchanges of one room. If the starter drops it without running it (the pool has
// stopped), the room is released, so later messages to it start a drainer of their own instead
// of waiting forever.
class ExchangeQueues::Drainer {
 public:
  Drainer(std::shared_ptr<State> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}
  ~Drainer() {
    if (!ran_) state_->Abandon(id_);
  }
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  void Run() {
    ran_ = true;
    std::stop_token stop;
    while (Job job = state_->Next(id_, &stop)) job(stop);
  }

 private:
  const std::shared_ptr<State> state_;
  const std::string id_;
  bool ran_ = false;
};

ExchangeQueues::ExchangeQueues(Starter start, QueueLimits limits)
    : start_(std::move(start)), limits_(limits), state_(std::make_shared<State>()) {}

Result<void> ExchangeQueues::Push(const std::string& id, std::size_t bytes, Job job) {
  bool created = false;
  {
    std::lock_guard<std::mutex> guard(state_->Mu);
    auto [it, inserted] = state_->Rooms.try_emplace(id);
    State::RoomQueue& queue = it->second;
    if (queue.Waiting.size() >= limits_.MaxWaiting ||
        queue.WaitingBytes + bytes > limits_.MaxWaitingBytes) {
      std::size_t waiting = queue.Waiting.size();
      if (inserted) state_->Rooms.erase(it);
      return MakeError("room is busy: " + std::to_string(waiting) + " messages are waiting");
    }
    queue.Waiting.push_back(State::Waiter{std::move(job), bytes});
    queue.WaitingBytes += bytes;
    created = inserted;
  }
  if (!created) return Ok();  // Runs after the exchanges before it.
  // Started outside the lock: a starter that drops the drainer releases the room, which takes it.
  auto drainer = std::make_shared<Drainer>(state_, id);
  start_([drainer] { drainer->Run(); });
  return Ok();
}

bool ExchangeQueues::Stop(const std::string& id) {
  std::lock_guard<std::mutex> guard(state_->Mu);
  auto it = state_->Rooms.find(id);
  if (it == state_->Rooms.end() || !it->second.IsRunning) return false;
  it->second.Running.request_stop();
  return true;
}

void ExchangeQueues::StopAll() {
  std::vector<std::deque<State::Waiter>> dropped;  // Destroyed after the lock is released.
  std::lock_guard<std::mutex> guard(state_->Mu);
  for (auto& [id, queue] : state_->Rooms) {
    dropped.push_back(std::move(queue.Waiting));
    queue.Waiting.clear();
    queue.WaitingBytes = 0;
    queue.Running.request_stop();
  }
}

std::size_t ExchangeQueues::Waiting(const std::string& id) const {
  std::lock_guard<std::mutex> guard(state_->Mu);
  auto it = state_->Rooms.find(id);
  return it == state_->Rooms.end() ? 0 : it->second.Waiting.size();
}

}  // namespace corvane::api
