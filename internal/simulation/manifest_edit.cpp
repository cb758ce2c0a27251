#include "internal/simulation/manifest_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <libfyaml.h>

#include "pkg/core/files.h"

namespace talveron::simulation {

namespace {

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// One parser event, freed when it goes out of scope.
class Event {
 public:
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  ~Event() {
    if (event_) fy_parser_event_free(parser_, event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  fy_event* get() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

size_t StartOf(fy_token* token) {
  const fy_mark* m = token ? fy_token_start_mark(token) : nullptr;
  return m ? m->input_pos : std::string::npos;
}
size_t EndOf(fy_token* token) {
  const fy_mark* m = token ? fy_token_end_mark(token) : nullptr;
  return m ? m->input_pos : std::string::npos;
}

std::string TokenText(fy_token* token) {
  size_t len = 0;
  const char* text = token ? fy_token_get_text(token, &len) : nullptr;
  return text ? std::string(text, len) : std::string();
}

// The byte range a scalar value occupies in the input: its tag, quotes and
// text (an anchor before it stays).
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

Span ScalarSpan(std::string_view data, fy_event* e) {
  fy_token* value = e->scalar.value;
  Span span{StartOf(value), EndOf(value)};
  fy_scalar_style style = fy_token_scalar_style(value);
  if (style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) {
    char quote = style == FYSS_SINGLE_QUOTED ? '\'' : '"';
    if (span.begin > 0 && data[span.begin - 1] == quote) --span.begin;
    if (span.end < data.size() && data[span.end] == quote) ++span.end;
  }
  if (e->scalar.tag) span.begin = std::min(span.begin, StartOf(e->scalar.tag));
  return span;
}

}  // namespace

core::Result<std::string> SetRuntimeManifestEnabled(std::string_view data, bool enabled) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return core::Fail("创建 YAML 解析器失败");
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return core::Fail("创建 YAML 解析器失败");
  if (fy_parser_set_string(parser.get(), data.data(), data.size()) != 0) return core::Fail("创建 YAML 解析器失败");

  auto syntax_error = [&]() -> core::Error {
    void* it = nullptr;
    if (fy_diag_error* err = fy_diag_errors_iterate(diag.get(), &it)) {
      return core::Error::New(fmt::format("第 {} 行第 {} 列：{}", err->line, err->column, err->msg ? err->msg : ""));
    }
    return core::Error::New("YAML 语法错误");
  };

  int documents = 0;
  size_t cut = data.size();  // where the first document's text ends
  int depth = 0;
  bool root_seen = false;
  bool root_is_map = false;
  bool expect_key = true;  // at depth 1 of the root mapping
  bool next_is_enabled_value = false;
  size_t key_end = 0;  // where the enabled key's text ends
  std::optional<Span> target;
  bool target_not_scalar = false;

  while (true) {
    Event ev(parser.get(), fy_parser_parse(parser.get()));
    if (!ev) {
      if (fy_parser_get_stream_error(parser.get())) return core::Fail(syntax_error());
      break;
    }
    fy_event* e = ev.get();
    if (e->type == FYET_STREAM_END) break;
    if (e->type == FYET_DOCUMENT_START) {
      if (++documents > 1) {
        const fy_mark* m = fy_event_start_mark(e);
        if (m) cut = m->input_pos;
        break;
      }
      continue;
    }
    if (e->type == FYET_DOCUMENT_END || e->type == FYET_STREAM_START || e->type == FYET_NONE) continue;

    bool opens = e->type == FYET_MAPPING_START || e->type == FYET_SEQUENCE_START;
    bool closes = e->type == FYET_MAPPING_END || e->type == FYET_SEQUENCE_END;
    if (!root_seen) {
      root_seen = true;
      root_is_map = e->type == FYET_MAPPING_START;
      if (!root_is_map) break;
      depth = 1;
      continue;
    }
    if (depth == 0) continue;  // after the root: only the next document's start matters
    if (closes) {
      --depth;
      if (depth == 0) continue;                  // end of the root mapping
      if (depth == 1) expect_key = !expect_key;  // a collection key or value ended
      continue;
    }
    if (opens) {
      if (depth == 1 && next_is_enabled_value) {
        target_not_scalar = true;
        next_is_enabled_value = false;
      }
      ++depth;
      continue;
    }
    if (depth != 1) continue;
    // A scalar or alias directly in the root mapping.
    if (expect_key) {
      if (!target && !target_not_scalar && e->type == FYET_SCALAR && TokenText(e->scalar.value) == "enabled") {
        next_is_enabled_value = true;
        key_end = EndOf(e->scalar.value);
      }
    } else if (next_is_enabled_value) {
      next_is_enabled_value = false;
      if (e->type == FYET_SCALAR) {
        target = ScalarSpan(data, e);
      } else {
        fy_token* alias = e->alias.anchor;
        target = Span{StartOf(alias), EndOf(alias)};
        if (target->begin > 0 && data[target->begin - 1] == '*') --target->begin;
      }
    }
    expect_key = !expect_key;
  }

  if (!root_seen) return core::Fail("Runtime 安装清单必须只有一个 YAML 文档");
  if (!root_is_map) return core::Fail("Runtime 安装清单根节点必须是对象");
  if (target_not_scalar) return core::Fail("Runtime 安装清单的 enabled 字段必须是标量");
  if (!target) return core::Fail("Runtime 安装清单缺少 enabled 字段");

  std::string text = enabled ? "true" : "false";
  std::string out(data.substr(0, cut));
  if (target->begin == std::string::npos || target->end == std::string::npos || target->begin == target->end) {
    // An empty value ("enabled:" with nothing after it) has no text of its
    // own: the new one goes right behind the key's colon.
    size_t colon = key_end == std::string::npos ? std::string::npos : out.find(':', key_end);
    if (colon == std::string::npos) return core::Fail("Runtime 安装清单 enabled 字段的位置无效");
    target = Span{colon + 1, colon + 1};
    text = " " + text;
  }
  if (target->begin > out.size() || target->end > out.size() || target->begin > target->end) {
    return core::Fail("Runtime 安装清单 enabled 字段的位置无效");
  }
  out.replace(target->begin, target->end - target->begin, text);
  return out;
}

core::Status WriteRuntimeManifestAtomic(const std::filesystem::path& path, std::string_view data) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    return core::Fail(fmt::format("lstat {}: {}", path.string(), core::ErrnoText(err)));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail("Runtime 安装清单必须是普通文件");

  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ".runtime-installation-XXXXXX.tmp").string();
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) {
    int err = errno;
    return core::Fail(core::Error::Wrap("创建 Runtime 安装清单临时文件失败",
                                        core::Error::New(fmt::format("open {}: {}", tmpl, core::ErrnoText(err)))));
  }
  std::string tmp = tmpl;
  auto fail = [&](core::Error err, bool close_fd) -> core::Status {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return core::Fail(std::move(err));
  };
  auto sys_error = [](std::string op, const std::string& p, int err) {
    return core::Error::New(fmt::format("{} {}: {}", op, p, core::ErrnoText(err)));
  };
  mode_t mode = st.st_mode & 0777;
  if (mode == 0) mode = 0600;
  if (::fchmod(fd, mode) != 0) return fail(sys_error("chmod", tmp, errno), true);
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(core::Error::Wrap("写入 Runtime 安装清单失败", sys_error("write", tmp, errno)), true);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(sys_error("sync", tmp, errno), true);
  if (::close(fd) != 0) return fail(sys_error("close", tmp, errno), false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    return fail(
        core::Error::Wrap("替换 Runtime 安装清单失败",
                          core::Error::New(fmt::format("rename {} {}: {}", tmp, path.string(), core::ErrnoText(err)))),
        false);
  }
  // The rename is durable once the folder is on disk too; a failure here
  // leaves the new file in place, so it is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return core::Ok();
}

}  // namespace talveron::simulation
