// Strict YAML reading of a runtime profile, shared by the installation
// manifest and the runtime pack description, which both carry one.
#pragma once

#include <string>

#include "internal/simulation/installation.h"
#include "pkg/yamlstrict/decoder.h"

namespace talveron::simulation {

class RuntimeProfileDecoder : public yamlstrict::StrictDecoder {
 protected:
  // The profile's keys (runtime_profile_id … unavailable_reason); any
  // other key fails.
  void Profile(const yamlstrict::Node& n, const std::string& prefix, RuntimeProfile& out);
  void Capability(const yamlstrict::Node& n, const std::string& prefix, RuntimeCapability& out);
};

}  // namespace talveron::simulation
