/*
 * Serves the running configuration through the patcher and keeps managed model keys in the user
 * store. Reading and patching both answer with the tree, the file path and the key sources the
 * registry reports at that moment. Setting or deleting a key checks the name, changes the store,
 * has the registry drop its cached keys and then writes an audit row. RejectError packs a refusal
 * into an error, and AsPatchReject takes it out again.
 */
#include "internal/app/settings.h"

#include <utility>

#include "pkg/llm/llm.h"

namespace talveron::app {

const core::Error ErrKeyTooShort = core::Error::New("key_value 不能为空且长度至少 8");
const core::Error ErrUnknownModelService = core::Error::New("对应模型服务不存在");

core::Error RejectError(int status, std::string code, std::string message) {
  // The error takes its text before message is moved into the payload; after the move that text
  // could be gone.
  core::Error err = core::Error::New(message);
  return err.WithData(PatchReject{.status = status, .code = std::move(code), .message = std::move(message)});
}

core::Error RejectError(int status, std::string code, const core::Error& cause) {
  core::Error err = core::Error::WrapText(cause.Message(), cause);
  return err.WithData(PatchReject{.status = status, .code = std::move(code), .message = cause.Message()});
}

const PatchReject* AsPatchReject(const core::Error& err) { return err.As<PatchReject>(); }

namespace {

// A name that can never be a model service or endpoint of the registry:
// it would not survive as one path segment or as a C string.
bool UnusableKeyName(const std::string& name) {
  // A std::string can hold a NUL in its middle, where a C string would end: "ab\0cd" would be
  // taken for "ab".
  return name.find('/') != std::string::npos || name.find('\0') != std::string::npos;
}

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

}  // namespace

Settings::Settings(store::Users& users, std::shared_ptr<llm::Registry> models, ConfigPatcher& patcher,
                   log::Logger logger)
    : users_(users), models_(std::move(models)), patcher_(patcher), logger_(std::move(logger)) {}

std::vector<KeySource> Settings::KeySources() {
  std::vector<KeySource> out;
  for (auto& name : models_->Names()) {
    // Looked up before name is moved into the entry on the next step.
    std::string source(llm::String(models_->APIKeySource(name)));
    out.push_back(KeySource{.endpoint = std::move(name), .source = std::move(source)});
  }
  return out;
}

core::Result<SettingsView> Settings::Current() {
  auto snapshot = patcher_.CurrentTree();
  if (!snapshot) return core::Fail(snapshot.error());
  SettingsView view;
  view.snapshot = std::move(*snapshot);
  view.config_path = patcher_.ConfigPath();
  view.key_sources = KeySources();
  return view;
}

core::Result<SettingsChange> Settings::Patch(const std::string& user_id, const std::string& base_hash,
                                             const core::Json& patch) {
  auto outcome = patcher_.Patch(base_hash, patch);
  if (!outcome) return core::Fail(outcome.error());
  // Reads the changed paths before the outcome is moved into the answer. A refused patch has
  // returned by now and leaves no audit row.
  Audit(user_id, kAuditSettingsPatch, JoinPaths(outcome->changed));
  SettingsChange change;
  change.outcome = std::move(*outcome);
  change.config_path = patcher_.ConfigPath();
  // The change may have rebuilt the registry.
  change.key_sources = KeySources();
  return change;
}

core::Result<std::vector<ManagedKey>> Settings::ListKeys() { return users_.ListKeys(); }

core::Status Settings::SetKey(const std::string& user_id, const std::string& name, const std::string& value) {
  // Counts bytes, not characters: 7 bytes are refused and 8 pass.
  if (value.size() < kMinManagedKeyBytes) return core::Fail(ErrKeyTooShort);
  if (UnusableKeyName(name)) return core::Fail(ErrUnknownModelService);
  if (!models_->HasService(name)) {
    // Endpoints are tried only when no service has the name, and any failure of this lookup is
    // answered as an unknown service.
    auto endpoint = models_->Get(name);
    if (!endpoint) return core::Fail(ErrUnknownModelService);
  }
  if (auto stored = users_.SetKey(name, value); !stored) return stored;
  // Must follow the write: a key resolved between an earlier invalidation and the write would put
  // the old value back in the cache.
  models_->InvalidateKeyCache();
  Audit(user_id, kAuditKeySet, name);
  return core::Ok();
}

// Unlike SetKey, this does not ask the registry for the name, so a key whose service has left the
// registry can still be removed.
core::Status Settings::DeleteKey(const std::string& user_id, const std::string& name) {
  if (UnusableKeyName(name)) return core::Fail(ErrUnknownModelService);
  if (auto deleted = users_.DeleteKey(name); !deleted) return deleted;
  models_->InvalidateKeyCache();
  Audit(user_id, kAuditKeyDelete, name);
  return core::Ok();
}

void Settings::Audit(const std::string& user_id, std::string_view action, const std::string& detail) {
  store::AuditEntry entry;
  entry.user_id = user_id;
  entry.action = std::string(action);
  entry.detail = detail;
  if (auto written = users_.InsertAudit(entry); !written) {
    logger_.Error("设置审计写入失败", {{"action", action}, {"error", written.error()}});
  }
}

}  // namespace talveron::app
