/*
 * Keeps the table of configured model endpoints and finds the API key for each. Load and Reload
 * both pass the configuration through Build, so a table is checked before it is put in place.
 * Lookup copies what it needs under a shared lock, asks the environment and the key store with no
 * lock held, and then caches the answer under the exclusive lock. Whatever changes the table or
 * the store also clears the cache and raises key_generation_, which stops a lookup already under
 * way from caching an outdated key.
 */
#include "pkg/llm/llm.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "pkg/core/env.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::llm {

using core::Error;
using core::Fail;

std::string_view String(KeySource source) {
  switch (source) {
    case KeySource::kEnv:
      return "env";
    case KeySource::kStore:
      return "store";
    // Leaving the switch here lets a value outside the enum end as "none" too, and without a
    // default label compilers can warn about an enumerator not handled.
    case KeySource::kNone:
      break;
  }
  return "none";
}

namespace {

// Adapts a plain function to KeyStore. An empty function gives a failure, where calling it would
// throw. Lookup holds no lock around GetKey, so fn_ may run on several threads at once.
class FuncKeyStore final : public KeyStore {
 public:
  explicit FuncKeyStore(std::function<core::Result<std::string>(const std::string&)> fn) : fn_(std::move(fn)) {}
  core::Result<std::string> GetKey(const std::string& name) override {
    if (!fn_) return Fail("no key store");
    return fn_(name);
  }

 private:
  std::function<core::Result<std::string>(const std::string&)> fn_;
};

// Whether a key set for one endpoint may be sent to the other: the same
// non-empty base URL, or both empty with the same driver (an empty base URL
// is the driver's own default host, which differs between drivers).
bool SameHost(const Provider& a, const Provider& b) {
  if (a.BaseURL != b.BaseURL) return false;
  if (!a.BaseURL.empty()) return true;
  return a.Component == b.Component;
}

}  // namespace

std::shared_ptr<KeyStore> KeyStoreFunc(std::function<core::Result<std::string>(const std::string&)> fn) {
  return std::make_shared<FuncKeyStore>(std::move(fn));
}

// "my-model" gives "TALVERON_LLM_API_KEY_MY_MODEL". Characters other than "-" and a to z stay as
// they are, so "a-b" and "a_b" read the same variable.
std::string APIKeyEnv(std::string_view name) {
  std::string out = "TALVERON_LLM_API_KEY_";
  out.reserve(out.size() + name.size());
  for (char c : name) {
    if (c == '-') {
      out += '_';
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += c;
    }
  }
  return out;
}

// Prices are per 1000 tokens: 1500 prompt tokens at 2 and 500 completion tokens at 4 cost 3 + 2 =
// 5.
double EstimateCost(int64_t prompt_tokens, int64_t completion_tokens, const Price& price) {
  double prompt = static_cast<double>(prompt_tokens) * price.Prompt / 1000;
  double completion = static_cast<double>(completion_tokens) * price.Completion / 1000;
  return prompt + completion;
}

// Fills a local table and stops at the first error, so a rejected configuration changes nothing in
// a running registry.
core::Result<std::pair<Registry::Table, std::string>> Registry::Build(const config::LLMConfig& cfg) {
  if (cfg.Providers.empty()) return Fail("llm.providers 为空：至少需要一个模型端点");
  // Default() relies on this check to find its entry.
  if (!cfg.Providers.contains(cfg.Default)) {
    return Fail(fmt::format("llm.default {} 不在 providers 清单中", core::Quote(cfg.Default)));
  }
  Table table;
  for (const auto& [name, pc] : cfg.Providers) {
    if (pc.Component.empty()) return Fail(fmt::format("llm.providers.{}.component 不能为空", name));
    if (pc.Model.empty()) return Fail(fmt::format("llm.providers.{}.model 不能为空", name));
    Provider p;
    p.Name = name;
    // An endpoint without a service forms one under its own name; endpoints that name the same
    // service share its key.
    p.Service = pc.Service.empty() ? name : pc.Service;
    p.Component = pc.Component;
    p.BaseURL = pc.BaseURL;
    p.Model = pc.Model;
    p.Capabilities = pc.Capabilities;
    // Anything but an object is replaced by an empty one, so readers of Options can count on an
    // object.
    p.Options = pc.Options.is_object() ? pc.Options : core::Json::object();
    p.Price = {pc.Price.Prompt, pc.Price.Completion};
    table.emplace(name, std::move(p));
  }
  return std::pair<Table, std::string>(std::move(table), cfg.Default);
}

core::Result<std::shared_ptr<Registry>> Registry::Load(const config::LLMConfig& cfg) {
  auto built = Build(cfg);
  if (!built) return Fail(built.error());
  return std::shared_ptr<Registry>(new Registry(std::move(built->first), std::move(built->second)));
}

