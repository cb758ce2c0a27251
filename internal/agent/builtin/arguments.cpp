/*
 * Parses a tool's argument text and turns both syntax errors and the field decoder's errors into
 * one BAD_ARGUMENTS tool error.
 */
#include "internal/agent/builtin/arguments.h"

#include "internal/tool/error.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::builtin {

core::Error BadArguments(const core::Error& cause) {
  return tool::NewError("BAD_ARGUMENTS", "参数不是合法 JSON: " + cause.Message(), false);
}

core::Result<core::Json> ParseArguments(std::string_view args_json) {
  // Blank text is not valid JSON, so a call without arguments has to be caught before Parse would
  // refuse it.
  if (core::TrimSpace(args_json).empty()) return core::Json::object();
  auto parsed = core::Parse(args_json);
  if (!parsed) return core::Fail(BadArguments(parsed.error()));
  return std::move(*parsed);
}

core::Status DecodeDone(const core::JsonFields& fields) {
  if (auto done = fields.Done(); !done) return core::Fail(BadArguments(done.error()));
  return core::Ok();
}

}  // namespace talveron::agent::builtin
