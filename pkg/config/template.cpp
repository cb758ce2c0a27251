/*
 * Reads the server template once, on the first call; a failed read leaves the text empty.
 */
#include "pkg/config/config.h"
#include "pkg/config/file_tree.h"

namespace talveron::config {

std::string_view TemplateYAML() {
  static const std::string text = [] {
    auto data = Templates().Read("talveron-server.yaml");
    return data ? std::move(*data) : std::string();
  }();
  return text;
}

}  // namespace talveron::config
