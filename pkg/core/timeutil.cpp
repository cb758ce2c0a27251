/*
 * Converts instants and durations to text and back in integer arithmetic. Parsing an instant goes
 * through ParseDateTime, which counts the written clock time as if it were UTC; the caller then
 * subtracts the offset ParseOffset read and hands seconds and nanoseconds to FromUnix. Formatting
 * in UTC runs the other way, through CivilFromSeconds. The parsing helpers share a cursor, pos, so
 * they must be called in the order of the text, and a TimeProblem that stays empty unless a
 * well-shaped value is out of range.
 */
#include "pkg/core/timeutil.h"

#include <fmt/format.h>
#include <ctime>

#include <limits>

#include "pkg/core/text.h"

namespace talveron::core {
namespace {

// Days from civil date (proleptic Gregorian), after H. Hinnant.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the very end. 1970-01-01 becomes year 1969 with doy 306, in era 4 with doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0, the Unix epoch.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d, hh, mm, ss;
};

Civil CivilFromSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so a time before 1970 needs a day borrowed: -1 gives days 0
  // and rem -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. On the last day of an era, doe
  // 146096, they give 146096 - 100 + 4 - 1 = 145999 and year 399; without the last term it would
  // be 146000 and year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  return Civil{y,
               m,
               d,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

// Expects nanos within 0 to 999999999. Padding to nine digits keeps the leading zeros: 5000000
// becomes 005000000 and then ".005".
std::string Fraction(int32_t nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format("{:09d}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

// Reads exactly n digits. pos and out change only on success, so a failed read leaves the cursor
// where it was.
bool ReadDigits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, since it indexes the table; ParseDateTime checks the month before it asks.
int64_t DaysInMonth(int64_t y, int64_t m) {
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Why a text that has the shape of a time still names no instant; empty
// when it only lacks the shape.
struct TimeProblem {
  std::string reason;
};

// Parses "YYYY-MM-DD<sep>HH:MM:SS[.frac]" and returns the position after it.
// Values that name no real date or time of day (30 February, hour 24,
// second 60) are refused rather than rolled over into the next unit.
bool ParseDateTime(std::string_view s, size_t& pos, char sep, int64_t& secs, int32_t& nanos, TimeProblem& why) {
  int64_t y, mo, d, h, mi, se;
  if (!ReadDigits(s, pos, 4, y) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, mo) || !Expect(s, pos, '-') ||
      !ReadDigits(s, pos, 2, d))
    return false;
  if (pos >= s.size()) return false;
  if (s[pos] != sep && !(sep == 'T' && s[pos] == 't')) return false;
  ++pos;
  if (!ReadDigits(s, pos, 2, h) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, mi) || !Expect(s, pos, ':') ||
      !ReadDigits(s, pos, 2, se))
    return false;
  // Ranges are checked only once the date and the time have been read, so a text that breaks off
  // early gets no reason. The month comes first because DaysInMonth relies on it.
  if (mo < 1 || mo > 12) {
    why.reason = fmt::format("月份 {:02d} 不在 01 到 12 之间", mo);
    return false;
  }
  if (d < 1 || d > DaysInMonth(y, mo)) {
    why.reason = fmt::format("{:04d} 年 {} 月没有第 {} 日", y, mo, d);
    return false;
  }
  if (h > 23) {
    why.reason = fmt::format("小时 {:02d} 不在 00 到 23 之间", h);
    return false;
  }
  if (mi > 59) {
    why.reason = fmt::format("分钟 {:02d} 不在 00 到 59 之间", mi);
    return false;
  }
  if (se > 59) {
    why.reason = fmt::format("秒 {:02d} 不在 00 到 59 之间", se);
    return false;
  }
  nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    int digits = 0;
    // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return false;
    // Scales a short fraction up to nanoseconds: ".5" has frac 5 and one digit, and eight more
    // factors of ten make 500000000.
    while (digits < 9) {
      frac *= 10;
      ++digits;
    }
    nanos = static_cast<int32_t>(frac);
  }
  secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
  return true;
}

// Reads a numeric offset "+hh:mm" (with_colon) or "+hhmm" at pos and
// returns it in seconds east of UTC. An offset of 24 hours or more, or
// with 60 minutes or more, is refused.
bool ParseOffset(std::string_view s, size_t& pos, bool with_colon, int64_t& offset, TimeProblem& why) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  const size_t start = pos;
  const int64_t sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int64_t oh, om;
  if (!ReadDigits(s, pos, 2, oh) || (with_colon && !Expect(s, pos, ':')) || !ReadDigits(s, pos, 2, om)) return false;
  // Both numbers are read before this check so that the reason can quote the whole offset, as in
  // "+25:00".
  if (oh > 23 || om > 59) {
    why.reason = fmt::format("时区偏移 {} 超出范围（小时 00 到 23，分钟 00 到 59）", s.substr(start, pos - start));
    return false;
  }
  offset = sign * (oh * 3600 + om * 60);
  return true;
}

