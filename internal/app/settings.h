// The settings use cases: the server's effective configuration as a tree
// with its content hash, a partial change to it under an optimistic check
// (carried out by the configuration writer behind ConfigPatcher), the model
// API keys the server keeps for the model endpoint registry (managed keys),
// and the audit trail of every change.
//
// The service knows nothing of the configuration's schema: it passes a
// generic tree through ConfigPatcher. Secrets are not masked here; that is
// the routes' concern.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/store/users.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/log/log.h"

namespace talveron::llm {
class Registry;
}

namespace talveron::app {

using ManagedKey = store::SettingKey;

// A refused configuration change: answered with its own status, code and
// message. It travels as the payload of an error (RejectError) and is found
// again through any wrapping with AsPatchReject.
struct PatchReject {
  int status = 400;
  std::string code;
  std::string message;
};

// An error whose text is the refusal's message, carrying the refusal.
core::Error RejectError(int status, std::string code, std::string message);
// The same with cause's text as the message, keeping cause in the chain.
core::Error RejectError(int status, std::string code, const core::Error& cause);
// The refusal the error or any error it wraps carries; null for none.
const PatchReject* AsPatchReject(const core::Error& err);

// The running configuration as a generic tree (every section and key) and
// the tree's hash (64 lower-case hexadecimal characters).
struct ConfigSnapshot {
  core::Json tree;
  std::string hash;
};

// A carried-out change: the new tree and hash, and the dotted paths of the
// patch's leaves in byte order.
struct PatchOutcome {
  core::Json tree;
  std::string hash;
  std::vector<std::string> changed;
};

// The writer of the configuration as the settings use cases see it.
class ConfigPatcher {
 public:
  virtual ~ConfigPatcher() = default;
  // The configuration file's path; empty while writing back is not enabled.
  virtual std::string ConfigPath() = 0;
  virtual core::Result<ConfigSnapshot> CurrentTree() = 0;
  // Merges patch into the running configuration when base_hash is its
  // hash, writes the file and applies it. Refusals carry a PatchReject;
  // any other error is a failure of the server.
  virtual core::Result<PatchOutcome> Patch(const std::string& base_hash, const core::Json& patch) = 0;
};

// Where one endpoint's API key comes from: "env", "store" or "none".
struct KeySource {
  std::string endpoint;
  std::string source;
};

struct SettingsView {
  ConfigSnapshot snapshot;
  std::string config_path;
  std::vector<KeySource> key_sources;  // every endpoint, in name order
};

struct SettingsChange {
  PatchOutcome outcome;
  std::string config_path;
  std::vector<KeySource> key_sources;  // as the registry resolves them after the change
};

// Audit actions.
inline constexpr std::string_view kAuditSettingsPatch = "settings.patch";
inline constexpr std::string_view kAuditKeySet = "settings.key_set";
inline constexpr std::string_view kAuditKeyDelete = "settings.key_delete";

// The shortest managed key accepted, in bytes.
inline constexpr size_t kMinManagedKeyBytes = 8;

// Refusals of the managed key operations (recognised with core::Is).
extern const core::Error ErrKeyTooShort;          // shorter than kMinManagedKeyBytes
extern const core::Error ErrUnknownModelService;  // no model service or endpoint of that name

class Settings {
 public:
  // The store area, models and patcher must outlive the service.
  Settings(store::Users& users, std::shared_ptr<llm::Registry> models, ConfigPatcher& patcher, log::Logger logger);

  // The running configuration, the file's path and the key sources.
  core::Result<SettingsView> Current();

  // Carries out the change through the patcher (its refusals and errors
  // pass through), then records the audit row "settings.patch" with the
  // changed paths joined by "," for user_id.
  core::Result<SettingsChange> Patch(const std::string& user_id, const std::string& base_hash, const core::Json& patch);

  // Every managed key, in name order, with its value as stored.
  core::Result<std::vector<ManagedKey>> ListKeys();

  // Stores value (as sent, not trimmed) under name, which must be a model
  // service of the registry or, failing that, one of its endpoints. Then
  // the registry resolves its keys afresh and the audit row
  // "settings.key_set" (detail: name) is recorded. Refusals, before anything
  // is stored: ErrKeyTooShort, ErrUnknownModelService (also for a name
  // holding "/" or a NUL byte).
  core::Status SetKey(const std::string& user_id, const std::string& name, const std::string& value);

  // Removes the managed key; ErrNotFound when there is none of that name
  // (a name holding "/" or a NUL byte: ErrUnknownModelService). On success
  // the registry resolves its keys afresh and the audit row
  // "settings.key_delete" (detail: name) is recorded.
  core::Status DeleteKey(const std::string& user_id, const std::string& name);

 private:
  std::vector<KeySource> KeySources();
  // Records an audit row; a failure is logged ("设置审计写入失败") and
  // changes nothing else.
  void Audit(const std::string& user_id, std::string_view action, const std::string& detail);

  store::Users& users_;
  std::shared_ptr<llm::Registry> models_;
  ConfigPatcher& patcher_;
  log::Logger logger_;
};

}  // namespace talveron::app
