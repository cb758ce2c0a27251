/*
 * Keeps header fields as a flat list of name and value pairs in insertion order. Lookup and
 * removal scan the list through one comparison that ignores case, so the spelling of a name is
 * stored but does not affect a match.
 */
#include "internal/server/http/headers.h"

#include <algorithm>

namespace talveron::server::http {

namespace {

// Folds only A to Z, whatever the locale; names of different lengths are unequal.
bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

// The new field goes to the end: with A, B stored, setting A leaves B, A.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

}  // namespace talveron::server::http
