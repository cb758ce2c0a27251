// The access tokens known to be valid, kept in memory so that checking a
// token costs no store call: the SHA-256 digest of each token (the token
// itself is not kept) with its user and expiry.
//
// The store stays the authority. An entry is added only after the store
// answered for the token, and only if no token was dropped from the cache
// meanwhile (a logout racing with a check cannot bring its token back);
// dropping happens after the store's deletion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"

namespace talveron::server::auth {

class TokenCache {
 public:
  struct Entry {
    std::string user_id;
    core::Time expires_at;
  };

  explicit TokenCache(size_t capacity = 65536) : capacity_(capacity) {}

  // Taken before reading the store for a token; Put adds the entry only if
  // nothing was dropped since.
  uint64_t Generation() const EXCLUDES(mu_);
  std::optional<Entry> Find(std::string_view token) const EXCLUDES(mu_);
  // When the cache is full, entries expired by now are swept first; if it
  // is still full the token is not kept (it is then checked in the store).
  void Put(std::string_view token, Entry entry, uint64_t generation, core::Time now) EXCLUDES(mu_);
  void Drop(std::string_view token) EXCLUDES(mu_);

 private:
  static std::string Digest(std::string_view token);

  const size_t capacity_;
  mutable core::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::server::auth
