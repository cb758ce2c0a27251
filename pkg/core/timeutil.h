// Instants and durations with the text forms used across the system.
//
// Time is an instant with nanosecond precision whose zero value is
// 0001-01-01T00:00:00Z (the "unset" time of records). Duration text is
// "1h0m0s", "1m30s", "1.5s", "300ms", "850µs", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::core {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;
  static Time Now();
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixNano(int64_t nanos);
  static Time FromUnixMilli(int64_t millis);
  template <typename D>
  static Time FromTimePoint(std::chrono::time_point<std::chrono::system_clock, D> tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return FromUnixNano(ns);
  }

  bool IsZero() const { return secs_ == kZeroSeconds && nanos_ == 0; }
  int64_t Unix() const { return secs_; }
  int64_t UnixMilli() const { return secs_ * 1000 + nanos_ / 1000000; }
  int64_t UnixNano() const { return secs_ * 1000000000 + nanos_; }
  int32_t Nanosecond() const { return nanos_; }
  std::chrono::system_clock::time_point ToTimePoint() const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const;
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  // Truncated to a multiple of d since the zero time (d <= 0 returns *this).
  Time Truncate(Duration d) const;

  // RFC 3339 with nanoseconds, trailing zeros of the fraction dropped:
  // "2026-12-16T12:00:00.5Z". Always UTC.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without fraction: "2026-12-16T12:00:00Z".
  std::string FormatRFC3339() const;
  // The database text form: "2026-12-16 12:00:00.5 +0000 UTC".
  std::string FormatDB() const;
  // Formats with a strftime pattern in the local time zone (file names).
  std::string FormatLocal(const char* strftime_pattern) const;

  // Accepts RFC 3339 with or without fraction and with Z or an offset.
  static Result<Time> ParseRFC3339(std::string_view text);
  // Accepts the database form, SQLite's CURRENT_TIMESTAMP form
  // "YYYY-MM-DD HH:MM:SS[.fff]" (UTC) and RFC 3339.
  static Result<Time> ParseDB(std::string_view text);

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800LL;  // 0001-01-01 in Unix seconds
  int64_t secs_ = kZeroSeconds;
  int32_t nanos_ = 0;
};

// Formats like "1h0m0s", "1m30s", "1.5s", "300ms", "850µs", "12ns", "0s".
std::string FormatDuration(Duration d);
// Parses the same forms (units ns, us, µs, ms, s, m, h; sign; fractions;
// several units as in "1h30m"); "0" alone is accepted.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace talveron::core
