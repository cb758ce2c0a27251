/*
 * Provides file and path checks, errors for failed system calls, and a reader for a process's
 * /proc stat entry. ReadProcStat loads the entry into a fixed buffer, splits the text behind the
 * command name into fields, and converts the few it returns. Its failures are built by SysError,
 * which keeps the errno value as data beside the text.
 */
#include "internal/ports/platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "pkg/core/files.h"

namespace talveron::ports::platform {

namespace fs = std::filesystem;

// One execute bit of the three is enough, whoever it belongs to; whether the current user may run
// the file is not checked.
bool Runnable(const fs::file_status& info) {
  if (info.type() == fs::file_type::directory || info.type() == fs::file_type::none ||
      info.type() == fs::file_type::not_found) {
    return false;
  }
  constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (info.permissions() & exec) != fs::perms::none;
}

bool SamePath(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

core::Error SysError(std::string_view op, int err) {
  std::string text = op.empty() ? core::ErrnoText(err) : fmt::format("{}: {}", op, core::ErrnoText(err));
  return core::Error::New(std::move(text)).WithData(Errno{err});
}

core::Result<ProcStat> ReadProcStat(pid_t pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(SysError("open " + path, errno));
  char buf[1024];
  size_t len = 0;
  // A single read may return less than the whole entry, so reading goes on until end of file or a
  // full buffer.
  while (len < sizeof buf) {
    ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::Fail(SysError("read " + path, err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view text(buf, len);
  // The command name (field 2) is in parentheses and may itself hold blanks
  // and parentheses; the fields after it start behind the last ')'.
  size_t close = text.rfind(')');
  auto malformed = [&] { return core::Fail(SysError("parse " + path, EINVAL)); };
  if (close == std::string_view::npos) return malformed();
  // For "7 (a) b) S 1 7 ..." the rest begins at " S 1 7", so the state is fields[0] whatever the
  // name holds.
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields;  // fields[0] is field 3
  size_t i = 0;
  while (i < rest.size() && fields.size() < 20) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  // Twenty entries are needed because the last one used is fields[19], which is field 22, the
  // start time. The state must be a single character.
  if (fields.size() < 20 || fields[0].size() != 1) return malformed();
  ProcStat st;
  st.state = fields[0][0];
  long long ppid = 0;
  long long pgrp = 0;
  // Fields 4 and 5 are the parent process id and the process group.
  auto r0 = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), ppid);
  auto r1 = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), pgrp);
  auto r2 = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), st.start);
  if (r0.ec != std::errc() || r1.ec != std::errc() || r2.ec != std::errc()) return malformed();
  st.ppid = static_cast<pid_t>(ppid);
  st.pgrp = static_cast<pid_t>(pgrp);
  return st;
}

}  // namespace talveron::ports::platform
