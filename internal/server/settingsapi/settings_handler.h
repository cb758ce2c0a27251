// The routes of /api/v1/settings: the server's effective configuration with
// secrets masked, a partial change to it under an optimistic check, and the
// model API keys the server keeps (managed keys). Every change is recorded
// in the settings audit trail by the settings service.
#pragma once

#include "internal/server/api/router.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/log/log.h"

namespace talveron::app {
class Settings;
}

namespace talveron::server::settingsapi {

class SettingsHandler {
 public:
  // settings must outlive the handler.
  SettingsHandler(app::Settings& settings, log::Logger logger);

  // GET /settings: 200 {"settings" (masked), "base_hash", "config_path",
  // "key_sources", "runtime_defaults"}.
  void HandleGetSettings(http::ResponseWriter& w, http::Request& r);
  // PATCH /settings {"base_hash", "patch"}: 200 {"settings" (masked),
  // "base_hash", "config_path", "key_sources", "changed"}. 400 BAD_REQUEST
  // for a body that is not JSON, an empty base_hash ("base_hash 不能为空"), a
  // patch that is absent, null, empty or not an object ("patch 不能为空对象"),
  // and a masked text ("…***") under a sensitive key ("不能把脱敏值写回配置:
  // <path>"); the writer's refusals with their own status, code and message.
  void HandlePatchSettings(http::ResponseWriter& w, http::Request& r);
  // GET /settings/keys: 200 {"keys": [{"name", "key_value" (masked),
  // "updated_at"}]}, by name.
  void HandleListKeys(http::ResponseWriter& w, http::Request& r);
  // PUT /settings/keys/{name} {"key_value"}: 200 {"ok": true}; 400
  // "key_value 不能为空且长度至少 8", 400 "对应模型服务不存在: <name>".
  void HandlePutKey(http::ResponseWriter& w, http::Request& r);
  // DELETE /settings/keys/{name}: 204; 404 SETTINGS_KEY_NOT_FOUND
  // "托管密钥不存在: <name>".
  void HandleDeleteKey(http::ResponseWriter& w, http::Request& r);

 private:
  app::Settings& settings_;
  log::Logger logger_;
};

// The route module of these routes under "/api/v1".
api::RouteModule SettingsRoutes(SettingsHandler& handler);

}  // namespace talveron::server::settingsapi
