#include "internal/server/auth/context.h"

namespace talveron::server::auth {

namespace {

// Private value types: no other package can put a value under these keys
// that reads back as an identity.
struct UserIDValue {
  std::string id;
};
struct PilotIDValue {
  std::string id;
};
const std::string kUserKey = "talveron.auth.user_id";
const std::string kPilotKey = "talveron.auth.pilot_id";

}  // namespace

core::Context ContextWithUserID(const core::Context& ctx, std::string user_id) {
  return ctx.WithValue(kUserKey, UserIDValue{std::move(user_id)});
}

std::string UserIDFromContext(const core::Context& ctx) {
  const UserIDValue* v = ctx.Value<UserIDValue>(kUserKey);
  return v ? v->id : "";
}

core::Context ContextWithPilotID(const core::Context& ctx, std::string pilot_instance_id) {
  return ctx.WithValue(kPilotKey, PilotIDValue{std::move(pilot_instance_id)});
}

std::string PilotIDFromContext(const core::Context& ctx) {
  const PilotIDValue* v = ctx.Value<PilotIDValue>(kPilotKey);
  return v ? v->id : "";
}

}  // namespace talveron::server::auth
