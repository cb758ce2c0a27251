/*
 * Decides how a file request is answered from the method, headers, size and modification time
 * alone, without opening the file. AnswerForFile tests the date and tag conditions first and
 * returns early when one settles the answer; only then does it look at ranges. ParseRanges turns
 * the header into a list, Resolve maps each entry to an offset and length, and the number of parts
 * left picks 200, 206 or 416. ParseHTTPDate brings the header dates to Unix seconds so that they
 * compare directly with the modification time.
 */
#include "internal/server/http/static_file.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "pkg/core/media_type.h"

namespace talveron::server::http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseUint(std::string_view s, uint64_t* out) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the conversion
  // below cannot overflow. Longer input is refused even when the extra digits are leading zeros.
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// One "first-last", "first-" or "-suffix" of a Range header.
struct ByteRange {
  // Empty only for the suffix form. ParseRanges then always fills last, which Resolve dereferences
  // without a check.
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;  // or the suffix length when first is empty
};

// The ranges of a "bytes=" header; nothing when it cannot be read.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header) {
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return std::nullopt;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    // Only the header is lowered, so kUnit must stay in lower case. The cast keeps bytes above 127
    // from reaching tolower as negative values, which is undefined.
    if (std::tolower(static_cast<unsigned char>(header[i])) != kUnit[i]) return std::nullopt;
  }
  header.remove_prefix(kUnit.size());
  std::vector<ByteRange> out;
  while (true) {
    size_t comma = header.find(',');
    std::string_view part = Trim(header.substr(0, comma));
    // Empty list elements are skipped, so "bytes=,0-1" reads as one range. If nothing else is
    // there, the check after the loop rejects the header.
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = Trim(part.substr(0, dash));
      std::string_view b = Trim(part.substr(dash + 1));
      ByteRange r;
      uint64_t v = 0;
      if (a.empty()) {
        if (!ParseUint(b, &v)) return std::nullopt;
        r.last = v;
      } else {
        if (!ParseUint(a, &v)) return std::nullopt;
        r.first = v;
        if (!b.empty()) {
          // One reversed or unreadable element spoils the whole header, not just itself:
          // AnswerForFile then ignores the Range.
          if (!ParseUint(b, &v) || v < *r.first) return std::nullopt;
          r.last = v;
        }
      }
      out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The part of the file a range names; nothing when it lies outside.
std::optional<std::pair<uint64_t, uint64_t>> Resolve(const ByteRange& r, uint64_t size) {
  if (!r.first) {
    if (*r.last == 0 || size == 0) return std::nullopt;
    // With 100 bytes, "-3" gives (97, 3), while "-300" is cut to 100 and gives (0, 100), so size -
    // n cannot wrap.
    uint64_t n = std::min(*r.last, size);
    return std::make_pair(size - n, n);
  }
  if (*r.first >= size) return std::nullopt;
  // The test above leaves size at least 1, so size - 1 cannot wrap. With size 100, "95-500" ends
  // at 99 and has length 5.
  uint64_t end = r.last ? std::min(*r.last, size - 1) : size - 1;
  return std::make_pair(*r.first, end - *r.first + 1);
}

// Both tables follow the order of tm_wday and tm_mon, which count from 0 at Sunday and January.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(std::string_view m) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == m) return static_cast<int>(i);
  }
  return -1;
}

bool Digits(std::string_view s, int* out) {
  uint64_t v = 0;
  // The bound makes the narrowing to int lossless.
  if (!ParseUint(s, &v) || v > 100000) return false;
  *out = static_cast<int>(v);
  return true;
}

