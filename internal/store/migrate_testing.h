// Migrations for tests: a database as an earlier build left it.
#pragma once

#include "internal/store/migrate.h"
#include "internal/store/store.h"

namespace talveron::store {

// Applies the missing migrations up to version only (no default projects).
inline core::Status MigrateTo(Store& store, int version) { return migration::ApplyUpTo(store, version); }

}  // namespace talveron::store
