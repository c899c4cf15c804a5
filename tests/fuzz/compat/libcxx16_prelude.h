#pragma once
// Forced in front of every source of the libFuzzer build (clang with libc++).
// libc++ 16 lacks C++20's stop tokens: <stop_token>, std::jthread and the
// stop-token waits of std::condition_variable_any, which the task runtime
// and the POSIX I/O runtime use. This supplies them, for that build only, with
// the standard's semantics as far as this code base relies on them. With a
// libc++ that has them (17 and later) or any other library it does nothing.

#include <version>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000 && !defined(PT_COMPAT_STOP_TOKEN)
#define PT_COMPAT_STOP_TOKEN 1

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace std {

struct nostopstate_t {
  explicit nostopstate_t() = default;
};
inline constexpr nostopstate_t nostopstate{};

namespace pt_compat {

class stop_callback_base {
 public:
  virtual void run() noexcept = 0;

 protected:
  ~stop_callback_base() = default;
};

// The shared state of one stop source and every token and callback made from
// it. A callback that is running on another thread is waited for before the
// callback object goes away.
struct stop_state {
  std::mutex lock;
  std::condition_variable done;
  bool stopped = false;
  std::vector<stop_callback_base*> callbacks;
  stop_callback_base* running = nullptr;
  std::thread::id stopper;

  bool request() noexcept {
    std::unique_lock guard(lock);
    if (stopped) return false;
    stopped = true;
    stopper = std::this_thread::get_id();
    while (!callbacks.empty()) {
      stop_callback_base* cb = callbacks.back();
      callbacks.pop_back();
      running = cb;
      guard.unlock();
      cb->run();
      guard.lock();
      running = nullptr;
      done.notify_all();
    }
    return true;
  }

  // False when the stop has already been requested: the caller runs the
  // callback itself.
  bool add(stop_callback_base* cb) {
    std::lock_guard guard(lock);
    if (stopped) return false;
    callbacks.push_back(cb);
    return true;
  }

  void remove(stop_callback_base* cb) noexcept {
    std::unique_lock guard(lock);
    auto it = std::find(callbacks.begin(), callbacks.end(), cb);
    if (it != callbacks.end()) {
      callbacks.erase(it);
      return;
    }
    if (stopper != std::this_thread::get_id()) done.wait(guard, [&] { return running != cb; });
  }
};

}  // namespace pt_compat

class stop_token {
 public:
  stop_token() noexcept = default;
  bool stop_requested() const noexcept {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    return state_->stopped;
  }
  bool stop_possible() const noexcept { return state_ != nullptr; }
  void swap(stop_token& other) noexcept { state_.swap(other.state_); }
  friend bool operator==(const stop_token& a, const stop_token& b) noexcept { return a.state_ == b.state_; }
  friend void swap(stop_token& a, stop_token& b) noexcept { a.swap(b); }

 private:
  friend class stop_source;
  template <class Callback>
  friend class stop_callback;
  explicit stop_token(std::shared_ptr<pt_compat::stop_state> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<pt_compat::stop_state> state_;
};

class stop_source {
 public:
  stop_source() : state_(std::make_shared<pt_compat::stop_state>()) {}
  explicit stop_source(nostopstate_t) noexcept {}
  stop_token get_token() const noexcept { return stop_token(state_); }
  bool request_stop() noexcept { return state_ && state_->request(); }
  bool stop_requested() const noexcept { return stop_token(state_).stop_requested(); }
  bool stop_possible() const noexcept { return state_ != nullptr; }
  void swap(stop_source& other) noexcept { state_.swap(other.state_); }
  friend bool operator==(const stop_source& a, const stop_source& b) noexcept { return a.state_ == b.state_; }
  friend void swap(stop_source& a, stop_source& b) noexcept { a.swap(b); }

 private:
  std::shared_ptr<pt_compat::stop_state> state_;
};

template <class Callback>
class stop_callback final : private pt_compat::stop_callback_base {
 public:
  using callback_type = Callback;

  template <class C>
  explicit stop_callback(const stop_token& token, C&& cb) : callback_(std::forward<C>(cb)), state_(token.state_) {
    attach();
  }
  template <class C>
  explicit stop_callback(stop_token&& token, C&& cb) : callback_(std::forward<C>(cb)), state_(std::move(token.state_)) {
    attach();
  }
  ~stop_callback() {
    if (state_) state_->remove(this);
  }
  stop_callback(const stop_callback&) = delete;
  stop_callback& operator=(const stop_callback&) = delete;

 private:
  void attach() {
    if (state_ && !state_->add(this)) {
      state_.reset();
      std::invoke(std::move(callback_));
    }
  }
  void run() noexcept override { std::invoke(std::move(callback_)); }

  Callback callback_;
  std::shared_ptr<pt_compat::stop_state> state_;
};

template <class Callback>
stop_callback(stop_token, Callback) -> stop_callback<Callback>;

class jthread {
 public:
  using id = std::thread::id;
  using native_handle_type = std::thread::native_handle_type;

  jthread() noexcept : source_(nostopstate) {}
  template <class F, class... Args, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, jthread>>>
  explicit jthread(F&& f, Args&&... args) : source_() {
    if constexpr (std::is_invocable_v<std::decay_t<F>, stop_token, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(f), source_.get_token(), std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(f), std::forward<Args>(args)...);
    }
  }
  jthread(jthread&&) noexcept = default;
  jthread& operator=(jthread&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      thread_ = std::move(other.thread_);
      source_ = std::move(other.source_);
    }
    return *this;
  }
  jthread(const jthread&) = delete;
  jthread& operator=(const jthread&) = delete;
  ~jthread() { stop_and_join(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  id get_id() const noexcept { return thread_.get_id(); }
  stop_source get_stop_source() noexcept { return source_; }
  stop_token get_stop_token() const noexcept { return source_.get_token(); }
  bool request_stop() noexcept { return source_.request_stop(); }

 private:
  void stop_and_join() noexcept {
    if (thread_.joinable()) {
      source_.request_stop();
      thread_.join();
    }
  }

  std::thread thread_;
  stop_source source_;
};

namespace pt_compat {

// std::condition_variable_any with the stop-token waits of C++20.
class condition_variable_any : public std::condition_variable_any {
 public:
  using std::condition_variable_any::wait;
  using std::condition_variable_any::wait_for;
  using std::condition_variable_any::wait_until;

  template <class Lock, class Predicate>
  bool wait(Lock& lock, stop_token stop, Predicate pred) {
    if (stop.stop_requested()) return pred();
    stop_callback wake(stop, notifier(lock));
    while (!pred()) {
      if (stop.stop_requested()) return false;
      this->std::condition_variable_any::wait(lock);
    }
    return true;
  }

  template <class Lock, class Clock, class Duration, class Predicate>
  bool wait_until(Lock& lock, stop_token stop, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate pred) {
    if (stop.stop_requested()) return pred();
    stop_callback wake(stop, notifier(lock));
    while (!pred()) {
      if (stop.stop_requested()) return false;
      if (this->std::condition_variable_any::wait_until(lock, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }

  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, stop_token stop, const std::chrono::duration<Rep, Period>& rel, Predicate pred) {
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    const auto deadline = rel >= room ? std::chrono::steady_clock::time_point::max()
                                      : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(rel);
    return wait_until(lock, std::move(stop), deadline, std::move(pred));
  }

 private:
  // Notifies under the waiter's own lock, so the wake-up cannot fall between
  // the waiter's test and its wait. Run on the waiter's thread, the callback
  // is being registered after the stop came (the waiter holds the lock and
  // tests the stop before it waits).
  template <class Lock>
  auto notifier(Lock& lock) {
    return [this, mutex = lock.mutex(), waiter = std::this_thread::get_id()] {
      if (std::this_thread::get_id() == waiter) return;
      std::lock_guard guard(*mutex);
      this->notify_all();
    };
  }
};

}  // namespace pt_compat
}  // namespace std

// Every later use of the name in the sources means the class above; the
// library's own header has already been read, so its definition is untouched.
#define condition_variable_any pt_compat::condition_variable_any

#endif
