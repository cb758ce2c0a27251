/*
 * Defines the error values that the stores return when a lookup finds nothing or an action key is
 * already taken.
 */
#include "internal/pilot/store/errors.h"

namespace talveron::pilot::store {

const core::Error ErrExecutionNotFound = core::Error::New("pilot execution not found");
const core::Error ErrJournalRecordNotFound = core::Error::New("pilot journal record not found");
const core::Error ErrActionKeyConflict = core::Error::New("action key is already bound to different content");

}  // namespace talveron::pilot::store
