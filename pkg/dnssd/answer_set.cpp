/*
 * Folds answers that differ in interface, IP family or address into one entry per instance name,
 * found by a linear search. Add fills the entry and records where the service was seen; Remove
 * strikes one such place and drops the entry with the last.
 */
#include "pkg/dnssd/answer_set.h"

#include <algorithm>

namespace talveron::dnssd {

namespace {

void AddOnce(std::vector<std::string>& list, const std::string& item) {
  if (item.empty()) return;
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

void AnswerSet::Add(const Answer& answer) {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.service.name == answer.key.name; });
  if (it == entries_.end()) {
    Entry e;
    e.service.name = answer.key.name;
    e.service.type = answer.type;
    e.service.domain = answer.domain;
    e.service.host = answer.host;
    e.service.port = answer.port;
    e.service.txt = answer.txt;
    entries_.push_back(std::move(e));
    // push_back may move the entries and invalidate the iterator, so it is set again.
    it = std::prev(entries_.end());
  }
  it->seen.emplace(answer.key.interface, answer.key.ipv6);
  AddOnce(answer.address_ipv6 ? it->service.ipv6 : it->service.ipv4, answer.address);
}

void AnswerSet::Remove(const AnswerKey& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.service.name == key.name; });
  if (it == entries_.end()) return;
  // A place that was never recorded erases nothing, and addresses stay until the whole entry goes.
  it->seen.erase({key.interface, key.ipv6});
  if (it->seen.empty()) entries_.erase(it);
}

std::vector<ResolvedService> AnswerSet::Services() const {
  std::vector<ResolvedService> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.service);
  return out;
}

}  // namespace talveron::dnssd
