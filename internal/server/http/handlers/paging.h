// Paging of list routes.
#pragma once

#include <cstdint>

#include "internal/server/http/request.h"

namespace talveron::server::http::handlers {

inline constexpr int64_t kDefaultPageSize = 50;
// Messages of a conversation, the user's artifacts.
inline constexpr int64_t kMaxPageSize = 200;
// Interactions, trace metering records, run and trace lists.
inline constexpr int64_t kMaxListPageSize = 100;

struct Page {
  int64_t page = 1;                 // >= 1
  int64_t size = kDefaultPageSize;  // 1 .. the maximum

  // size * (page - 1), or INT64_MAX when that does not fit (an empty page).
  int64_t Offset() const;
};

// "page": the first value as a decimal integer (optional sign); not a
// number, 0 or below gives 1. "page_size": the same; 0 or below gives 50,
// then at most max_size.
Page ParsePageLimit(const Request& r, int64_t max_size);

}  // namespace talveron::server::http::handlers
