// The source of the current time, passed to every component that stamps or
// waits, so tests can set the time instead of sleeping.
#pragma once

#include "pkg/core/timeutil.h"

namespace talveron::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's wall clock; lives for the whole program.
const Clock& SystemClock();

}  // namespace talveron::core
