/*
 * Keeps tools in a map behind a reader-writer lock and answers listing queries from their
 * definitions. Each listing copies the tool pointers under the lock, then asks the tools for
 * definitions and sorts them unlocked. The two filters start from that sorted list and only erase,
 * so order is kept.
 */
#include "internal/tool/registry.h"

#include <algorithm>
#include <utility>

#include "internal/tool/names.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::tool {
namespace {

std::vector<Definition> SortedDefinitions(const std::vector<std::shared_ptr<Tool>>& tools) {
  std::vector<Definition> defs;
  defs.reserve(tools.size());
  for (const auto& tool : tools) defs.push_back(tool->Def());
  // Sorts by the name Def returns now, which need not be the key the tool was stored under.
  std::stable_sort(defs.begin(), defs.end(), [](const Definition& a, const Definition& b) { return a.name < b.name; });
  return defs;
}

}  // namespace

core::Status Registry::Register(std::shared_ptr<Tool> tool) {
  if (!tool) return core::Fail("不能登记空的工具");
  // This one copy is both checked and used for the key, and Def runs before the lock is taken.
  Definition def = tool->Def();
  if (def.name.empty() || def.namespace_name.empty() || def.description.empty()) {
    return core::Fail("工具契约不完整（name/namespace/description 必填）: " + FormatDefinition(def));
  }
  core::MutexLock lock(mu_);
  // Checked before the moves below, while def.name can still be quoted in the message.
  if (tools_.contains(def.name)) return core::Fail("工具 " + core::Quote(def.name) + " 重复注册");
  tools_.emplace(std::move(def.name), std::move(tool));
  return core::Ok();
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  core::ReaderLock lock(mu_);
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Tool>> Registry::Snapshot() const {
  core::ReaderLock lock(mu_);
  std::vector<std::shared_ptr<Tool>> tools;
  tools.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) tools.push_back(tool);
  return tools;
}

std::vector<Definition> Registry::List() const { return SortedDefinitions(Snapshot()); }

std::vector<Definition> Registry::ByNamespace(std::string_view namespace_name) const {
  std::vector<Definition> defs = List();
  std::erase_if(defs, [&](const Definition& d) { return d.namespace_name != namespace_name; });
  return defs;
}

std::vector<Definition> Registry::MatchNamespaces(const std::vector<std::string>& patterns) const {
  std::vector<Definition> defs = List();
  std::erase_if(defs, [&](const Definition& d) { return !NamespaceMatch(d.name, patterns); });
  return defs;
}

}  // namespace talveron::tool