Error TimeParseError(std::string_view text, const TimeProblem& why = {}) {
  std::string message = "无法解析时间 " + Quote(text);
  if (!why.reason.empty()) message += ": " + why.reason;
  return Error::New(std::move(message));
}

}  // namespace

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

// Accepts nanos of either sign and brings them into 0 to 999999999, which the defaulted comparison
// of secs_ and then nanos_ depends on. FromUnix(0, -1) becomes second -1 with 999999999
// nanoseconds.
Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  t.secs_ = seconds;
  t.nanos_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::FromUnixNano(int64_t nanos) { return FromUnix(0, nanos); }
Time Time::FromUnixMilli(int64_t millis) { return FromUnix(millis / 1000, (millis % 1000) * 1000000); }

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs_) + nanoseconds(nanos_)));
}

// Splitting d first keeps the nanosecond sum below two billion, and FromUnix carries the excess:
// 0.7 s plus 0.5 s passes 1200000000 and yields one more second and 200000000.
Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  return FromUnix(secs_ + ns / 1000000000, nanos_ + ns % 1000000000);
}

// The difference is formed in 128 bits because 64-bit nanoseconds reach only about 292 years;
// subtracting the zero time from a date in 2026 therefore gives the largest Duration.
Duration Time::Sub(Time o) const {
  // Saturates like the rest of the system expects for far-apart instants.
  __int128 diff = static_cast<__int128>(secs_ - o.secs_) * 1000000000 + (nanos_ - o.nanos_);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration(std::numeric_limits<int64_t>::max());
  if (diff < std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(diff));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Multiples are counted from the zero time, not from 1970. That day was a Monday, so truncating
  // to seven days lands on a Monday, whereas counting from the Unix epoch would land on a
  // Thursday.
  __int128 since_zero = static_cast<__int128>(secs_ - kZeroSeconds) * 1000000000 + nanos_;
  since_zero -= since_zero % d.count();
  Time t;
  t.secs_ = kZeroSeconds + static_cast<int64_t>(since_zero / 1000000000);
  t.nanos_ = static_cast<int32_t>(since_zero % 1000000000);
  return t;
}

std::string Time::FormatRFC3339Nano() const {
  Civil c = CivilFromSeconds(secs_);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", c.y, c.m, c.d, c.hh, c.mm, c.ss, Fraction(nanos_));
}

std::string Time::FormatRFC3339() const {
  Civil c = CivilFromSeconds(secs_);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.y, c.m, c.d, c.hh, c.mm, c.ss);
}

std::string Time::FormatDB() const {
  Civil c = CivilFromSeconds(secs_);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} +0000 UTC", c.y, c.m, c.d, c.hh, c.mm, c.ss,
                     Fraction(nanos_));
}

std::string Time::FormatLocal(const char* pattern) const {
  std::time_t tt = static_cast<std::time_t>(secs_);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[256];
  // strftime returns 0 when the result and its terminator do not fit in buf, which gives an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  size_t pos = 0;
  int64_t secs;
  int32_t nanos;
  TimeProblem why;
  if (!ParseDateTime(s, pos, 'T', secs, nanos, why)) return Fail(TimeParseError(s, why));
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int64_t offset;
    if (!ParseOffset(s, pos, /*with_colon=*/true, offset, why)) return Fail(TimeParseError(s, why));
    // A zone east of UTC is ahead of it, so the offset is subtracted: 00:30 at +23:59 is 00:31 UTC
    // on the day before.
    secs -= offset;
  }
  if (pos != s.size()) return Fail(TimeParseError(s));
  return FromUnix(secs, nanos);
}

