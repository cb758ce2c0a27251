/*
 * Packs a refusal's code and message into an error and finds them again in an error's chain.
 */
#include "internal/server/auth/errors.h"

namespace talveron::server::auth {

core::Error Refuse(std::string_view code, std::string_view message) {
  return core::Error::New(std::string(message)).WithData(Refusal{std::string(code), std::string(message)});
}

const Refusal* AsRefusal(const core::Error& err) { return err.As<Refusal>(); }

}  // namespace talveron::server::auth
