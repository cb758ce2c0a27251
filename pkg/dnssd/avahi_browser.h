// The browser over the host's mDNS daemon (avahi, reached over the D-Bus
// system bus).
//
// Each Browse opens its own connection to the daemon on a threaded avahi
// event loop, browses the service type on every interface and IP family,
// resolves each answer (its address in the IP family it was seen over) and
// merges the answers by instance name (answer_set.h). A daemon that cannot
// be reached fails the call at once; one that goes away during the browse
// ends it with an error.
#pragma once

#include <memory>

#include "pkg/dnssd/browser.h"

namespace talveron::dnssd {

std::unique_ptr<Browser> NewAvahiBrowser();

}  // namespace talveron::dnssd
