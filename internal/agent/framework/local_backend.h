// The local file backend: the file tools' operations on host paths beneath
// one root folder.
//
// Every path handed in must be absolute and lie lexically inside the root.
// Files and folders are opened relative to the root with openat2 and
// RESOLVE_BENEATH, so that no symbolic link, not even one swapped in while
// the operation runs, leads outside the root. Where the kernel lacks
// openat2, and for links with absolute targets (which RESOLVE_BENEATH
// refuses), the path is walked name by name with O_NOFOLLOW and each link
// resolved by hand, an absolute target counting only inside the root.
// Recursive walks (grep, glob) never descend into a linked folder; a linked
// file is searched only when it resolves beneath the root. Error messages
// name no host path.
//
//   LsInfo    the folder's entries: names, sorted; a link is reported as
//             itself (not a folder)
//   Read      lines [offset, offset + limit) of a regular text file (UTF-8
//             without NUL bytes, at most kMaxReadBytes), joined by "\n";
//             other files fail "文件不是文本（二进制或非 UTF-8 内容）"
//   GrepRaw   RE2 matches line by line (or over the whole text with
//             enable_multiline), with their host paths and line numbers;
//             files that are not text or larger than kMaxReadBytes are
//             skipped; glob filters paths below the searched folder (a
//             pattern without "/" the file name), file_type the extension
//   GlobInfo  files and folders below the searched folder whose relative
//             path matches; "**" stands for any number of folders
//   Write, Edit  not offered: "本地文件后端不支持写入"
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/agent/framework/filesystem.h"

namespace talveron::agent::framework {

inline constexpr int64_t kMaxReadBytes = 16 * 1024 * 1024;

// A backend confined beneath root, an absolute folder path without
// symbolic links. Fails when root is not absolute ("本地文件后端的根目录必须是绝对路径").
core::Result<std::shared_ptr<FileBackend>> NewLocalBackend(std::string root);

// Makes every backend open paths name by name with O_NOFOLLOW, as where the
// kernel lacks openat2 (on), or try openat2 again (off). For tests of that
// path.
void UseNameByNameOpening(bool on);

// Whether name matches the glob pattern: "/"-separated parts, "**" for any
// number of parts, "*", "?" and "[...]" within a part (fnmatch rules).
bool GlobMatch(std::string_view pattern, std::string_view path);

}  // namespace talveron::agent::framework
