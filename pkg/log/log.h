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
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::log {

enum class Level : int8_t { kTrace = -8, kDebug = -4, kInfo = 0, kWarn = 4, kError = 8, kFatal = 12 };

// "TRACE" ... "FATAL", "UNKNOWN" for any other value.
std::string_view LevelName(Level level);
// Never fails: unknown text gives Info.
Level ParseLevel(std::string_view text);

// One key/value pair of a record. Values take their JSON form: texts,
// numbers, booleans, lists and maps as JSON; an error as its message text;
// a time as RFC 3339 text; a duration as its count of nanoseconds. Values
// other than these (a core::Json, or what converts to one) need
// pkg/core/json.h where the field is made.
struct Field {
  std::string key;
  std::shared_ptr<const core::Json> value;  // never null; copies share it

  Field(std::string k, const core::Json& v);
  Field(std::string k, core::Json&& v);
  Field(std::string k, std::nullptr_t);
  Field(std::string k, const char* v);
  Field(std::string k, std::string_view v);
  Field(std::string k, const std::string& v);
  Field(std::string k, std::string&& v);
  Field(std::string k, const core::Error& v);
  Field(std::string k, const core::Time& v);
  Field(std::string k, core::Duration v);
  Field(std::string k, bool v);
  Field(std::string k, int v);
  Field(std::string k, unsigned v);
  Field(std::string k, long v);
  Field(std::string k, unsigned long v);
  Field(std::string k, long long v);
  Field(std::string k, unsigned long long v);
  Field(std::string k, double v);
  Field(std::string k, const std::vector<std::string>& v);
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
  // Binds a value of any type Field takes (text, number, time ...).
  template <typename V>
  Logger WithField(std::string key, V&& value) const {
    return WithField(Field(std::move(key), std::forward<V>(value)));
  }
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
