/*
 * Builds a one-line text of a tool definition by appending its fields in order, the flags as
 * words. Values are copied unescaped, so a space or brace inside one looks the same as the
 * format's own.
 */
#include "internal/tool/definition.h"

namespace talveron::tool {
namespace {

std::string_view BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string FormatDefinition(const Definition& def) {
  std::string out = "{Name:";
  out += def.name;
  out += " Namespace:";
  out += def.namespace_name;
  out += " Description:";
  out += def.description;
  out += " ParametersJSON:";
  out += def.parameters_json;
  out += " Annotations:{Risk:";
  out += def.annotations.risk;
  out += " Timeout:";
  out += core::FormatDuration(def.annotations.timeout);
  out += " Streaming:";
  out += BoolText(def.annotations.streaming);
  out += " Idempotent:";
  out += BoolText(def.annotations.idempotent);
  out += "}}";
  return out;
}

}  // namespace talveron::tool
