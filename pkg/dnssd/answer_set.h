// Merging the daemon's answers of one browse into one entry per service.
//
// The daemon reports a service once per network interface and IP family it
// was seen on, and each report resolves to one address. An AnswerSet keeps
// one ResolvedService per instance name: the first resolved answer gives the
// host, port and TXT strings, and every answer adds its address.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/dnssd/browser.h"

namespace talveron::dnssd {

// Where the daemon saw a service: its network interface and IP family.
struct AnswerKey {
  int interface = 0;  // interface index
  bool ipv6 = false;  // the IP family the service was seen over
  std::string name;   // service instance name

  auto operator<=>(const AnswerKey&) const = default;
};

// One resolved answer.
struct Answer {
  AnswerKey key;
  std::string type;              // service type
  std::string domain;            // domain
  std::string host;              // SRV target host name
  uint16_t port = 0;             // SRV port
  std::string address;           // the resolved address in text form
  bool address_ipv6 = false;     // whether address is an IPv6 address
  std::vector<std::string> txt;  // TXT strings in record order
};

class AnswerSet {
 public:
  // Adds a resolved answer.
  void Add(const Answer& answer);
  // The daemon no longer sees the service at key: a service no longer seen
  // anywhere is dropped.
  void Remove(const AnswerKey& key);
  // One entry per instance name, in the order they were first resolved.
  std::vector<ResolvedService> Services() const;

 private:
  struct Entry {
    ResolvedService service;
    std::set<std::tuple<int, bool>> seen;  // (interface, ipv6) of the answers that are still valid
  };
  std::vector<Entry> entries_;  // in the order of their first answer
};

}  // namespace talveron::dnssd
