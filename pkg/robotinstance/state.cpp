/*
 * Converts the instance state and the rendered bundle record to and from their JSON files under
 * the instance's run folder, and sorts status values into groups. The field tables in the header
 * decide key names, order and omission, so a change of file format belongs there. Both readers go
 * from path to text to the shared DecodeObject, differing in table and error prefix. Nothing here
 * writes a file: callers store the encoded text themselves.
 */
#include "pkg/robotinstance/state.h"

#include <utility>

#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/paths.h"

namespace talveron::robotinstance {

namespace {
namespace state_detail {

// Decodes text that must hold one JSON object into a record.
template <typename T, typename Table>
core::Result<T> DecodeObject(std::string_view text, const Table& table, const char* failure) {
  auto value = core::Parse(text);
  if (!value) return core::Fail(core::Error::Wrap(failure, value.error()));
  // An array or a bare value is valid JSON too, so it is refused here with a clear message before
  // the field table sees it.
  if (!value->is_object()) {
    return core::Fail(core::Error::Wrap(failure, core::Error::New("内容不是 JSON 对象")));
  }
  // Starts from the member defaults, which remain for keys the text lacks.
  T out;
  if (auto s = table.FromJson(*value, out); !s) return core::Fail(core::Error::Wrap(failure, s.error()));
  return out;
}

}  // namespace state_detail
}  // namespace

// Not the opposite of IsSupervisedStatus: "rendered" and unknown values belong to neither group,
// so test for the group that is meant.
bool IsFinalStatus(std::string_view status) {
  return status == kStatusStopped || status == kStatusFailed || status == kStatusInterrupted;
}

bool IsSupervisedStatus(std::string_view status) {
  return status == kStatusStarting || status == kStatusRunning || status == kStatusStopping;
}

core::Json ToJson(const StopEvidence& evidence) { return kStopEvidenceFields.ToJson(evidence); }
core::Status FromJson(const core::Json& value, StopEvidence& out) { return kStopEvidenceFields.FromJson(value, out); }
core::Json ToJson(const State& state) { return kStateFields.ToJson(state); }
core::Status FromJson(const core::Json& value, State& out) { return kStateFields.FromJson(value, out); }
core::Json ToJson(const RenderedBundle& bundle) { return kRenderedBundleFields.ToJson(bundle); }
core::Status FromJson(const core::Json& value, RenderedBundle& out) {
  return kRenderedBundleFields.FromJson(value, out);
}

// The directory must not be empty: "" would give a path starting at the filesystem root,
// /run/state.json.
std::string StatePath(std::string_view instance_directory) {
  return core::CleanPath(std::string(instance_directory) + "/run/state.json");
}

// Encodes the record as it stands; raising revision and setting updated_at is up to the caller,
// beforehand.
std::string EncodeState(const State& state) { return core::MarshalIndent(ToJson(state)) + "\n"; }

core::Result<State> DecodeState(std::string_view text) {
  return state_detail::DecodeObject<State>(text, kStateFields, "解析实例状态失败");
}

core::Result<State> ReadState(std::string_view instance_directory) {
  auto text = core::ReadFile(StatePath(instance_directory));
  // Passed on without the decoding prefix, so callers can tell an unreadable file from a malformed
  // one.
  if (!text) return core::Fail(text.error());
  return DecodeState(*text);
}

std::string RenderedBundlePath(std::string_view instance_directory) {
  return core::CleanPath(std::string(instance_directory) + "/run/bundle.json");
}

std::string EncodeRenderedBundle(const RenderedBundle& bundle) { return core::MarshalIndent(ToJson(bundle)) + "\n"; }

core::Result<RenderedBundle> ReadRenderedBundle(std::string_view instance_directory) {
  auto text = core::ReadFile(RenderedBundlePath(instance_directory));
  if (!text) return core::Fail(text.error());
  return state_detail::DecodeObject<RenderedBundle>(*text, kRenderedBundleFields, "解析 run/bundle.json 失败");
}

}  // namespace talveron::robotinstance
