#pragma once
// One program-wide set of named errors. Failures are values: every operation
// returns Result<T>, and a caller passes on what it does not handle unchanged.

#include <cstdint>
#include <expected>
#include <string_view>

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

template <class T>
using Result = std::expected<T, Error>;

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
