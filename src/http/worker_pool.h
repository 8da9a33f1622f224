#pragma once
// A pool of worker threads for blocking work (request handlers, room exchanges). It grows when
// every worker is busy, up to a cap, so one slow task never holds up the others; a worker beyond
// the kept number ends when it finds no work. Tracks queued and running tasks so tests can wait
// until all work is done. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::http {

class WorkerPool {
 public:
  // `keepIdle` workers stay when idle; at most `maxThreads` run at once.
  explicit WorkerPool(std::size_t keepIdle = 2, std::size_t maxThreads = 256);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. A task must not throw; an exception that escapes it is swallowed.
  // Returns false, dropping the task, after Stop.
  bool Submit(std::function<void()> task);

  // Blocks until no task is queued or running (tasks submitted meanwhile are waited for too).
  void WaitIdle();

  // Runs the tasks already queued, waits for the running ones and joins every worker. No task
  // starts afterwards. Idempotent.
  void Stop();

 private:
  void workerLoop();

  const std::size_t keepIdle_;
  const std::size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable workReady_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;  // Guarded by mu_.
  std::vector<std::thread> threads_;         // Guarded by mu_.
  std::vector<std::thread::id> finished_;    // Workers that ended on their own. Guarded by mu_.
  std::size_t idleWorkers_ = 0;              // Guarded by mu_.
  std::size_t running_ = 0;                  // Guarded by mu_.
  bool stopping_ = false;                    // Guarded by mu_.
};

}  // namespace corvane::http
