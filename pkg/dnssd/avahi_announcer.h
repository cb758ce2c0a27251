// The announcer over the host's mDNS daemon (avahi, reached over the D-Bus
// system bus).
//
// Each announcement holds its own connection to the daemon on a threaded
// avahi event loop and registers the service in an entry group: the service
// with its TXT strings in order, its SRV record naming the daemon's own host
// name, whose address records the daemon keeps for every multicast
// interface. After registration it works by itself:
// - a name taken by another service (here or elsewhere on the network) is
//   replaced by the daemon's alternative name ("host #2"), logged at warn;
// - when the daemon goes away, one warn line is logged and the service is
//   announced again (info line) as soon as the daemon is back;
// - Withdraw removes the entry group, and the daemon sends the goodbye.
#pragma once

#include <memory>

#include "pkg/dnssd/announcer.h"

namespace talveron::dnssd {

// Reports to log (which may be empty) what happens after registration.
std::unique_ptr<Announcer> NewAvahiAnnouncer(LogFunc log);

}  // namespace talveron::dnssd
