/*
 * Keeps answer bodies in a map and tells stale ones by comparing version numbers, with no call
 * needed on a write. A caller takes Version, reads the store and hands that number to Put; Find
 * returns the body while version_ still gives the same number. version_ is called before mu_ is
 * taken, which guards only the map.
 */
#include "internal/server/projectapi/project_list_cache.h"

#include <utility>

namespace talveron::server::projectapi {

ProjectListCache::ProjectListCache(std::function<uint64_t()> version, size_t capacity)
    : version_(std::move(version)), capacity_(capacity) {}

std::string ProjectListCache::Key(std::string_view user_id, bool include_archived) {
  std::string key;
  key.reserve(user_id.size() + 1);
  key.push_back(include_archived ? 'a' : 'o');
  key.append(user_id);
  return key;
}

std::shared_ptr<const std::string> ProjectListCache::Find(std::string_view user_id, bool include_archived) const {
  const uint64_t now = version_();
  const std::string key = Key(user_id, include_archived);
  core::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.version != now) return nullptr;
  return it->second.body;
}

void ProjectListCache::Put(std::string_view user_id, bool include_archived, uint64_t version, std::string body) {
  // Read after the store answered: a write since then leaves the body out.
  if (version_() != version) return;
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::string key = Key(user_id, include_archived);
  core::MutexLock lock(mu_);
  // Only a new key needs room. Entries of other versions go first; if current ones still fill the
  // cache, the body is not kept.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    std::erase_if(entries_, [version](const auto& kv) { return kv.second.version != version; });
    if (entries_.size() >= capacity_) return;
  }
  entries_.insert_or_assign(std::move(key), Entry{version, std::move(shared)});
}

}  // namespace talveron::server::projectapi
