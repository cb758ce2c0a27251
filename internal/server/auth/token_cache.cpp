/*
 * Maps token digests to user and expiry behind one mutex, with a counter that shows whether a drop
 * happened between two moments. Tokens are hashed before the lock is taken, so threads wait only
 * for the map work. Find does not judge expiry; callers compare it with their clock.
 */
#include "internal/server/auth/token_cache.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::server::auth {

std::string TokenCache::Digest(std::string_view token) {
  // Fetched once: the one-shot SHA256() looks the algorithm up on every
  // call, which costs more than hashing a token.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int size = 0;
  if (kSha256 == nullptr || EVP_Digest(token.data(), token.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
                                       kSha256, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  }
  return out;
}

uint64_t TokenCache::Generation() const {
  core::MutexLock lock(mu_);
  return generation_;
}

std::optional<TokenCache::Entry> TokenCache::Find(std::string_view token) const {
  const std::string key = Digest(token);
  core::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void TokenCache::Put(std::string_view token, Entry entry, uint64_t generation, core::Time now) {
  std::string key = Digest(token);
  core::MutexLock lock(mu_);
  // A caller that read generation 5 is turned away once a Drop has made it 6, even a Drop of
  // another token. That costs only a later store read.
  if (generation != generation_) return;
  // Replacing a key already present does not grow the map, so it needs no free room.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    std::erase_if(entries_, [&now](const auto& kv) { return now.After(kv.second.expires_at); });
    if (entries_.size() >= capacity_) return;
  }
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

void TokenCache::Drop(std::string_view token) {
  const std::string key = Digest(token);
  core::MutexLock lock(mu_);
  entries_.erase(key);
  // Raised even when nothing was erased: a check of this token may have read the store already and
  // not yet called Put.
  ++generation_;
}

}  // namespace talveron::server::auth
