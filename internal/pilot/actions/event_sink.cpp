/*
 * Supplies a sink with empty methods, so callers need no null check before logging or reporting.
 */
#include "internal/pilot/actions/event_sink.h"

namespace talveron::pilot::actions {

namespace {

class Nop final : public RuntimeEventSink {
 public:
  void Log(const records::SkillExecution&, std::string_view, std::string_view, const core::Json&) override {}
  void Report(const records::SkillExecution&, std::string_view, const core::Json&) override {}
};

}  // namespace

RuntimeEventSink& NopEventSink() {
  // Built once on the first call; it has no state, so callers can share it.
  static Nop sink;
  return sink;
}

}  // namespace talveron::pilot::actions
