/*
 * Computes SHA-256 through OpenSSL's EVP interface and XXH64 through xxHash, either in one call or
 * over a series of updates. Each streaming object owns one heap-allocated library context, which
 * its constructor leaves ready for input. A moved-from object holds no context, so it may only be
 * destroyed or assigned to.
 */
#include "platform/digest.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <cstdlib>
#include <new>

namespace plumtessel::platform {

// An EVP context can only fail to be set up when memory runs out; that is
// reported the way the rest of the program sees an exhausted heap.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  State() {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is released here;
      // freeing null is harmless.
      EVP_MD_CTX_free(ctx);
      throw std::bad_alloc();
    }
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) noexcept {
  // SHA-256 updates on an initialised context do not fail.
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  // A finalised context takes no more updates until it is initialised again, so this prepares it
  // for the next message.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return out;
}

struct Xxh64::State {
  XXH64_state_t* st = nullptr;
  explicit State(std::uint64_t seed) {
    st = XXH64_createState();
    if (st == nullptr) throw std::bad_alloc();
    XXH64_reset(st, seed);
  }
  ~State() { XXH64_freeState(st); }
};

Xxh64::Xxh64(std::uint64_t seed) : state_(std::make_unique<State>(seed)) {}
Xxh64::~Xxh64() = default;
Xxh64::Xxh64(Xxh64&&) noexcept = default;
Xxh64& Xxh64::operator=(Xxh64&&) noexcept = default;

void Xxh64::update(std::string_view bytes) noexcept {
  // An empty view may carry a null pointer, so it is not handed to the library.
  if (!bytes.empty()) XXH64_update(state_->st, bytes.data(), bytes.size());
}

// XXH64_digest leaves the state unchanged, so this can be const.
std::uint64_t Xxh64::digest() const noexcept { return XXH64_digest(state_->st); }

Sha256Digest sha256(std::string_view bytes) noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::uint64_t xxh64(std::string_view bytes, std::uint64_t seed) noexcept {
  return XXH64(bytes.data(), bytes.size(), seed);
}

std::string sha256Hex(std::string_view bytes) { return hexLower(sha256(bytes)); }

}  // namespace plumtessel::platform
