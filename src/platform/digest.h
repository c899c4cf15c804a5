#pragma once
// Incremental digests: SHA-256 (archive and file hashes) and XXH64 (patch
// block checksums). Both take raw bytes over any number of updates.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/hex.h"

namespace plumtessel::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes) noexcept;
  // The digest of everything given so far; the object then starts afresh.
  Sha256Digest finish() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Xxh64 {
 public:
  explicit Xxh64(std::uint64_t seed = 0);
  ~Xxh64();
  Xxh64(Xxh64&&) noexcept;
  Xxh64& operator=(Xxh64&&) noexcept;
  Xxh64(const Xxh64&) = delete;
  Xxh64& operator=(const Xxh64&) = delete;

  void update(std::string_view bytes) noexcept;
  // The digest of everything given so far; more updates may follow.
  std::uint64_t digest() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes) noexcept;
std::uint64_t xxh64(std::string_view bytes, std::uint64_t seed = 0) noexcept;

// The 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

}  // namespace plumtessel::platform