Result<Time> Time::ParseDB(std::string_view s) {
  // Index 10 is the character right after "YYYY-MM-DD", which tells the two forms apart.
  if (s.size() > 10 && (s[10] == 'T' || s[10] == 't')) return ParseRFC3339(s);
  size_t pos = 0;
  int64_t secs;
  int32_t nanos;
  TimeProblem why;
  if (!ParseDateTime(s, pos, ' ', secs, nanos, why)) return Fail(TimeParseError(s, why));
  if (pos == s.size()) return FromUnix(secs, nanos);  // SQLite CURRENT_TIMESTAMP, UTC
  if (!Expect(s, pos, ' ')) return Fail(TimeParseError(s));
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t offset;
    if (!ParseOffset(s, pos, /*with_colon=*/false, offset, why)) return Fail(TimeParseError(s, why));
    secs -= offset;
    // Optional zone abbreviation ("UTC", "CST", ...).
    if (pos < s.size()) {
      if (!Expect(s, pos, ' ')) return Fail(TimeParseError(s));
      // The abbreviation is skipped without being compared with the offset, which alone decides
      // the instant: "-0100 XYZ" counts as one hour west of UTC.
      while (pos < s.size() &&
             ((s[pos] >= 'A' && s[pos] <= 'Z') || (s[pos] >= '0' && s[pos] <= '9') || s[pos] == '+' || s[pos] == '-'))
        ++pos;
    }
  } else if (s.substr(pos) == "UTC") {
    pos = s.size();
  }
  if (pos != s.size()) return Fail(TimeParseError(s));
  return FromUnix(secs, nanos);
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The smallest int64_t has no positive counterpart. Adding 1 before negating and again
  // afterwards in unsigned arithmetic yields 9223372036854775808 without overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int prec) {
    // v has prec fractional digits; returns "int[.frac]" without trailing zeros.
    uint64_t pow = 1;
    for (int i = 0; i < prec; ++i) pow *= 10;
    std::string s = std::to_string(v / pow);
    uint64_t f = v % pow;
    if (f) {
      std::string fs = std::to_string(f);
      // Puts back the leading zeros to_string leaves out: 1005 with prec 3 has f 5, padded to
      // "005", giving "1.005".
      fs = std::string(static_cast<size_t>(prec) - fs.size(), '0') + fs;
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      s += "." + fs;
    }
    return s;
  };
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = frac(u, 3) + "µs";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs_total = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    uint64_t h = secs_total / 3600;
    uint64_t m = secs_total / 60 % 60;
    uint64_t s = secs_total % 60;
    std::string sec = frac(s * 1000000000ULL + nanos, 9) + "s";
    // Once hours appear the minutes are written even at zero, so 3600 s is "1h0m0s".
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto bad = [&] { return Fail(Error::New("无效的时长 " + Quote(orig))); };
  auto out_of_range = [&] { return Fail(Error::New("时长 " + Quote(orig) + " 超出可表示的范围")); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  // Summed exactly in nanoseconds; a negative total may reach one more
  // nanosecond than a positive one (the smallest duration).
  using Uint128 = unsigned __int128;
  const Uint128 limit = static_cast<Uint128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  Uint128 total = 0;
  while (!s.empty()) {
    size_t i = 0;
    Uint128 whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      // Checking after each digit keeps whole small enough that the next step cannot overflow 128
      // bits, however long the number is.
      if (whole > limit) return out_of_range();
      ++i;
      any = true;
    }
    // The fraction's first 18 digits count; later ones are below a
    // nanosecond even for hours.
    Uint128 frac = 0;
    Uint128 frac_scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (frac_scale < static_cast<Uint128>(1000000000000000000ULL)) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          frac_scale *= 10;
        }
        ++i;
        any = true;
      }
    }
    if (!any) return bad();
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    // The unit is whatever stands before the next digit or point, so "1h30m" yields "h" and then
    // "m". Units may come in any order and repeat, as the parts are simply added up.
    std::string_view unit = s.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000;
    else if (unit == "m")
      mult = 60ULL * 1000000000;
    else if (unit == "h")
      mult = 3600ULL * 1000000000;
    else if (unit.empty())
      return Fail(Error::New("时长 " + Quote(orig) + " 缺少单位"));
    else
      return Fail(Error::New("时长 " + Quote(orig) + " 的单位 " + Quote(unit) + " 未知"));
    // Compared by division: for hours the limit allows 2562047 whole ones, so "2562048h" stops
    // here.
    if (whole > limit / mult) return out_of_range();
    // The fraction rounds to the nearest nanosecond.
    total += whole * mult + (frac * mult + frac_scale / 2) / frac_scale;
    if (total > limit) return out_of_range();
    s.remove_prefix(u);
  }
  // Negated in 128 bits, since a total of 9223372036854775808 fits int64_t only once it is
  // negative.
  if (neg) return Duration(static_cast<int64_t>(-static_cast<__int128>(total)));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace talveron::core
