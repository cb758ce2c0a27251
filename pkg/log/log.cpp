#include "pkg/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/json_append.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/async_writer.h"

namespace talveron::log {

struct Logger::Shared {
  // One record at a time: held around each line's single write, so lines of
  // different threads never interleave. The writer is called with it held
  // (that is its purpose), so a Writer must never log through a logger that
  // writes to it.
  core::Mutex mu;
  std::shared_ptr<Writer> out GUARDED_BY(mu);  // set before the logger is shared
  std::atomic<int8_t> level{0};                // read and written without mu

  // Formats and writes one record of logger: its bound fields, then the
  // given ones.
  static void Emit(const Logger& logger, Level level, std::string_view msg, const Field* fields, size_t count);
};

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // lost, by design: logging never fails its caller
      off += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

class Multi : public Writer {
 public:
  explicit Multi(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  void Write(std::string_view line) override {
    for (auto& w : ws_) {
      if (w) w->Write(line);
    }
  }

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};

// The trace identifier is stored under this key wrapped in a type of its
// own, so a value another package stores under the same key is never taken
// for it.
const std::string kTraceKey = "talveron.log.trace_id";
struct TraceIDValue {
  std::string id;
};

// Date and clock part ("2006-01-02T15:04:05") and offset ("Z", "+08:00") of
// the last second formatted on this thread: records come in bursts within
// one second, and the local-time conversion takes a process-wide lock.
struct SecondCache {
  bool valid = false;
  int64_t secs = 0;
  std::string clock;
  std::string offset;
};

}  // namespace

std::string FormatRecordTime(core::Time t) {
  thread_local SecondCache cache;
  const int64_t secs = t.Unix();
  if (!cache.valid || cache.secs != secs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return t.FormatRFC3339Nano();
    cache.clock = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff / 60;  // whole minutes, as RFC 3339 writes them
    if (off == 0) {
      cache.offset.assign(1, 'Z');
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      cache.offset = fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
    }
    cache.secs = secs;
    cache.valid = true;
  }
  std::string out = cache.clock;
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    char frac[10];
    int len = 9;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  out += cache.offset;
  return out;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

Level ParseLevel(std::string_view text) {
  std::string t(core::TrimSpace(text));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "trace") return Level::kTrace;
  if (t == "debug") return Level::kDebug;
  if (t == "info") return Level::kInfo;
  if (t == "warn" || t == "warning") return Level::kWarn;
  if (t == "error") return Level::kError;
  if (t == "fatal") return Level::kFatal;
  return Level::kInfo;
}

std::shared_ptr<Writer> StdoutWriter() {
  static std::shared_ptr<Writer> w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

std::shared_ptr<Writer> MultiWriter(std::vector<std::shared_ptr<Writer>> writers) {
  return std::make_shared<Multi>(std::move(writers));
}

Field::Field(std::string k, const core::Json& v) : key(std::move(k)), value(std::make_shared<const core::Json>(v)) {}
Field::Field(std::string k, core::Json&& v)
    : key(std::move(k)), value(std::make_shared<const core::Json>(std::move(v))) {}
Field::Field(std::string k, std::nullptr_t) : Field(std::move(k), core::Json(nullptr)) {}
Field::Field(std::string k, const char* v) : Field(std::move(k), v ? core::Json(v) : core::Json(nullptr)) {}
Field::Field(std::string k, std::string_view v) : Field(std::move(k), core::Json(std::string(v))) {}
Field::Field(std::string k, const std::string& v) : Field(std::move(k), core::Json(v)) {}
Field::Field(std::string k, std::string&& v) : Field(std::move(k), core::Json(std::move(v))) {}
Field::Field(std::string k, const core::Error& v) : Field(std::move(k), core::Json(v.Message())) {}
Field::Field(std::string k, const core::Time& v) : Field(std::move(k), core::Json(v.FormatRFC3339Nano())) {}
Field::Field(std::string k, core::Duration v) : Field(std::move(k), core::Json(static_cast<int64_t>(v.count()))) {}
Field::Field(std::string k, bool v) : Field(std::move(k), core::Json(v)) {}
Field::Field(std::string k, int v) : Field(std::move(k), core::Json(v)) {}
Field::Field(std::string k, unsigned v) : Field(std::move(k), core::Json(v)) {}
Field::Field(std::string k, long v) : Field(std::move(k), core::Json(v)) {}
Field::Field(std::string k, unsigned long v) : Field(std::move(k), core::Json(v)) {}
Field::Field(std::string k, long long v) : Field(std::move(k), core::Json(v)) {}
Field::Field(std::string k, unsigned long long v) : Field(std::move(k), core::Json(v)) {}
Field::Field(std::string k, double v) : Field(std::move(k), core::Json(v)) {}
Field::Field(std::string k, const std::vector<std::string>& v) : Field(std::move(k), core::Json(v)) {}

Logger::Logger() {
  shared_ = std::make_shared<Shared>();
  shared_->out = StdoutWriter();
  shared_->level.store(static_cast<int8_t>(Level::kInfo));
  bound_ = std::make_shared<const std::vector<Field>>();
}

Logger Logger::New(Level level, std::shared_ptr<Writer> out) {
  Logger l;
  if (out) {
    core::MutexLock lock(l.shared_->mu);  // nobody else sees it yet; taken for the analysis
    l.shared_->out = std::move(out);
  }
  l.shared_->level.store(static_cast<int8_t>(level));
  return l;
}

bool Logger::Enabled(Level level) const {
  return static_cast<int8_t>(level) >= shared_->level.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Field>& fields) const {
  if (Enabled(level)) Shared::Emit(*this, level, msg, fields.data(), fields.size());
}

void Logger::Shared::Emit(const Logger& logger, Level level, std::string_view msg, const Field* fields, size_t count) {
  // Built by hand rather than as a JSON object: keys may repeat and must
  // keep their order. Each part is appended in place.
  std::string line;
  line.reserve(256);
  line += "{\"time\":\"";
  line += FormatRecordTime(core::Time::Now());  // digits, '-', ':', '.', '+', 'Z' only
  line += "\",\"level\":\"";
  line += LevelName(level);  // upper-case letters only
  line += "\",\"msg\":";
  core::MarshalStringTo(line, msg);
  auto append = [&line](const Field& f) {
    line += ',';
    core::MarshalStringTo(line, f.key);
    line += ':';
    core::MarshalTo(line, *f.value);
  };
  for (const auto& f : *logger.bound_) append(f);
  for (size_t i = 0; i < count; ++i) append(fields[i]);
  line += "}\n";
  Shared& shared = *logger.shared_;
  core::MutexLock lock(shared.mu);
  if (shared.out) shared.out->Write(line);
}

void Logger::Trace(std::string_view msg, std::initializer_list<Field> fields) const {
  if (Enabled(Level::kTrace)) Shared::Emit(*this, Level::kTrace, msg, fields.begin(), fields.size());
}
void Logger::Debug(std::string_view msg, std::initializer_list<Field> fields) const {
  if (Enabled(Level::kDebug)) Shared::Emit(*this, Level::kDebug, msg, fields.begin(), fields.size());
}
void Logger::Info(std::string_view msg, std::initializer_list<Field> fields) const {
  if (Enabled(Level::kInfo)) Shared::Emit(*this, Level::kInfo, msg, fields.begin(), fields.size());
}
void Logger::Warn(std::string_view msg, std::initializer_list<Field> fields) const {
  if (Enabled(Level::kWarn)) Shared::Emit(*this, Level::kWarn, msg, fields.begin(), fields.size());
}
void Logger::Error(std::string_view msg, std::initializer_list<Field> fields) const {
  if (Enabled(Level::kError)) Shared::Emit(*this, Level::kError, msg, fields.begin(), fields.size());
}
void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields) const {
  Shared::Emit(*this, Level::kFatal, msg, fields.begin(), fields.size());
  // The record, and every one before it, is out before the process ends.
  FlushAsyncWriters();
  std::_Exit(1);
}

Logger Logger::WithField(const Field& field) const {
  Logger l = *this;
  auto v = std::make_shared<std::vector<Field>>(*bound_);
  v->push_back(field);
  l.bound_ = std::move(v);
  return l;
}

Logger Logger::WithField(std::string key, core::Json value) const {
  return WithField(Field(std::move(key), std::move(value)));
}

Logger Logger::WithFields(const std::map<std::string, core::Json>& fields) const {
  Logger l = *this;
  auto v = std::make_shared<std::vector<Field>>(*bound_);
  for (const auto& [k, val] : fields) v->emplace_back(k, val);
  l.bound_ = std::move(v);
  return l;
}

Logger Logger::WithTraceID(std::string_view trace_id) const { return WithField("trace_id", std::string(trace_id)); }

Logger Logger::WithError(const std::optional<core::Error>& err) const {
  if (!err) return *this;
  return WithField("error", err->Message());
}

void Logger::SetLevel(Level level) const { shared_->level.store(static_cast<int8_t>(level)); }

Level Logger::GetLevel() const { return static_cast<Level>(shared_->level.load()); }

std::string GenerateTraceID() { return core::HexEncode(core::RandomBytes(16)); }

core::Context ContextWithTraceID(const core::Context& ctx, std::string trace_id) {
  return ctx.WithValue(kTraceKey, TraceIDValue{std::move(trace_id)});
}

std::string TraceIDFromContext(const core::Context& ctx) {
  const TraceIDValue* v = ctx.Value<TraceIDValue>(kTraceKey);
  return v ? v->id : "";
}

}  // namespace talveron::log
