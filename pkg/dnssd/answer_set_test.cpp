/*
 * Exercises the merging of answers through Add, Remove and Services, without a daemon. At builds
 * answers that share type, domain and host, so a test spells out only what matters to it, and
 * Names reduces a result to its instance names in order. Each test starts from an empty AnswerSet,
 * as the order of the calls decides what is expected.
 */
#include "pkg/dnssd/answer_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talveron::dnssd {
namespace {

constexpr int kEth0 = 2;
constexpr int kLo = 1;

Answer At(int interface, bool ipv6, std::string name, std::string address, uint16_t port = 9000,
          std::vector<std::string> txt = {"api_version=1"}) {
  Answer a;
  a.key = AnswerKey{interface, ipv6, std::move(name)};
  a.type = "_talveron-server._tcp";
  a.domain = "local";
  a.host = "vm.local";
  a.port = port;
  a.address = std::move(address);
  // A colon occurs in IPv6 text and not in dotted IPv4, so the family of the address follows from
  // its text.
  a.address_ipv6 = a.address.find(':') != std::string::npos;
  a.txt = std::move(txt);
  return a;
}

std::vector<std::string> Names(const std::vector<ResolvedService>& services) {
  std::vector<std::string> out;
  for (const auto& s : services) out.push_back(s.name);
  return out;
}

TEST(DnssdAnswerSetTest, OneServiceSeenOnEveryInterfaceAndFamilyIsOneEntry) {
  AnswerSet set;
  set.Add(At(kEth0, true, "vm", "fd00::2", 9000, {"server_id=vm", "api_version=1"}));
  // This answer carries the default TXT list without server_id, so the check on s.txt shows that
  // later answers do not replace the first one's.
  set.Add(At(kEth0, false, "vm", "192.0.2.2"));
  set.Add(At(kLo, false, "vm", "127.0.0.1"));
  set.Add(At(kEth0, false, "vm", "192.0.2.2"));  // resolved again: the address once

  auto services = set.Services();
  ASSERT_EQ(services.size(), 1u);
  const ResolvedService& s = services[0];
  EXPECT_EQ(s.name, "vm");
  EXPECT_EQ(s.type, "_talveron-server._tcp");
  EXPECT_EQ(s.domain, "local");
  EXPECT_EQ(s.host, "vm.local");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.ipv4, (std::vector<std::string>{"192.0.2.2", "127.0.0.1"}));
  EXPECT_EQ(s.ipv6, (std::vector<std::string>{"fd00::2"}));
  EXPECT_EQ(s.txt, (std::vector<std::string>{"server_id=vm", "api_version=1"})) << "the first answer's TXT";
}

TEST(DnssdAnswerSetTest, ServicesKeepTheOrderOfTheirFirstAnswer) {
  AnswerSet set;
  set.Add(At(kEth0, false, "b", "192.0.2.7"));
  set.Add(At(kEth0, false, "a", "192.0.2.8"));
  // A second answer for b must not move it behind a.
  set.Add(At(kEth0, true, "b", "fd00::7"));
  EXPECT_EQ(Names(set.Services()), (std::vector<std::string>{"b", "a"}));
}

TEST(DnssdAnswerSetTest, AServiceGoneEverywhereIsDropped) {
  struct Case {
    const char* what;
    std::vector<AnswerKey> removed;
    std::vector<std::string> names;
  };
  // vm is seen over both families on kEth0, so it goes only when both are removed. The kLo case
  // names a place never added, and removing it must leave both services in the list.
  const std::vector<Case> cases = {
      {"nothing removed", {}, {"vm", "other"}},
      {"gone on one family", {{kEth0, true, "vm"}}, {"vm", "other"}},
      {"gone on both", {{kEth0, true, "vm"}, {kEth0, false, "vm"}}, {"other"}},
      {"unknown service", {{kEth0, false, "nobody"}}, {"vm", "other"}},
      {"other interface of the name", {{kLo, false, "vm"}}, {"vm", "other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerSet set;
    set.Add(At(kEth0, false, "vm", "192.0.2.2"));
    set.Add(At(kEth0, true, "vm", "fd00::2"));
    set.Add(At(kEth0, false, "other", "192.0.2.3"));
    for (const AnswerKey& k : c.removed) set.Remove(k);
    EXPECT_EQ(Names(set.Services()), c.names);
  }
}

TEST(DnssdAnswerSetTest, AServiceBackAfterGoodbyeCountsAsNew) {
  AnswerSet set;
  set.Add(At(kEth0, false, "vm", "192.0.2.2", 9000));
  set.Add(At(kEth0, false, "other", "192.0.2.3"));
  set.Remove({kEth0, false, "vm"});
  set.Add(At(kEth0, false, "vm", "192.0.2.9", 9100));
  auto services = set.Services();
  // Removal discarded the old entry, so vm is appended after other and starts with the new port
  // and address; the earlier address must not come back.
  ASSERT_EQ(Names(services), (std::vector<std::string>{"other", "vm"}));
  EXPECT_EQ(services[1].port, 9100);
  EXPECT_EQ(services[1].ipv4, (std::vector<std::string>{"192.0.2.9"}));
}

}  // namespace
}  // namespace talveron::dnssd
