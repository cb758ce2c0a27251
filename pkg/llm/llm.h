// Model endpoints: the registry built from the llm section of the
// configuration, the lookup of each endpoint's API key, and cost estimates.
//
// Keys come from TALVERON_LLM_API_KEY_* environment variables first and from
// the managed keys of the store second; each endpoint's answer is cached
// until the table is rebuilt, the key store changes or the cache is
// invalidated.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/llm/price.h"

namespace talveron::llm {

// One model endpoint as the registry hands it out (a copy).
// Field names as the configuration's endpoint records give them (BaseURL, ...).
// NOLINTBEGIN(readability-identifier-naming)
struct Provider {
  std::string Name;       // the endpoint name, its key in llm.providers
  std::string Service;    // whose key the endpoint uses: configured, else Name
  std::string Component;  // model driver: "mock", "openai" or "claude"
  std::string BaseURL;    // possibly empty: the driver's own default host
  std::string Model;
  std::vector<std::string> Capabilities;
  core::Json Options = core::Json::object();  // driver options, as configured
  llm::Price Price;
  friend bool operator==(const Provider&, const Provider&) = default;
};
// NOLINTEND(readability-identifier-naming)

// Where an endpoint's key came from.
enum class KeySource { kNone, kEnv, kStore };

// "none", "env" or "store".
std::string_view String(KeySource source);

// Read access to the managed keys. An error and an empty key both mean "no
// key under that name". The registry asks it without holding its own lock,
// so it may be slow or call back into the registry.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // name is a service name or an endpoint name.
  virtual core::Result<std::string> GetKey(const std::string& name) = 0;
};

// A KeyStore over a function (for example the store's GetKey).
std::shared_ptr<KeyStore> KeyStoreFunc(std::function<core::Result<std::string>(const std::string&)> fn);

// "TALVERON_LLM_API_KEY_" + name in upper case with every "-" turned into
// "_": the variable holding the key of a service or endpoint.
std::string APIKeyEnv(std::string_view name);

// The table of model endpoints. All operations are safe for concurrent use.
class Registry {
 public:
  // Builds a registry from llm.default and llm.providers, with an empty key
  // cache and no key store. Errors:
  //   "llm.providers 为空：至少需要一个模型端点"
  //   "llm.default "<name>" 不在 providers 清单中"
  //   "llm.providers.<name>.component 不能为空", "llm.providers.<name>.model 不能为空"
  static core::Result<std::shared_ptr<Registry>> Load(const config::LLMConfig& cfg);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Rebuilds the table with the checks of Load. On success the table and the
  // default are replaced and the key cache emptied; on failure nothing
  // changes.
  core::Status Reload(const config::LLMConfig& cfg) EXCLUDES(mu_);
  // Installs the key store (nullptr removes it) and empties the key cache.
  void SetKeyStore(std::shared_ptr<KeyStore> store) EXCLUDES(mu_);
  void InvalidateKeyCache() EXCLUDES(mu_);

  // Error: "模型端点 "<name>" 不存在于 llm.providers".
  core::Result<Provider> Get(std::string_view name) const EXCLUDES(mu_);
  Provider Default() const EXCLUDES(mu_);
  // All endpoint names, sorted by bytes.
  std::vector<std::string> Names() const EXCLUDES(mu_);
  // The distinct service names of all endpoints, sorted by bytes.
  std::vector<std::string> ServiceNames() const EXCLUDES(mu_);
  bool HasService(std::string_view service) const EXCLUDES(mu_);

  // The endpoint's key ("" when none) and where it came from. An unknown
  // endpoint answers "" and KeySource::kNone (not cached). Lookup order: the
  // service's variable, the endpoint's own variable, the variables of the
  // other endpoints that talk to the same base URL (in name order), then the
  // key store under the service name and under the endpoint name. A cached
  // answer is read under the shared lock; otherwise the variables and the
  // key store are read with no lock held, and the answer is cached unless
  // the table, the key store or the cache changed meanwhile (that caller
  // still gets it).
  std::string APIKey(std::string_view name) EXCLUDES(mu_);
  KeySource APIKeySource(std::string_view name) EXCLUDES(mu_);

 private:
  struct CachedKey {
    std::string key;
    KeySource source = KeySource::kNone;
  };
  using Table = std::map<std::string, Provider, std::less<>>;

  Registry(Table providers, std::string default_name)
      : providers_(std::move(providers)), default_name_(std::move(default_name)) {}

  static core::Result<std::pair<Table, std::string>> Build(const config::LLMConfig& cfg);
  CachedKey Lookup(std::string_view name) EXCLUDES(mu_);

  mutable core::SharedMutex mu_;
  Table providers_ GUARDED_BY(mu_);
  std::string default_name_ GUARDED_BY(mu_);
  std::shared_ptr<KeyStore> key_store_ GUARDED_BY(mu_);
  std::map<std::string, CachedKey, std::less<>> key_cache_ GUARDED_BY(mu_);
  // Raised by every change that empties key_cache_ (Reload, SetKeyStore,
  // InvalidateKeyCache), so a lookup that ran unlocked across one of them
  // does not cache a stale answer.
  uint64_t key_generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace talveron::llm
