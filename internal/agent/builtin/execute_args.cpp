/*
 * Turns the JSON arguments of a command call into a trimmed command, a time limit and a folder to
 * run in. ParseExecuteArgs checks the values without touching the disk and passes the folder on as
 * written. ResolveWorkdir then refuses paths that leave the workspace by their text alone, makes
 * and resolves the root, and walks down name by name, creating missing folders on the way. It
 * answers with the resolved host folder and the matching path below /workspace. Refusals carry a
 * code and a message for the caller.
 */
#include "internal/agent/builtin/execute_args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "internal/agent/builtin/arguments.h"
#include "internal/ports/platform/platform.h"
#include "internal/tool/error.h"
#include "pkg/core/json.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"

namespace talveron::agent::builtin {

namespace {

// Used when timeout_seconds is 0, the value that stands for "not given".
constexpr int64_t kDefaultTimeoutSeconds = 30;
// The schema text and the INVALID_TIMEOUT message repeat this number and have to change with it.
constexpr int64_t kMaxTimeoutSeconds = 600;
// The docker sandbox mounts the workspace at this same path, so the two must stay equal for
// container_path to name a real folder.
constexpr std::string_view kVirtualRoot = "/workspace";
constexpr mode_t kFolderMode = 0700;

const char* const kNotRelative = "workdir 必须是 Project workspace 内的相对路径或 /workspace 虚拟路径";
const char* const kClimbsOut = "workdir 不能越出 Project workspace";
const char* const kLinkLeadsOut = "workdir 不能通过符号链接越出 Project workspace";

core::Error Refusal(const char* code, std::string message) { return tool::NewError(code, std::move(message), false); }

core::Error CreateFailed(const core::Error& cause) {
  return Refusal("WORKDIR_CREATE_FAILED", "创建 Project 工作目录失败: " + cause.Message());
}

// Closes a folder descriptor on every way out.
struct FolderFd {
  int fd = -1;
  FolderFd() = default;
  explicit FolderFd(int f) : fd(f) {}
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd() { Reset(-1); }
  // Closes the old descriptor before taking the new one, so a folder opened relative to the old
  // one has to be opened before this call.
  void Reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// path with every symbolic link resolved.
core::Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return core::Fail(ports::platform::SysError("realpath " + path, errno));
  return std::string(real.get());
}

// Both paths must already be resolved, as this compares text only. The slash added to the root
// keeps siblings out: /data/ws2 does not start with /data/ws/. A root of "/" already ends in one
// and gets no second.
bool Inside(const std::string& real_root, const std::string& real_path) {
  if (real_path == real_root) return true;
  const std::string prefix = real_root.ends_with('/') ? real_root : real_root + "/";
  return real_path.starts_with(prefix);
}

// Makes path and its missing parents (mode 0700).
core::Status MakeFolders(const std::string& path) {
  std::string built;
  size_t pos = 0;
  // Grows the path one name at a time: "/a/b" gives an empty piece, which is skipped, then "/a",
  // then "/a/b". The last piece sets pos to size + 1, which ends the loop.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    built = path.substr(0, next);
    pos = next + 1;
    if (built.empty()) continue;
    // An existing name is accepted, which covers parents already there and folders made by another
    // process at the same moment.
    if (::mkdir(built.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return core::Fail(ports::platform::SysError("mkdir " + built, errno));
    }
  }
  return core::Ok();
}

// The workspace root made absolute, made when missing, and resolved.
core::Result<std::string> ResolveRoot(std::string_view root) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(root), ec);
  if (ec || root.empty()) {
    const std::string cause = root.empty() ? "empty path" : ec.message();
    return core::Fail(Refusal("INVALID_WORKSPACE", "Project workspace 无法解析: " + cause));
  }
  const std::string abs = core::CleanPath(absolute.string());
  auto real = RealPath(abs);
  if (!real) {
    // Only a missing root is made here; everything below it is walked.
    struct stat info{};
    // lstat looks at the name itself, so a dangling link at the root counts as present: it is
    // reported as unresolvable and no folders are made for it.
    if (::lstat(abs.c_str(), &info) != 0 && errno == ENOENT) {
      if (auto made = MakeFolders(abs); !made) return core::Fail(CreateFailed(made.error()));
      // Resolved again because parents of the new folder may be links, and the containment check
      // needs the real path.
      real = RealPath(abs);
    }
  }
  if (!real) return core::Fail(Refusal("INVALID_WORKSPACE", "解析 Project workspace 失败: " + real.error().Message()));
  return real;
}

}  // namespace

std::string ExecuteParametersSchema() {
  return R"({"type":"object","properties":{"command":{"type":"string","minLength":1,"description":"要执行的 Shell 命令"},)"
         R"("workdir":{"type":"string","description":"Project workspace 内的相对目录或 /workspace 虚拟路径；默认根目录"},)"
         R"("timeout_seconds":{"type":"integer","minimum":1,"maximum":600,"description":"超时秒数，默认 30"}},)"
         R"("required":["command"],"additionalProperties":false})";
}

