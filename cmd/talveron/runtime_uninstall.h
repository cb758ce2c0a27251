// talveron runtime uninstall (alias remove): deletes an installation's
// manifest and the catalog, environment and pack folders this program made
// for it, but refuses while a project of the server's database prefers the
// installation or while something answers on its endpoint. External
// content (assets, models, benchmark data) is never touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/talveron/commands.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::cli {

// How long the endpoint probe waits for a connection.
inline constexpr core::Duration kEndpointProbeLimit = std::chrono::milliseconds(300);

// runtime uninstall: the arguments after "uninstall" in, the exit status out.
int RunRuntimeUninstall(Args args);

// The number of projects of the database at database_path (opened with
// driver, neither migrated nor checked) whose preferred runtime
// installation is installation_id; 0 when the file does not exist. The
// store's busy timeout applies while the server writes; the store's open
// and count errors are returned (a database without projects fails).
core::Result<int64_t> CountRuntimeProjectBindings(const std::string& driver, const std::string& database_path,
                                                  const std::string& installation_id);

// Whether something accepts a TCP connection at the endpoint URL's host and
// port within kEndpointProbeLimit. A text that is no URL, or a URL without
// a port, counts as offline.
bool RuntimeEndpointOnline(std::string_view endpoint);

}  // namespace talveron::cli
