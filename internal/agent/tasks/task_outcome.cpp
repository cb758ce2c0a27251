/*
 * Turns the final answer of an agent step into a task result, or into an error that says which
 * part of the contract broke. The text is decoded strictly, then its members are checked, then the
 * kind and the summary. Errors of form carry the decoder's or member's cause, while a wrong kind
 * or a blank summary wraps store::ErrInvalidState, so callers can tell them apart.
 */
#include "internal/agent/tasks/task_outcome.h"

#include <string>

#include "internal/agent/tasks/strict_json.h"
#include "internal/store/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {
namespace {

core::Error OutcomeNotStructured(const core::Error& cause) {
  return core::Error::Wrap("Worker Task 结果必须是结构化 JSON", cause);
}

// A member that must be a string when present; null reads as "".
core::Result<std::string> OutcomeText(const core::Json& outcome, const char* key) {
  auto it = outcome.find(key);
  if (it == outcome.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Fail(OutcomeNotStructured(core::Error::New(std::string(key) + " 必须是字符串")));
  return it->get<std::string>();
}

}  // namespace

core::Result<workflow::TaskResult> ReadTaskOutcome(std::string_view text) {
  auto value = DecodeStrictJSON(text);
  if (!value) return core::Fail(OutcomeNotStructured(value.error()));
  std::string kind;
  workflow::TaskResult result;
  // A bare null sets nothing: it reads as an outcome without a kind.
  if (!value->is_null()) {
    if (auto known = RefuseUnknownKeys(*value, {"kind", "summary", "evidence"}); !known) {
      return core::Fail(OutcomeNotStructured(known.error()));
    }
    auto read_kind = OutcomeText(*value, "kind");
    if (!read_kind) return core::Fail(read_kind.error());
    auto summary = OutcomeText(*value, "summary");
    if (!summary) return core::Fail(summary.error());
    kind = std::move(*read_kind);
    result.summary = std::move(*summary);
    if (auto it = value->find("evidence"); it != value->end()) result.evidence = *it;
  }
  // A missing kind is "" here and fails like a wrong one, before the summary is looked at.
  if (kind != "result") return core::Fail(core::Error::Wrap("Worker Task 结果 kind 非法", store::ErrInvalidState));
  // Trimming serves this check only; the summary is returned with its white space.
  if (core::TrimUnicodeSpace(result.summary).empty()) {
    return core::Fail(core::Error::Wrap("Worker Task 结果缺少 summary", store::ErrInvalidState));
  }
  return result;
}

}  // namespace talveron::agent::tasks
