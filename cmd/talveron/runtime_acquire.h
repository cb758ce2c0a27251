// Obtaining a runtime pack: from an archive the user names (--pack, the
// offline way) or from the runtime pack registry, an HTTPS file server laid
// out by pack id and version (pack_id@version, the online way). Either way
// the archive's SHA-256 is checked before it is unpacked (runtime_archive.h)
// into a staging folder of the installation's runtime-packs folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/talveron/runtime_files.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::cli {

struct RuntimeInstallLayout;
struct RuntimeInstallOptions;

// The registry's base address: --registry, else TALVERON_RUNTIME_REGISTRY;
// trimmed, trailing slashes removed.
std::string RuntimeRegistryBase(std::string_view flag);

// Download limits: a checksum file, an archive.
inline constexpr int64_t kChecksumDownloadLimit = 1 << 20;
inline constexpr int64_t kArchiveDownloadLimit = int64_t{8} << 30;

// How much of a download has arrived: bytes so far, and the announced total
// (0 when unknown).
using DownloadProgress = std::function<void(uint64_t received, uint64_t total)>;

// GETs url (with "Authorization: Bearer <token>" when
// TALVERON_RUNTIME_REGISTRY_TOKEN is set; redirects only to https, and the
// header never to another host). With an empty target the body is
// returned; otherwise it is written to target + ".partial" (a leftover of
// that name is removed first; created exclusively, mode 0600) and renamed
// to target once complete and on disk, and the result is empty. Fails
// "下载大小上限无效" for a limit below 1, "下载 Runtime Pack 失败: <cause>"
// when the exchange fails (ctx's end included), "下载 Runtime Pack 返回 HTTP
// <status>" for any status but 200, "Runtime Pack 下载超过上限 <limit> bytes"
// for a larger body. The partial file never outlives the call.
core::Result<std::string> DownloadRuntimeFile(const core::Context& ctx, const std::string& url,
                                              const std::string& target, int64_t limit,
                                              const DownloadProgress& progress = nullptr);

// Checks the archive's SHA-256 against expected (trimmed, any letter case);
// a blank expected is read from the first field of archive + ".sha256".
// Fails "离线 Pack 必须提供 --sha256 或同名 .sha256 文件" when that file
// cannot be read, "Pack checksum 文件为空", "Pack SHA256 格式无效" for
// anything but 64 hexadecimal digits, "Runtime Pack 制品 SHA256 不匹配".
core::Status VerifyArchiveSHA256(const std::string& archive, std::string_view expected);

// The text a progress line shows for a download: "下载 Runtime Pack 1.5 MiB /
// 3.0 MiB（512.0 KiB/s）", without the total when it is unknown and without
// the rate before any time has passed.
std::string DownloadProgressText(uint64_t received, uint64_t total, double seconds);

// Obtains the pack that reference (pack_id@version; not used with --pack)
// or options.pack_archive names, checks it and unpacks it into a staging
// folder of layout.packs_dir. Online, the checksum file is fetched first
// (failing "Registry checksum 响应为空" when it holds no field), then the
// archive; both downloads are removed again on every way out. Fails
// "在线 Pack 必须使用 pack_id@version" and "在线安装需要 HTTPS --registry 或
// TALVERON_RUNTIME_REGISTRY" before any request. The staging folder goes
// with the returned object.
core::Result<TemporaryTree> AcquireRuntimePack(const core::Context& ctx, std::string_view reference,
                                               const RuntimeInstallLayout& layout,
                                               const RuntimeInstallOptions& options);

}  // namespace talveron::cli
