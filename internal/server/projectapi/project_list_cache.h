// The answers of the project list kept in memory: the body of GET
// /projects for a user and an include_archived flag, as the store last
// gave it. Every write to the projects table, by any part of the server,
// raises the store's version of the table (its ProjectsVersion), and an
// answer is served only while that version is the one it was read at; a
// list read while a write came in between is not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::server::projectapi {

class ProjectListCache {
 public:
  // version reads the current version of the projects table without
  // waiting; at most capacity answers are kept.
  explicit ProjectListCache(std::function<uint64_t()> version, size_t capacity = 4096);

  // The version to pass to Put: taken before the store is read.
  uint64_t Version() const { return version_(); }
  // The answer body for the user, when it is still current.
  std::shared_ptr<const std::string> Find(std::string_view user_id, bool include_archived) const EXCLUDES(mu_);
  // Keeps the body read at version, unless the table changed since.
  void Put(std::string_view user_id, bool include_archived, uint64_t version, std::string body) EXCLUDES(mu_);

 private:
  struct Entry {
    uint64_t version = 0;
    std::shared_ptr<const std::string> body;
  };
  static std::string Key(std::string_view user_id, bool include_archived);

  const std::function<uint64_t()> version_;
  const size_t capacity_;
  mutable core::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace talveron::server::projectapi
