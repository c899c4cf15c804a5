/*
 * Each task thread stores its stop token in a thread-local before running the body, so code deep
 * in a call chain can ask about cancellation without being handed a token. Shields are counted per
 * thread, so nested ones lift only when the last is destroyed.
 */
#include "platform/task.h"

#include <new>
#include <system_error>

namespace plumtessel::platform {
namespace {

thread_local std::stop_token t_stop;
thread_local int t_shields = 0;

}  // namespace

std::stop_token currentStopToken() noexcept { return t_stop; }

Result<void> checkCanceled() noexcept {
  if (t_shields == 0 && t_stop.stop_requested()) return fail(Error::Canceled);
  return {};
}

CancelShield::CancelShield() noexcept { ++t_shields; }
CancelShield::~CancelShield() { --t_shields; }

Result<Task> Task::start(std::function<void()> body) {
  Task task;
  try {
    task.thread_ = std::jthread([body = std::move(body)](std::stop_token stop) mutable {
      t_stop = std::move(stop);
      body();
    });
  } catch (const std::system_error&) {
    return fail(Error::ConcurrencyUnavailable);
  } catch (const std::bad_alloc&) {
    return fail(Error::ConcurrencyUnavailable);
  }
  return task;
}

}  // namespace plumtessel::platform
