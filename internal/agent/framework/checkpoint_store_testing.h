// A checkpoint store in memory, for tests.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/agent/framework/checkpoint_store.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::framework {

class MemoryCheckpointStore final : public CheckpointStore {
 public:
  core::Result<std::optional<std::string>> Get(const core::Context& ctx, const std::string& id) override EXCLUDES(mu_);
  core::Status Set(const core::Context& ctx, const std::string& id, std::string_view bytes) override EXCLUDES(mu_);

  // The bytes kept under id, without going through Get.
  std::optional<std::string> Bytes(const std::string& id) const EXCLUDES(mu_);
  void Put(const std::string& id, std::string bytes) EXCLUDES(mu_);
  int SetCount() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::string> bytes_ GUARDED_BY(mu_);
  int sets_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::agent::framework
