// The built-in list of schema migrations (internal to the store).
//
// Each migration is a version, a name that never changes once released, and
// a step that runs inside the migration's savepoint. Steps assume the
// schema that the earlier migrations leave; the few that test for
// existence say so.
#pragma once

#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/error.h"

namespace talveron::store {
class Store;
}  // namespace talveron::store

namespace talveron::store::migration {

using StepFn = core::Status (*)(Conn& tx);

struct Migration {
  int version;
  std::string_view name;
  StepFn step;
};

// Checks the history and applies the missing migrations up to last_version
// in one transaction, each under its own savepoint: a failing migration
// leaves nothing of itself and the ones before it stay applied. The
// default projects are left to
// Store::Migrate. Tests build older layouts with it (migrate_testing.h).
core::Status ApplyUpTo(Store& store, int last_version);

// All migrations in ascending version order (versions 1 to 34).
const std::vector<Migration>& List();

// The name an earlier build recorded for version 32; such a history counts
// version 32 as applied and version 33 creates what 32 would have.
inline constexpr std::string_view kLegacyV32Name = "reserve_robot_for_conversation_run";

// Whether table has a column of that name (SQLite's table information).
core::Result<bool> HasColumn(Conn& s, std::string_view table, std::string_view column);

// Data rewrites that need more than SQL (migrate_rewrites.cpp).
// 11: chat messages of the first layout into the final layout.
core::Status RebuildChatMessages(Conn& tx);
// 28: workflow activity messages recorded as "system" become "assistant".
core::Status NormalizeWorkflowActivityMessages(Conn& tx);

}  // namespace talveron::store::migration
