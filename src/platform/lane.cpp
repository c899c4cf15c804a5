#include "platform/lane.h"

#include <utility>

namespace plumtessel::platform {

Result<std::unique_ptr<Lane>> Lane::start() {
#ifdef PT_LANES_INLINE
  return fail(Error::ConcurrencyUnavailable);
#else
  std::unique_ptr<Lane> lane(new Lane());
  Lane* self = lane.get();
  lane->thread_ = PT_TRY(Task::start([self] { self->loop(); }));
  lane->stop_ = lane->thread_.stopSource();
  // A stop of the starting task reaches the lane's own token; the relay
  // runs at once when the stop was requested already. It holds a copy of
  // the stop state, never the thread, so it may run while the lane is
  // being joined.
  std::stop_token caller = currentStopToken();
  if (caller.stop_possible())
    lane->relay_.emplace(std::move(caller),
                         std::function<void()>([stop = lane->stop_]() mutable { stop.request_stop(); }));
  return lane;
#endif
}

Lane::~Lane() {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  changed_.notify_all();
  // The relay stays while the thread ends: a stop of the starting task that
  // comes while the last jobs run (a read that waits on a peer) ends them.
  thread_.join();
  relay_.reset();
}

void Lane::post(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void Lane::drain() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return jobs_.empty() && !busy_; });
}

void Lane::loop() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return !jobs_.empty() || closing_; });
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    guard.unlock();
    job();
    guard.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace plumtessel::platform