core::Result<ExecuteArgs> ParseExecuteArgs(std::string_view args_json) {
  auto args = ParseArguments(args_json);
  if (!args) return core::Fail(args.error());
  std::string command;
  ExecuteArgs out;
  core::JsonFields fields(*args, kArgumentsRecord);
  fields.Text("command", command).Text("workdir", out.workdir).Int("timeout_seconds", out.timeout_seconds);
  if (auto done = DecodeDone(fields); !done) return core::Fail(done.error());
  // A NUL cannot reach a program's arguments or a file name: refused before
  // anything is made.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"command", &command},
                                   std::pair<const char*, const std::string*>{"workdir", &out.workdir}}) {
    if (value->find('\0') != std::string::npos) {
      return core::Fail(Refusal("BAD_ARGUMENTS", std::string(key) + " 不能包含 NUL 字符"));
    }
  }
  // A command of nothing but white space becomes empty here and is refused on the next line.
  out.command = std::string(core::TrimUnicodeSpace(command));
  if (out.command.empty()) return core::Fail(Refusal("EMPTY_COMMAND", "command 不能为空"));
  // 0 passes and selects the default below; -1 and 601 are refused.
  if (out.timeout_seconds < 0 || out.timeout_seconds > kMaxTimeoutSeconds) {
    return core::Fail(Refusal("INVALID_TIMEOUT", "timeout_seconds 必须在 1 到 600 之间"));
  }
  out.limit = std::chrono::seconds(out.timeout_seconds == 0 ? kDefaultTimeoutSeconds : out.timeout_seconds);
  return out;
}

core::Result<Workdir> ResolveWorkdir(std::string_view root, std::string_view requested) {
  std::string_view wanted = core::TrimUnicodeSpace(requested);
  std::string relative;
  if (wanted == kVirtualRoot) {
    // Needs the slash after the prefix, so "/workspace2" is not taken for the virtual root; it
    // stays absolute and is refused below.
    relative = ".";
  } else if (wanted.starts_with(std::string(kVirtualRoot) + "/")) {
    relative = core::CleanPath(wanted.substr(kVirtualRoot.size() + 1));
  } else {
    relative = core::CleanPath(wanted);
  }
  // Also catches "/workspace//etc": what remains after the prefix is "/etc", still absolute.
  if (relative.starts_with('/')) return core::Fail(Refusal("WORKDIR_OUTSIDE_PROJECT", kNotRelative));
  // Relies on the cleaned path having its ".." parts at the front: "a/../../b" becomes "../b" and
  // is refused, while a folder named "..a" is allowed.
  if (relative == ".." || relative.starts_with("../")) {
    return core::Fail(Refusal("WORKDIR_OUTSIDE_PROJECT", kClimbsOut));
  }

  // Comes after the checks on the text, so a path refused there leaves no new root folder on disk.
  auto real_root = ResolveRoot(root);
  if (!real_root) return core::Fail(real_root.error());

  // Walk down from the resolved root, one name at a time, through open
  // folder descriptors: a name is made only inside a folder already known
  // to lie inside the workspace.
  std::string current = *real_root;
  FolderFd dir(::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    return core::Fail(Refusal("INVALID_WORKSPACE", "解析 Project workspace 失败: " +
                                                       ports::platform::SysError("open " + current, errno).Message()));
  }
  std::vector<std::string_view> names;
  if (relative != ".") {
    for (size_t pos = 0; pos <= relative.size();) {
      size_t next = relative.find('/', pos);
      if (next == std::string::npos) next = relative.size();
      names.push_back(std::string_view(relative).substr(pos, next - pos));
      pos = next + 1;
    }
  }
  for (std::string_view name_view : names) {
    const std::string name(name_view);
    // The full path serves error texts, link resolution and the result; looking up, making and
    // opening plain folders goes through dir.fd.
    const std::string path = current == "/" ? "/" + name : current + "/" + name;
    struct stat info{};
    if (::fstatat(dir.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        return core::Fail(Refusal("INVALID_WORKDIR",
                                  "解析 workdir 失败: " + ports::platform::SysError("stat " + path, errno).Message()));
      }
      // Another call may make the same folder between the look and this line, so EEXIST is no
      // failure. The second look then tells what is really there, which may be a link or a file.
      if (::mkdirat(dir.fd, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        return core::Fail(CreateFailed(ports::platform::SysError("mkdir " + path, errno)));
      }
      if (::fstatat(dir.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return core::Fail(CreateFailed(ports::platform::SysError("stat " + path, errno)));
      }
    }
    if (S_ISLNK(info.st_mode)) {
      // The link is resolved completely, through further links if there are some, and its final
      // target has to lie within the real root. The walk goes on from that target, which keeps
      // current free of links for the prefix cut at the end.
      auto target = RealPath(path);
      if (!target) return core::Fail(Refusal("INVALID_WORKDIR", "解析 workdir 失败: " + target.error().Message()));
      if (!Inside(*real_root, *target)) return core::Fail(Refusal("WORKDIR_OUTSIDE_PROJECT", kLinkLeadsOut));
      int next = ::open(target->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) {
        return core::Fail(Refusal(
            "INVALID_WORKDIR", "解析 workdir 失败: " + ports::platform::SysError("open " + *target, errno).Message()));
      }
      dir.Reset(next);
      current = *target;
      continue;
    }
    // A file or other non-folder in the way is reported as a failed creation with ENOTDIR.
    if (!S_ISDIR(info.st_mode)) return core::Fail(CreateFailed(ports::platform::SysError("mkdir " + path, ENOTDIR)));
    int next = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Swapped for a link or removed since the look above: never followed.
      return core::Fail(Refusal("INVALID_WORKDIR",
                                "解析 workdir 失败: " + ports::platform::SysError("open " + path, errno).Message()));
    }
    dir.Reset(next);
    current = path;
  }

  Workdir out;
  out.host_path = current;
  out.real_root = *real_root;
  out.container_path = std::string(kVirtualRoot);
  if (current != *real_root) {
    const std::string prefix = real_root->ends_with('/') ? *real_root : *real_root + "/";
    // With root /data/ws, current /data/ws/a/b gives /workspace/a/b. If a is a link to c, the
    // result is /workspace/c/b, since current holds resolved names.
    out.container_path += "/" + current.substr(prefix.size());
  }
  return out;
}

}  // namespace talveron::agent::builtin
