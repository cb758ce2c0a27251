#include "internal/server/http/handlers/paging.h"

#include <charconv>
#include <limits>

namespace talveron::server::http::handlers {

namespace {

// The text as a decimal integer with an optional sign; 0 when it is not one
// or does not fit.
int64_t ParseInt(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) {
    // Too large to hold: as large (or as small) as possible.
    if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return 0;
  }
  return negative ? -value : value;
}

}  // namespace

int64_t Page::Offset() const {
  int64_t out = 0;
  if (__builtin_mul_overflow(size, page - 1, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

Page ParsePageLimit(const Request& r, int64_t max_size) {
  Page p;
  p.page = ParseInt(r.query.Get("page"));
  if (p.page <= 0) p.page = 1;
  p.size = ParseInt(r.query.Get("page_size"));
  if (p.size <= 0) p.size = kDefaultPageSize;
  if (p.size > max_size) p.size = max_size;
  return p;
}

}  // namespace talveron::server::http::handlers
