/*
 * Answers the HTTP routes that read and change the server's settings and its managed model keys. A
 * request body goes through DecodeBody into a small request struct, then the handler makes one
 * call on the shared app::Settings and turns the result into JSON or an error answer. Known
 * refusals reach the client with their own text, while other failures are logged and answered by
 * WriteInternalError. Settings trees and key values pass through the mask helpers before they
 * enter a response. The base_hash in a GET or PATCH answer is meant to come back with the next
 * PATCH.
 */
#include "internal/server/settingsapi/settings_handler.h"

#include <string>
#include <utility>

#include "internal/app/errors.h"
#include "internal/app/settings.h"
#include "internal/server/auth/context.h"
#include "internal/server/http/body.h"
#include "internal/server/http/router.h"
#include "internal/server/http/write.h"
#include "internal/server/settingsapi/mask.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::server::settingsapi {

namespace {

constexpr std::string_view kBadRequest = "BAD_REQUEST";
constexpr std::string_view kInvalidBody = "请求体不是合法 JSON";
constexpr std::string_view kEmptyBaseHash = "base_hash 不能为空";
constexpr std::string_view kEmptyPatch = "patch 不能为空对象";
// Ends in a colon and a space because the path found by MaskedValuePath is appended.
// kUnknownService and kKeyNotFound take the key name from the URL in the same way.
constexpr std::string_view kMaskedValue = "不能把脱敏值写回配置: ";
constexpr std::string_view kUnknownService = "对应模型服务不存在: ";
constexpr std::string_view kKeyNotFoundCode = "SETTINGS_KEY_NOT_FOUND";
constexpr std::string_view kKeyNotFound = "托管密钥不存在: ";

// Request bodies: unknown keys are ignored; a key with no exact match
// matches one that differs only in letter case.
core::JsonFields::Options BodyRules() {
  core::JsonFields::Options options;
  options.match_keys_ignoring_case = true;
  return options;
}

struct PatchSettingsRequest {
  std::string base_hash;
  core::Json patch;  // null when absent or null
};

core::Status FromJson(const core::Json& value, PatchSettingsRequest& out) {
  core::JsonFields f(value, "patchSettingsRequest", BodyRules());
  f.Text("base_hash", out.base_hash).Value("patch", out.patch);
  return f.Done();
}

struct PutKeyRequest {
  std::string key_value;
};

core::Status FromJson(const core::Json& value, PutKeyRequest& out) {
  core::JsonFields f(value, "putKeyRequest", BodyRules());
  f.Text("key_value", out.key_value);
  return f.Done();
}

// The body decoded into out; false (with the answer written) when the body
// is not a JSON object of the request's shape.
template <typename T>
bool DecodeBody(http::ResponseWriter& w, const http::Request& r, T& out) {
  auto value = http::ReadJSONBody(r);
  // A failed read, a wrong top-level type and a failed field decode share one 400. The body [1],
  // for example, is valid JSON but neither object nor null, so it is refused before FromJson; a
  // bare null does reach FromJson. A new request struct needs its own FromJson overload.
  if (!value || !(value->is_object() || value->is_null()) || !FromJson(*value, out)) {
    http::WriteError(w, 400, kBadRequest, kInvalidBody);
    return false;
  }
  return true;
}

// The options the settings write into a newly added OpenAI-compatible
// endpoint that has none, and the Claude driver's own default.
core::Json RuntimeDefaults() {
  // Fixed values, not read from the running settings, and only the GET answer carries them. They
  // must be changed by hand together with the defaults they mirror.
  return core::Json::object({{"claude", core::Json::object({{"max_tokens", 16384}})},
                             {"openai", core::Json::object({{"max_tokens", 16384}, {"timeout_seconds", 300}})}});
}

core::Json KeySourcesJson(const std::vector<app::KeySource>& sources) {
  core::Json out = core::Json::object();
  // Keyed by endpoint, so if an endpoint occurred twice the later source would win. No sources
  // gives {} rather than null.
  for (const auto& s : sources) out[s.endpoint] = s.source;
  return out;
}

core::Json KeyView(const app::ManagedKey& key) {
  core::Json out = core::Json::object();
  out["name"] = key.name;
  out["key_value"] = MaskSecret(key.key_value);
  out["updated_at"] = key.updated_at.FormatRFC3339Nano();
  return out;
}

}  // namespace

SettingsHandler::SettingsHandler(app::Settings& settings, log::Logger logger)
    : settings_(settings), logger_(std::move(logger)) {}

void SettingsHandler::HandleGetSettings(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  auto view = settings_.Current();
  if (!view) {
    logger_.Error("读取配置快照失败", {{"error", view.error()}});
    http::WriteInternalError(w);
    return;
  }
  logger_.Debug("设置快照已读取", {{"user_id", user_id}});
  core::Json body = core::Json::object();
  // The tree and the hash come from one snapshot, so the hash a client sends back with a patch
  // belongs to the tree it was shown.
  body["settings"] = MaskTree(view->snapshot.tree);
  body["base_hash"] = view->snapshot.hash;
  body["config_path"] = view->config_path;
  body["key_sources"] = KeySourcesJson(view->key_sources);
  body["runtime_defaults"] = RuntimeDefaults();
  http::WriteJSON(w, 200, body);
}