// "08:49:37"
bool ParseClock(std::string_view s, struct tm* tm) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  // Fields are written as they are read, so tm may be half filled on failure; ParseHTTPDate drops
  // it then. Second 60 is allowed for a leap second.
  return Digits(s.substr(0, 2), &tm->tm_hour) && Digits(s.substr(3, 2), &tm->tm_min) &&
         Digits(s.substr(6, 2), &tm->tm_sec) && tm->tm_hour < 24 && tm->tm_min < 60 && tm->tm_sec < 61;
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    // A run of spaces is one gap, so the padded day in "Nov  6" still leaves asctime dates at five
    // words.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // The names are string literals, so data() ends in the zero byte that %s needs.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(tm.tm_wday)].data(),
                tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::vector<std::string_view> w = Words(Trim(text));
  struct tm tm{};
  int year = 0;
  // The word count separates the forms: six, four or five. The weekday is not compared with the
  // date.
  if (w.size() == 6 && w[0].size() == 4 && w[0].back() == ',' && w[5] == "GMT") {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    tm.tm_mon = MonthIndex(w[2]);
    if (w[1].size() != 2 || w[3].size() != 4 || !Digits(w[1], &tm.tm_mday) || !Digits(w[3], &year) ||
        !ParseClock(w[4], &tm)) {
      return std::nullopt;
    }
  } else if (w.size() == 4 && w[0].ends_with(',') && w[3] == "GMT") {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view d = w[1];
    if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
    tm.tm_mon = MonthIndex(d.substr(3, 3));
    if (!Digits(d.substr(0, 2), &tm.tm_mday) || !Digits(d.substr(7, 2), &year) || !ParseClock(w[2], &tm)) {
      return std::nullopt;
    }
    // Year 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    year += year < 70 ? 2000 : 1900;
  } else if (w.size() == 5) {
    // asctime: Sun Nov  6 08:49:37 1994
    tm.tm_mon = MonthIndex(w[1]);
    if (w[2].size() > 2 || !Digits(w[2], &tm.tm_mday) || w[4].size() != 4 || !Digits(w[4], &year) ||
        !ParseClock(w[3], &tm)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // An unknown month name arrives here as -1 from MonthIndex, whichever form was read.
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  tm.tm_year = year - 1900;
  // timegm takes the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

FileAnswer AnswerForFile(std::string_view method, const Headers& request, uint64_t size, int64_t modified_unix) {
  FileAnswer out;
  // A time of zero or below counts as unknown: no Last-Modified is sent, the date conditions are
  // skipped and an If-Range cannot match.
  const bool has_time = modified_unix > 0;
  if (has_time) out.headers.Set("Last-Modified", FormatHTTPDate(modified_unix));
  out.headers.Set("Accept-Ranges", "bytes");
  out.offset = 0;
  out.length = size;

  if (has_time && request.Has("If-Unmodified-Since") && !request.Has("If-Match")) {
    if (auto since = ParseHTTPDate(request.Get("If-Unmodified-Since")); since && modified_unix > *since) {
      out.status = 412;
      return out;
    }
  }
  const bool get_or_head = method == "GET" || method == "HEAD";
  // The mere presence of this header shuts out If-Modified-Since, so a tag that does not match
  // leads on to the file even when the date alone would give 304.
  if (request.Has("If-None-Match")) {
    // No entity tags are made: only "*" matches.
    if (Trim(request.Get("If-None-Match")) == "*" && get_or_head) {
      out.status = 304;
      return out;
    }
  } else if (has_time && get_or_head && request.Has("If-Modified-Since")) {
    if (auto since = ParseHTTPDate(request.Get("If-Modified-Since")); since && modified_unix <= *since) {
      out.status = 304;
      return out;
    }
  }

  if (method != "GET" || !request.Has("Range")) return out;
  if (request.Has("If-Range")) {
    auto when = ParseHTTPDate(request.Get("If-Range"));
    // The date must be equal, not just recent enough, or a client could join pieces of two
    // versions of the file.
    if (!when || !has_time || *when != modified_unix) return out;
  }
  auto ranges = ParseRanges(request.Get("Range"));
  if (!ranges) return out;
  std::vector<std::pair<uint64_t, uint64_t>> parts;
  for (const ByteRange& r : *ranges) {
    // Ranges outside the file drop out here: "0-1,500-600" on 100 bytes leaves one part and ends
    // as 206.
    if (auto part = Resolve(r, size)) parts.push_back(*part);
  }
  if (parts.empty()) {
    out.status = 416;
    out.length = 0;
    out.headers.Set("Content-Range", "bytes */" + std::to_string(size));
    return out;
  }
  if (parts.size() > 1) return out;
  out.status = 206;
  out.offset = parts[0].first;
  out.length = parts[0].second;
  // The last position is inclusive: offset 10 and length 10 give "10-19". Resolve yields no empty
  // part, so the subtraction cannot wrap.
  out.headers.Set("Content-Range", "bytes " + std::to_string(out.offset) + "-" +
                                       std::to_string(out.offset + out.length - 1) + "/" + std::to_string(size));
  return out;
}

std::string MediaTypeForName(std::string_view name) {
  return core::MediaTypeByExtension(name).value_or("application/octet-stream");
}

}  // namespace talveron::server::http
