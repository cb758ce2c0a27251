#include "pkg/config/config.h"

#include <cstddef>

namespace talveron::config {
namespace detail {
// Generated at build time from configs/talveron-server.yaml.
extern const char kTemplateYAML[];
extern const std::size_t kTemplateYAMLSize;
}  // namespace detail

std::string_view TemplateYAML() { return {detail::kTemplateYAML, detail::kTemplateYAMLSize}; }

}  // namespace talveron::config
