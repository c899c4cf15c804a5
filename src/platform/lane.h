#pragma once
// A lane: one helper thread that runs the jobs posted to it one after
// another, in the order they were posted. It carries the stop token of the
// task that started it, so the I/O operations of its jobs fail with
// `Canceled` exactly when the starting task's would, and it can be stopped
// on its own: an operation that fails stops its lanes, so that none of them
// goes on reading or writing for an operation that has already ended.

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
  // `ConcurrencyUnavailable` when no thread can be started. A build made
  // for fuzzing (PT_LANES_INLINE) starts none, so that its callers run the
  // work on their own thread, as they do when threads run out.
  static Result<std::unique_ptr<Lane>> start();

  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  // Runs what is still queued, then ends the thread. A stop of the starting
  // task still reaches the jobs while they run here.
  ~Lane();

  void post(std::function<void()> job);
  // Returns once every job posted before the call has run.
  void drain();
  // From now on every I/O operation of the lane's jobs, the one running now
  // included, fails with `Canceled`; the queued jobs still run (to let go of
  // what they hold), quickly.
  void stop() noexcept { stop_.request_stop(); }

 private:
  Lane() = default;
  void loop();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool closing_ = false;
  // The lane thread's own stop state, which `stop()` and the relay request
  // (safe from any thread, also while the thread is being joined).
  std::stop_source stop_;
  Task thread_;
  std::optional<std::stop_callback<std::function<void()>>> relay_;
};

}  // namespace plumtessel::platform
