#include "platform/lane.h"

#include <utility>

namespace plumtessel::platform {

Result<std::unique_ptr<Lane>> Lane::start() {
  std::unique_ptr<Lane> lane(new Lane());
  Lane* self = lane.get();
  lane->thread_ = PT_TRY(Task::start([self] { self->loop(); }));
  // A stop of the starting task reaches the lane's own token; the relay
  // runs at once when the stop was requested already.
  std::stop_token caller = currentStopToken();
  if (caller.stop_possible())
    lane->relay_.emplace(std::move(caller), std::function<void()>([self] { self->thread_.cancel(); }));
  return lane;
}

Lane::~Lane() {
  // The relay goes first: its destruction waits for a stop that is being
  // relayed right now, so the thread is never cancelled while joined.
  relay_.reset();
  {
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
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