// Build runs before the lock is taken, and a failure keeps the old table, default and cached keys.
// Table and default change under one lock, so no reader sees one without the other.
core::Status Registry::Reload(const config::LLMConfig& cfg) {
  auto built = Build(cfg);
  if (!built) return Fail(built.error());
  core::MutexLock lock(mu_);
  providers_ = std::move(built->first);
  default_name_ = std::move(built->second);
  key_cache_.clear();
  ++key_generation_;
  return core::Ok();
}

// Cached keys may come from the old store, so they are dropped. A null store is allowed: Lookup
// then asks the environment only.
void Registry::SetKeyStore(std::shared_ptr<KeyStore> store) {
  // Locals are destroyed in reverse order, so this must be declared before the lock; otherwise the
  // old store's destructor could run while mu_ is held.
  std::shared_ptr<KeyStore> old;  // released after the lock
  core::MutexLock lock(mu_);
  old = std::exchange(key_store_, std::move(store));
  key_cache_.clear();
  ++key_generation_;
}

// Needed after a key changes in the environment or the store, because Lookup keeps giving its
// cached answer, including a cached "no key".
void Registry::InvalidateKeyCache() {
  core::MutexLock lock(mu_);
  key_cache_.clear();
  ++key_generation_;
}

// Hands out a copy, which stays usable after a Reload replaces the table.
core::Result<Provider> Registry::Get(std::string_view name) const {
  core::ReaderLock lock(mu_);
  auto it = providers_.find(name);
  if (it == providers_.end()) {
    return Fail(fmt::format("模型端点 {} 不存在于 llm.providers", core::Quote(name)));
  }
  return it->second;
}

Provider Registry::Default() const {
  core::ReaderLock lock(mu_);
  auto it = providers_.find(default_name_);
  return it == providers_.end() ? Provider{} : it->second;
}

std::vector<std::string> Registry::Names() const {
  core::ReaderLock lock(mu_);
  std::vector<std::string> names;
  names.reserve(providers_.size());
  for (const auto& [name, p] : providers_) names.push_back(name);
  return names;
}

std::vector<std::string> Registry::ServiceNames() const {
  core::ReaderLock lock(mu_);
  // The set merges endpoints of one service and returns the names sorted.
  std::set<std::string> services;
  for (const auto& [name, p] : providers_) services.insert(p.Service);
  return {services.begin(), services.end()};
}

bool Registry::HasService(std::string_view service) const {
  core::ReaderLock lock(mu_);
  for (const auto& [name, p] : providers_) {
    if (p.Service == service) return true;
  }
  return false;
}

std::string Registry::APIKey(std::string_view name) { return Lookup(name).key; }

KeySource Registry::APIKeySource(std::string_view name) { return Lookup(name).source; }

// Tries the environment first: the service's variable, the endpoint's own, then those of its
// siblings. Only if all are empty is the store asked, for the service and then the endpoint. A
// result without a key is cached as well.
Registry::CachedKey Registry::Lookup(std::string_view name) {
  // What the lookup needs, copied under the shared lock; a cached answer
  // ends it there.
  std::string endpoint, service;
  std::vector<std::string> siblings;  // endpoints of the same host, in name order
  std::shared_ptr<KeyStore> store;
  uint64_t generation = 0;
  {
    core::ReaderLock lock(mu_);
    auto it = providers_.find(name);
    // An unknown name gives an empty key with no source and leaves no cache entry.
    if (it == providers_.end()) return {};
    if (auto cached = key_cache_.find(name); cached != key_cache_.end()) return cached->second;
    const Provider& p = it->second;
    endpoint = p.Name;
    service = p.Service;
    // If "a" and "b" share a base URL and only the variable of "b" is set, "a" gets that key.
    for (const auto& [other_name, other] : providers_) {
      if (other_name != p.Name && SameHost(p, other)) siblings.push_back(other_name);
    }
    store = key_store_;
    // Read under the same lock as the data above, so it marks exactly the state this lookup works
    // from.
    generation = key_generation_;
  }

  // The environment and the key store, with no lock held.
  std::string key = core::env::Get(APIKeyEnv(service));
  if (key.empty()) key = core::env::Get(APIKeyEnv(endpoint));
  for (size_t i = 0; key.empty() && i < siblings.size(); ++i) key = core::env::Get(APIKeyEnv(siblings[i]));
  CachedKey found;
  if (!key.empty()) {
    found = {std::move(key), KeySource::kEnv};
  } else if (store) {
    auto stored = store->GetKey(service);
    // A store failure counts like an empty key: it leads to the second name and is not passed on
    // to the caller.
    if ((!stored || stored->empty()) && service != endpoint) stored = store->GetKey(endpoint);
    if (stored && !stored->empty()) found = {std::move(*stored), KeySource::kStore};
  }

  core::MutexLock lock(mu_);
  // The table, the store or the keys changed in the meantime. The caller still gets this answer,
  // but caching it would put an outdated key into the freshly cleared cache.
  if (key_generation_ != generation) return found;
  // A lookup that ran at the same time may have cached its answer first:
  // every caller then gets that one.
  return key_cache_.try_emplace(endpoint, std::move(found)).first->second;
}

}  // namespace talveron::llm