void SettingsHandler::HandlePatchSettings(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  PatchSettingsRequest req;
  if (!DecodeBody(w, r, req)) return;
  // Checked before the patch, so a request lacking both hears about base_hash first.
  if (req.base_hash.empty()) {
    http::WriteError(w, 400, kBadRequest, kEmptyBaseHash);
    return;
  }
  // is_object also refuses the null left by an absent patch. With {"base_hash": "h1", "patch": {}}
  // the patch is an object but empty, so the answer is 400 and settings_.Patch is not called.
  if (!req.patch.is_object() || req.patch.empty()) {
    http::WriteError(w, 400, kBadRequest, kEmptyPatch);
    return;
  }
  // A masked secret sent back would replace the value it hides.
  if (auto masked = MaskedValuePath(req.patch); masked) {
    http::WriteError(w, 400, kBadRequest, std::string(kMaskedValue) + *masked);
    return;
  }
  auto change = settings_.Patch(user_id, req.base_hash, req.patch);
  if (!change) {
    // A PatchReject is a refusal meant for the client, so its status, code and message pass
    // through unchanged. Any other error goes to the log and the client gets the generic internal
    // error.
    if (const app::PatchReject* reject = app::AsPatchReject(change.error())) {
      http::WriteError(w, reject->status, reject->code, reject->message);
      return;
    }
    logger_.Error("配置 PATCH 内部错误", {{"error", change.error()}, {"user_id", user_id}});
    http::WriteInternalError(w);
    return;
  }
  const std::vector<std::string>& changed = change->outcome.changed;
  logger_.Info("配置 PATCH 已生效", {{"user_id", user_id}, {"changed", changed}});
  core::Json body = core::Json::object();
  body["settings"] = MaskTree(change->outcome.tree);
  body["base_hash"] = change->outcome.hash;
  body["config_path"] = change->config_path;
  body["key_sources"] = KeySourcesJson(change->key_sources);
  // An empty list is sent as null, not [], so clients must accept both null and an array here.
  body["changed"] = changed.empty() ? core::Json(nullptr) : core::Json(changed);
  http::WriteJSON(w, 200, body);
}

void SettingsHandler::HandleListKeys(http::ResponseWriter& w, http::Request&) {
  auto keys = settings_.ListKeys();
  if (!keys) {
    logger_.Error("查询托管密钥清单失败", {{"error", keys.error()}});
    http::WriteInternalError(w);
    return;
  }
  // Starts as an array so that having no keys gives "keys": [] instead of null.
  core::Json list = core::Json::array();
  for (const auto& key : *keys) list.push_back(KeyView(key));
  core::Json body = core::Json::object();
  body["keys"] = std::move(list);
  http::WriteJSON(w, 200, body);
}

void SettingsHandler::HandlePutKey(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string name = r.Param("name");
  PutKeyRequest req;
  if (!DecodeBody(w, r, req)) return;
  auto stored = settings_.SetKey(user_id, name, req.key_value);
  if (!stored) {
    // Key length and service name are judged by SetKey, not here. The short-key text comes from
    // the error itself, the other is built from the path name.
    if (core::Is(stored.error(), app::ErrKeyTooShort)) {
      http::WriteError(w, 400, kBadRequest, app::ErrKeyTooShort.Message());
    } else if (core::Is(stored.error(), app::ErrUnknownModelService)) {
      http::WriteError(w, 400, kBadRequest, std::string(kUnknownService) + name);
    } else {
      logger_.Error("写入托管密钥失败", {{"provider", name}, {"error", stored.error()}});
      http::WriteInternalError(w);
    }
    return;
  }
  // The key value is a secret and must stay out of these log fields.
  logger_.Info("托管密钥已写入", {{"provider", name}, {"user_id", user_id}});
  http::WriteJSON(w, 200, core::Json::object({{"ok", true}}));
}

void SettingsHandler::HandleDeleteKey(http::ResponseWriter& w, http::Request& r) {
  const std::string user_id = auth::UserIDFromContext(r.ctx);
  const std::string name = r.Param("name");
  auto deleted = settings_.DeleteKey(user_id, name);
  if (!deleted) {
    if (core::Is(deleted.error(), app::ErrNotFound)) {
      http::WriteError(w, 404, kKeyNotFoundCode, std::string(kKeyNotFound) + name);
    } else if (core::Is(deleted.error(), app::ErrUnknownModelService)) {
      http::WriteError(w, 400, kBadRequest, std::string(kUnknownService) + name);
    } else {
      logger_.Error("删除托管密钥失败", {{"provider", name}, {"error", deleted.error()}});
      http::WriteInternalError(w);
    }
    return;
  }
  logger_.Info("托管密钥已删除", {{"provider", name}, {"user_id", user_id}});
  w.WriteHeader(204);
}

api::RouteModule SettingsRoutes(SettingsHandler& h) {
  // The first group is left unused; the routes all go on the second. Each closure holds a
  // reference to h, so the handler must outlive the router that keeps them.
  return [&h](const http::Group&, const http::Group& api) {
    api.Get("/settings", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleGetSettings(w, r); });
    api.Patch("/settings", [&h](http::ResponseWriter& w, http::Request& r) { h.HandlePatchSettings(w, r); });
    api.Get("/settings/keys", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleListKeys(w, r); });
    api.Put("/settings/keys/{name}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandlePutKey(w, r); });
    api.Delete("/settings/keys/{name}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleDeleteKey(w, r); });
  };
}

}  // namespace talveron::server::settingsapi
