#pragma once
// One program-wide set of named errors. Failures are values: every operation
// returns Result<T>, and a caller passes on what it does not handle unchanged.

#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

namespace plumtessel {

enum class Error : std::uint16_t {
#define X(name) name,
#include "platform/error_names.def"
#undef X
};

// The name exactly as it leaves the process ("error: <Name>").
std::string_view errorName(Error e) noexcept;

// Maps an errno value to the name the system reports for it.
Error errorFromErrno(int err) noexcept;

// A std::expected that may not be dropped: a call whose Result is ignored
// (a forgotten PT_TRY) does not compile. Everything else is std::expected's.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  constexpr Result() noexcept(std::is_nothrow_default_constructible_v<Base>) : Base() {}
  // What std::expected's own operations (and_then, transform, ...) return.
  constexpr Result(Base base) : Base(std::move(base)) {}

  // Two results compare as their std::expected parts do. Declared on the
  // derived type so that overload resolution never takes a Result for the
  // value side of std::expected's mixed comparisons.
  friend constexpr bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

inline std::unexpected<Error> fail(Error e) noexcept { return std::unexpected<Error>(e); }

// Looks a name up again (tests and harnesses read names back from stderr).
bool errorFromName(std::string_view name, Error& out) noexcept;

}  // namespace plumtessel

// Evaluates a Result-returning expression; on failure returns its error from
// the enclosing function, otherwise yields the value. GCC/Clang statement
// expression: our code throws nothing, so this is the one early-return idiom.
// Each expansion names its result uniquely, so nested uses do not shadow.
#define PT_TRY(...) PT_TRY_NAMED(PT_TRY_CAT(pt_try_result_, __COUNTER__), __VA_ARGS__)
#define PT_TRY_CAT(a, b) PT_TRY_CAT_(a, b)
#define PT_TRY_CAT_(a, b) a##b
#define PT_TRY_NAMED(name, ...)                                    \
  ({                                                               \
    auto&& name = (__VA_ARGS__);                                   \
    if (!name) [[unlikely]]                                        \
      return ::std::unexpected<::plumtessel::Error>(name.error()); \
    ::std::move(name).value();                                     \
  })
