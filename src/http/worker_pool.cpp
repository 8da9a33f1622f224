/*
 * Submit queues a task under mu_ and wakes a waiting worker or starts a thread; workers take tasks
 * from the front and run them unlocked. A worker that leaves on its own records its id so that a
 * later Submit can join it. Stop takes over the thread handles, lets the workers empty the queue
 * and joins them.
 */
#include "http/worker_pool.h"

#include <algorithm>

namespace corvane::http {

WorkerPool::WorkerPool(std::size_t keepIdle, std::size_t maxThreads)
    : keepIdle_(keepIdle), maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // Workers that ended on their own are joined here, outside the lock below.
    for (std::thread::id id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        ended.push_back(std::move(*it));
        threads_.erase(it);
      }
    }
    finished_.clear();
    // A woken worker still counts as idle until it retakes the lock, hence the comparison with the
    // queue length: one idle worker and two queued tasks start another thread.
    if (idleWorkers_ >= queue_.size() || threads_.size() >= maxThreads_) {
      workReady_.notify_one();
    } else {
      threads_.emplace_back([this] { workerLoop(); });
    }
  }
  for (std::thread& t : ended) t.join();
  return true;
}

void WorkerPool::workerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      // The difference counts live workers, this one included: with keepIdle_ 2 and three live,
      // this one leaves, and the next sees 3 - 1 = 2 and waits.
      if (stopping_ || threads_.size() - finished_.size() > keepIdle_) break;
      ++idleWorkers_;
      workReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idleWorkers_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task must not throw; one that does only ends itself.
    }
    // Destroys the task's captures unlocked and before running_ drops, so WaitIdle cannot return
    // while they still exist.
    task = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

void WorkerPool::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    // The handles move out so that joining happens without mu_, which workers need in order to
    // finish.
    threads.swap(threads_);
    finished_.clear();
  }
  workReady_.notify_all();
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  idle_.notify_all();
}

}  // namespace corvane::http
