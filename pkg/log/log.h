// Structured JSON-lines logging.
//
// One record per line: {"time":..., "level":..., "msg":..., <bound fields>,
// <call fields>}. Loggers are cheap copies; copies made from one New share
// the output and one level setting.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::log {

enum class Level : int8_t { Trace = -8, Debug = -4, Info = 0, Warn = 4, Error = 8, Fatal = 12 };

// "TRACE" ... "FATAL", "UNKNOWN" for any other value.
std::string_view LevelName(Level level);
// Never fails: unknown text gives Info.
Level ParseLevel(std::string_view text);

// One key/value pair of a record. Values take their JSON form: texts,
// numbers, booleans, lists and maps as JSON; an error as its message text;
// a time as RFC 3339 text; a duration as its count of nanoseconds.
struct Field {
  std::string key;
  core::Json value;

  Field(std::string k, core::Json v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v ? core::Json(v) : core::Json(nullptr)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Field(std::string k, const core::Error& v) : key(std::move(k)), value(v.Message()) {}
  Field(std::string k, const core::Time& v) : key(std::move(k)), value(v.FormatRFC3339Nano()) {}
  Field(std::string k, core::Duration v) : key(std::move(k)), value(static_cast<int64_t>(v.count())) {}
  template <typename T>
  requires(std::is_arithmetic_v<T>) Field(std::string k, T v) : key(std::move(k)), value(v) {}
  Field(std::string k, const std::vector<std::string>& v) : key(std::move(k)), value(v) {}
};

// Destination of formatted lines. Write receives one whole line (with its
// trailing line feed) at a time, called with the logger's record lock held:
// it must not log through a logger that writes to it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard output.
std::shared_ptr<Writer> StdoutWriter();
// Passes each line to every writer in order.
std::shared_ptr<Writer> MultiWriter(std::vector<std::shared_ptr<Writer>> writers);

class Logger {
 public:
  // A logger writing to standard output at level info.
  Logger();
  static Logger New(Level level, std::shared_ptr<Writer> out = nullptr);

  void Trace(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  // Writes the record, then exits the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  // Writes at an arbitrary level with a field list built at run time.
  void Log(Level level, std::string_view msg, const std::vector<Field>& fields) const;
  bool Enabled(Level level) const;

  Logger WithField(std::string key, core::Json value) const;
  Logger WithField(const Field& field) const;
  Logger WithFields(const std::map<std::string, core::Json>& fields) const;
  Logger WithTraceID(std::string_view trace_id) const;
  Logger WithError(const std::optional<core::Error>& err) const;

  void SetLevel(Level level) const;
  Level GetLevel() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const std::vector<Field>> bound_;
};

// The "time" member of a record: RFC 3339 in the local time zone with the
// fraction of the second to the nanosecond, trailing zeros left out, and
// "Z" when the local offset is zero ("2026-12-16T20:00:00.5+08:00").
std::string FormatRecordTime(core::Time t);

// 32 lower-case hexadecimal characters from the random source.
std::string GenerateTraceID();
core::Context ContextWithTraceID(const core::Context& ctx, std::string trace_id);
std::string TraceIDFromContext(const core::Context& ctx);

}  // namespace talveron::log
