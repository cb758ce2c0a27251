/*
 * Answers whether a status string ends its record by searching the array that the header fixes for
 * that kind of record.
 */
#include "internal/pilot/records/status.h"

#include <algorithm>

namespace talveron::pilot::records {

namespace {

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view status) {
  // Matches exactly, case included, so an unknown status gives false.
  return std::find(set.begin(), set.end(), status) != set.end();
}

}  // namespace

bool IsTerminalSkillStatus(std::string_view status) { return OneOf(kTerminalSkillStatuses, status); }
bool IsTerminalActionStatus(std::string_view status) { return OneOf(kTerminalActionStatuses, status); }
bool IsFinishedDebugStatus(std::string_view status) { return OneOf(kFinishedDebugStatuses, status); }

}  // namespace talveron::pilot::records
