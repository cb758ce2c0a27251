/*
 * Adapts a logger to the LogFunc callback by moving it into the returned closure, which keeps it
 * for as long as the callback exists.
 */
#include "pkg/dnssd/announcer.h"

#include <utility>

namespace talveron::dnssd {

LogFunc LogTo(log::Logger logger) {
  return [logger = std::move(logger)](log::Level level, std::string_view msg, const std::vector<log::Field>& fields) {
    logger.Log(level, msg, fields);
  };
}

}  // namespace talveron::dnssd
