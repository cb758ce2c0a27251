// The refusals the use cases hand to the transports, which answer each
// with its own status and code: the same sentinels the store fails with,
// named here so that the HTTP routes and the gateways need no store name.
#pragma once

#include "internal/store/errors.h"
#include "pkg/core/error.h"

namespace talveron::app {

inline const core::Error& ErrNotFound = store::ErrNotFound;
inline const core::Error& ErrRevisionConflict = store::ErrRevisionConflict;
inline const core::Error& ErrInvalidState = store::ErrInvalidState;
inline const core::Error& ErrStaleMapGeneration = store::ErrStaleMapGeneration;
inline const core::Error& ErrProjectInactive = store::ErrProjectInactive;
inline const core::Error& ErrProjectArchived = store::ErrProjectArchived;
inline const core::Error& ErrConversationArchived = store::ErrConversationArchived;
inline const core::Error& ErrConversationHasActiveWork = store::ErrConversationHasActiveWork;
inline const core::Error& ErrProjectHasActiveWork = store::ErrProjectHasActiveWork;
inline const core::Error& ErrDefaultProject = store::ErrDefaultProject;
inline const core::Error& ErrWorkflowExists = store::ErrWorkflowExists;

}  // namespace talveron::app
