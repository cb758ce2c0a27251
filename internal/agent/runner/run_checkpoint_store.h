// The checkpoint store over the server database: a checkpoint identifier is
// a run session's identifier, and the bytes live in that run's row.
#pragma once

#include <memory>

#include "internal/agent/framework/checkpoint_store.h"

namespace talveron::store {
class Runs;
}

namespace talveron::agent::runner {

// Get and Set pass the store's GetRunCheckpoint and SaveRunCheckpoint
// through unchanged: a missing run or an empty checkpoint reads as none,
// and saving under an identifier that is no run session fails there. runs
// must outlive the result.
std::shared_ptr<framework::CheckpointStore> NewRunCheckpointStore(store::Runs& runs);

}  // namespace talveron::agent::runner
