/*
 * Gives the program one shared wall clock, built on first use and read through Clock.
 */
#include "pkg/core/clock.h"

namespace talveron::core {
namespace {

class WallClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}

}  // namespace talveron::core
