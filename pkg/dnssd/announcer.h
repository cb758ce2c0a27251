// Announcing services on the local network.
//
// An Announcer registers a Service with the host's mDNS daemon; the returned
// Announcement keeps it announced (answering queries, renaming it when the
// name is taken, announcing it again after the daemon restarted) until it is
// withdrawn. Programs use the avahi announcer (avahi_announcer.h); tests of
// callers use the fake of dnssd_testing.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/dnssd/service.h"
#include "pkg/log/log.h"

namespace talveron::dnssd {

// Where an announcement reports what happens after it was registered: a
// rename after a name collision and the loss of the daemon at warn level,
// the announcement made again once the daemon is back at info level. Called
// on a thread of the announcement's own, one call at a time, never while
// the announcement holds a lock; it may call Name() (not Withdraw()).
using LogFunc = std::function<void(log::Level level, std::string_view msg, const std::vector<log::Field>& fields)>;

// A LogFunc writing to logger.
LogFunc LogTo(log::Logger logger);

class Announcement {
 public:
  // Withdraws the service if that has not been done.
  virtual ~Announcement() = default;

  // Withdraws the service: the daemon sends its records once more with
  // lifetime 0, so browsers drop it at once. Later calls do nothing.
  virtual void Withdraw() = 0;

  // The instance name announced now: the service's name, or the name the
  // daemon offered after a collision ("host #2").
  virtual std::string Name() const = 0;
};

class Announcer {
 public:
  virtual ~Announcer() = default;

  // Registers service and keeps it announced until the Announcement is
  // withdrawn or destroyed. Fails when the daemon (or the system bus it is
  // reached through) cannot be reached, or when the daemon refuses the
  // record; the daemon's own error text is kept in the message.
  virtual core::Result<std::unique_ptr<Announcement>> Announce(const Service& service) = 0;
};

}  // namespace talveron::dnssd
