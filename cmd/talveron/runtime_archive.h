// Unpacking a runtime pack archive into a staging folder that holds a
// valid pack. Two forms are read, both in-process: a tar archive compressed
// with zstd (the registry's form, and every offline file whose name does not
// end in ".tar.gz") and one compressed with gzip (an offline file whose name
// ends in ".tar.gz"). Every entry of the archive is checked in a first pass
// (its name, its kind, repeats, the entry and size limits) before anything
// is written; only folders and regular files are ever created, folders with
// mode 0700 and files with mode 0600, so nothing can be written through a
// link and nothing gets set-id bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/talveron/runtime_files.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::cli {

// The limits of one archive: distinct entries, and the sum of the sizes
// its entries declare (which bind what is written).
inline constexpr size_t kRuntimePackMaxEntries = 100000;
inline constexpr uint64_t kRuntimePackMaxBytes = uint64_t{8} << 30;

struct RuntimeArchiveLimits {
  size_t max_entries = kRuntimePackMaxEntries;
  uint64_t max_total_bytes = kRuntimePackMaxBytes;
};

// One entry name: after trimming white space and dropping one trailing "/",
// it must not be empty or "." ("空路径"), and it must be clean, relative,
// without ".." at its start and without ":" ("路径不安全"); a backslash
// counts as a separator, so a name with one is not clean.
core::Status ValidateRuntimeArchiveEntry(std::string_view name);

// Every entry below root must be a folder or a regular file; anything else
// fails "Runtime Pack 只能包含目录和普通文件: <path relative to root>". Links
// are never followed.
core::Status ValidateExtractedRuntimePackTree(const std::string& root);

// Unpacks archive into a new staging folder ".runtime-pack-extract-*" in
// parent and checks the tree (ValidateExtractedRuntimePackTree, then
// LoadRuntimePack). Names ending in ".tar.gz" (exactly) go to
// ExtractRuntimePackGzip. For the zstd form the refusals read:
//   "读取 Runtime Pack 目录失败: <cause>"     the archive cannot be read
//   "Runtime Pack 包含不安全路径: <"name">"  a name ValidateRuntimeArchiveEntry refuses
//   "Runtime Pack 只能包含目录和普通文件: <name>"  a link, hard link or special entry
//   "unsupported or duplicate Runtime Pack entry: <name>"  a repeated entry
//   "Runtime Pack size limit exceeded"       beyond the limits
//   "解包 Runtime Pack 失败: <cause>: <name>"  writing an entry failed
// The compressed stream is read to its end, so a damaged or cut stream is
// refused also when the damage lies after the last entry. A cancelled ctx
// stops the unpacking with its error. On failure nothing is left behind.
core::Result<TemporaryTree> ExtractRuntimePackArchive(const core::Context& ctx, const std::string& parent,
                                                      const std::string& archive,
                                                      const RuntimeArchiveLimits& limits = {});

// The gzip form, with the same checks; its refusals read "空路径",
// "路径不安全", "unsupported or duplicate Runtime Pack entry: <name>" (links,
// hard links, special entries and repeats) and "Runtime Pack size limit
// exceeded"; read and write failures are returned as they are.
core::Result<TemporaryTree> ExtractRuntimePackGzip(const core::Context& ctx, const std::string& parent,
                                                   const std::string& archive, const RuntimeArchiveLimits& limits = {});

}  // namespace talveron::cli
