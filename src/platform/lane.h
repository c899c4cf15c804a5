#pragma once
// A lane: one helper thread that runs the jobs posted to it one after
// another, in the order they were posted. It carries the stop token of the
// task that started it, so the I/O operations of its jobs fail with
// `Canceled` exactly when the starting task's would.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/error.h"
#include "platform/task.h"

namespace plumtessel::platform {

class Lane {
 public:
  // `ConcurrencyUnavailable` when no thread can be started.
  static Result<std::unique_ptr<Lane>> start();

  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  // Runs what is still queued, then ends the thread.
  ~Lane();

  void post(std::function<void()> job);
  // Returns once every job posted before the call has run.
  void drain();

 private:
  Lane() = default;
  void loop();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool closing_ = false;
  Task thread_;
  std::optional<std::stop_callback<std::function<void()>>> relay_;
};

}  // namespace plumtessel::platform
