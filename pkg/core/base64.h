// Standard Base64 (RFC 4648 alphabet, with "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace talveron::core {

std::string Base64Encode(std::string_view bytes);

}  // namespace talveron::core
