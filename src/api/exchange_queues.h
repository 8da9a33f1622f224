#pragma once
// The exchanges of every room: those of one room run one after another in the order their
// messages arrived, those of different rooms side by side. Each room's waiting exchanges are
// bounded in number and in bytes, so a room whose model hangs cannot pile up messages without
// end. Thread-safe.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "support/result.h"

namespace corvane::api {

// How many exchanges may wait behind the running one of a room, and how many bytes of messages
// they may hold together.
struct QueueLimits {
  std::size_t MaxWaiting = 16;
  std::size_t MaxWaitingBytes = 16u << 20;
};

class ExchangeQueues {
 public:
  // One exchange. `stop` is requested when the exchange must end early (StopAll).
  using Job = std::function<void(std::stop_token stop)>;
  // Runs `work` in the background and returns at once; may drop it when shutting down.
  using Starter = std::function<void(std::function<void()> work)>;

  // `start` must outlive the queues. A drainer it is given may outlive them.
  explicit ExchangeQueues(Starter start, QueueLimits limits = {});
  ExchangeQueues(const ExchangeQueues&) = delete;
  ExchangeQueues& operator=(const ExchangeQueues&) = delete;

  // Queues `job`, a message of `bytes` bytes, behind the exchanges of room `id`, and starts a
  // drainer for the room when none runs. Fails with "room is busy: N messages are waiting",
  // queuing nothing, when the job would pass the room's limits.
  Result<void> Push(const std::string& id, std::size_t bytes, Job job);

  // Asks the exchange running in room `id` to stop; the waiting ones stay queued and run after
  // it as usual. Returns true when an exchange was running.
  bool Stop(const std::string& id);

  // Drops every waiting exchange and requests the stop of every running one. Queuing goes on
  // afterwards as before.
  void StopAll();

  // The number of exchanges waiting in room `id`, the running one not counted (for tests).
  std::size_t Waiting(const std::string& id) const;

 private:
  struct State;
  class Drainer;

  const Starter start_;
  const QueueLimits limits_;
  // Shared with the drainers, so one that the starter keeps beyond the queues stays harmless.
  const std::shared_ptr<State> state_;
};

}  // namespace corvane::api
