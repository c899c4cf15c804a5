#pragma once
// Cancellable tasks, each on a thread of its own, and a select over their
// results. Inside a task whose stop was requested, every operation of the
// I/O runtime fails with `Canceled` (it consults `checkCanceled()`), and a
// sleep ends at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/error.h"

namespace plumtessel::platform {

// The stop token of the task running on this thread; an empty token (never
// stopped) on threads that are not tasks.
std::stop_token currentStopToken() noexcept;

// `Canceled` when the calling task has been asked to stop.
Result<void> checkCanceled() noexcept;

// While one is alive on a thread, that thread's I/O is not refused for
// cancellation: a cancelled task must still be able to delete what it made
// itself (a partial download, its stage) on the way out.
class CancelShield {
 public:
  CancelShield() noexcept;
  ~CancelShield();
  CancelShield(const CancelShield&) = delete;
  CancelShield& operator=(const CancelShield&) = delete;
};

class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  ~Task() = default;  // std::jthread requests stop and joins

  // Starts `body` on a new thread; `ConcurrencyUnavailable` when no thread
  // can be started.
  static Result<Task> start(std::function<void()> body);

  void cancel() noexcept {
    if (thread_.joinable()) thread_.request_stop();
  }
  void join() noexcept {
    if (thread_.joinable()) thread_.join();
  }
  // The task's stop state; requesting a stop through it is safe from any
  // thread at any time, also while the task is being joined.
  std::stop_source stopSource() noexcept { return thread_.get_stop_source(); }
  bool running() const noexcept { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// The result queue several tasks post into; `waitFirst` takes what arrived
// first. Posting never blocks.
template <class T>
class ResultQueue {
 public:
  void post(std::size_t who, T value) {
    // Notified under the lock: a waiter that takes the item may destroy the
    // queue at once, so nothing may touch it after the lock is released.
    std::lock_guard guard(lock_);
    items_.emplace_back(who, std::move(value));
    ready_.notify_all();
  }

  std::pair<std::size_t, T> waitFirst() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return !items_.empty(); });
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::optional<std::pair<std::size_t, T>> tryTake() {
    std::lock_guard guard(lock_);
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::pair<std::size_t, T>> items_;
};

}  // namespace plumtessel::platform
