/*
 * Turns the pilot's stop verdict into a JSON file and back, and decides whether a report read back
 * counts as proof of a held robot. Writing goes from the record through the field table to
 * indented text and then an atomic file replacement. Reading checks size and JSON shape before it
 * fills the record. Decoding alone accepts a report that says the stop was unsafe; the verdict is
 * judged only in ReadPilotStopReport.
 */
#include "pkg/robotinstance/pilot_stop_report.h"

#include <filesystem>

#include <fmt/format.h>

#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/paths.h"
#include "pkg/robotinstance/common.h"
#include "pkg/yamlstrict/document.h"

namespace talveron::robotinstance {

namespace {
namespace pilot_stop_report_detail {

constexpr const char* kDecodeFailure = "解析 Pilot 停止证据";
constexpr unsigned kFolderMode = 0750;
constexpr unsigned kFileMode = 0640;

core::Error DecodeError(const core::Error& cause) { return core::Error::Wrap(kDecodeFailure, cause); }

}  // namespace pilot_stop_report_detail
}  // namespace

core::Json ToJson(const PilotStopReport& report) { return kPilotStopReportFields.ToJson(report); }
core::Status FromJson(const core::Json& value, PilotStopReport& out) {
  return kPilotStopReportFields.FromJson(value, out);
}

std::string PilotStopReportPath(std::string_view instance_directory) {
  return core::CleanPath(std::string(instance_directory) + "/pilot/stop-result.json");
}

std::string EncodePilotStopReport(const PilotStopReport& report) {
  // Works on a copy so that an unset list can be written as [] while the caller's report stays
  // unset.
  PilotStopReport written = report;
  if (!written.active_invocations) written.active_invocations.emplace();
  return core::MarshalIndent(ToJson(written)) + "\n";
}

core::Status WritePilotStopReport(std::string_view path, const PilotStopReport& report) {
  if (Blank(path)) return core::Ok();
  const std::filesystem::path target{std::string(path)};
  // A bare file name has no parent, so there is no folder to create.
  if (target.has_parent_path()) {
    if (auto made = core::MkdirAll(target.parent_path(), pilot_stop_report_detail::kFolderMode); !made) return made;
  }
  return core::WriteFileAtomic(target, EncodePilotStopReport(report), pilot_stop_report_detail::kFileMode);
}

core::Result<PilotStopReport> DecodePilotStopReport(std::string_view text) {
  using pilot_stop_report_detail::DecodeError;
  // Checked before parsing, so oversized text costs no parse; text of exactly kMaxDocumentBytes
  // still passes.
  if (text.size() > kMaxDocumentBytes) {
    return core::Fail(DecodeError(core::Error::New(fmt::format("停止证据超过 {} 字节", kMaxDocumentBytes))));
  }
  auto value = core::Parse(text);
  if (!value) return core::Fail(DecodeError(value.error()));
  if (!value->is_object()) return core::Fail(DecodeError(core::Error::New("内容不是 JSON 对象")));
  PilotStopReport report;
  // Keys the text lacks keep their defaults, so a report without hold_confirmed decodes with false
  // here and is refused later by ReadPilotStopReport.
  if (auto s = FromJson(*value, report); !s) return core::Fail(DecodeError(s.error()));
  return report;
}

core::Result<PilotStopReport> ReadPilotStopReport(const std::string& path) {
  // One byte over the limit is enough to refuse the file.
  auto text = yamlstrict::ReadDocumentFile(path, kMaxDocumentBytes);
  if (!text) return core::Fail(text.error());
  auto report = DecodePilotStopReport(*text);
  if (!report) return core::Fail(report.error());
  // Checks both flags although the writer keeps them equal: the file is outside input, and one
  // flag alone proves nothing.
  if (!report->safe || !report->hold_confirmed || report->finished_at.IsZero()) {
    return core::Fail(std::string(kPilotHoldUnconfirmed));
  }
  return report;
}

}  // namespace talveron::robotinstance
