// The tools of the server by name. Filled at start-up, read by many threads
// at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/definition.h"
#include "internal/tool/tool.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::tool {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds tool under the name of its definition (read once). Fails with
  // "工具契约不完整（name/namespace/description 必填）: <definition>" when the
  // name, namespace or description is empty, and with "工具 "<name>" 重复注册"
  // when the name is taken (the first tool stays). Nothing else is checked.
  core::Status Register(std::shared_ptr<Tool> tool) EXCLUDES(mu_);

  // The tool of that name, or nullptr.
  std::shared_ptr<Tool> Get(std::string_view name) const EXCLUDES(mu_);

  // The definitions of all tools, sorted by name in byte order.
  std::vector<Definition> List() const EXCLUDES(mu_);
  // The definitions whose namespace equals namespace_name, sorted by name.
  std::vector<Definition> ByNamespace(std::string_view namespace_name) const EXCLUDES(mu_);
  // The definitions, in List order, whose name matches by NamespaceMatch.
  std::vector<Definition> MatchNamespaces(const std::vector<std::string>& patterns) const EXCLUDES(mu_);

 private:
  // The tools in name order, copied under the lock so that Def is called
  // outside it.
  std::vector<std::shared_ptr<Tool>> Snapshot() const EXCLUDES(mu_);

  mutable core::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_ GUARDED_BY(mu_);
};

}  // namespace talveron::tool
