/*
 * Turns a pack reference or a local archive into an unpacked staging folder, and lets nothing be
 * unpacked before its SHA-256 has matched. AcquireRuntimePack chooses the way: a named archive is
 * verified and extracted where it lies, while a reference is split, turned into a registry address
 * and downloaded first. Online, the checksum is fetched into memory, the archive into a dot-named
 * file, and both ways then meet in VerifyArchiveSHA256 and ExtractRuntimePackArchive. Scope-bound
 * objects remove the downloads and clear the progress lines on success and failure alike.
 */
#include "cmd/talveron/runtime_acquire.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cmd/talveron/progress_line.h"
#include "cmd/talveron/runtime_archive.h"
#include "cmd/talveron/runtime_install.h"
#include "cmd/talveron/text.h"
#include "internal/simulation/install_rules.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/sha256.h"
#include "pkg/core/text.h"
#include "pkg/core/unique_fd.h"
#include "pkg/httpstream/path_segment.h"
#include "pkg/httpstream/request.h"

namespace talveron::cli {

namespace runtime_acquire_detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRegistryVariable = "TALVERON_RUNTIME_REGISTRY";
constexpr std::string_view kTokenVariable = "TALVERON_RUNTIME_REGISTRY_TOKEN";
constexpr std::string_view kChecksumSuffix = ".sha256";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kDownloadPrefix = ".download-";

// Removes the files it names when it goes (best effort: they are dot-named
// leftovers that the next download replaces).
class RemovedFiles {
 public:
  explicit RemovedFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~RemovedFiles() {
    for (const auto& path : paths_) (void)::unlink(path.c_str());
  }
  RemovedFiles(const RemovedFiles&) = delete;
  RemovedFiles& operator=(const RemovedFiles&) = delete;
  // Called once a file has been renamed, so that the destructor leaves its old name alone.
  void Forget() { paths_.clear(); }

 private:
  std::vector<std::string> paths_;
};

std::string FirstField(std::string_view text) {
  const auto fields = core::SplitUnicodeSpace(text);
  return fields.empty() ? std::string() : std::string(fields.front());
}

// Accepts lower case only, so callers lower the text first.
bool IsHexDigest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A version as the registry's paths and the download's file name carry it:
// never a separator or a control character, never a dot folder.
bool SafeVersionText(std::string_view version) {
  if (version.empty() || version == "." || version == "..") return false;
  return std::none_of(version.begin(), version.end(), [](char c) {
    // Where char is signed, the bytes of UTF-8 text above 0x7f are negative and would pass for
    // control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

std::string FormatBytes(double bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", static_cast<uint64_t>(bytes));
  size_t unit = 0;
  bytes /= 1024;
  // Divides until the number drops below 1024 or the largest unit is reached: 1572864 bytes become
  // 1536 KiB, then 1.5 MiB. Beyond TiB the number simply grows.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

core::Status RemoveIfPresent(const std::string& path) {
  // A file that is already absent is the wanted state, so ENOENT counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(fmt::format("remove {}: {}", path, core::ErrnoText(errno)));
  }
  return core::Ok();
}

// The download of one file into packs_dir, with a progress line.
core::Status DownloadArchive(const core::Context& ctx, const std::string& url, const std::string& target) {
  ProgressLine progress("下载 Runtime Pack");
  const auto start = std::chrono::steady_clock::now();
  // Called as data arrives, which can be often; ProgressLine::Report limits how often the line is
  // really redrawn.
  auto shown = [&](uint64_t received, uint64_t total) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    progress.Report(DownloadProgressText(received, total, elapsed.count()));
  };
  auto downloaded = DownloadRuntimeFile(ctx, url, target, kArchiveDownloadLimit, shown);
  if (!downloaded) return core::Fail(downloaded.error());
  return core::Ok();
}

core::Result<TemporaryTree> AcquireOnline(const core::Context& ctx, std::string_view reference,
                                          const RuntimeInstallLayout& layout, const RuntimeInstallOptions& options) {
  std::vector<std::string_view> parts;
  // Splits at each "@" rather than the first, so that "a@b@c" yields three parts and is refused
  // below instead of passing "b@c" as a version.
  for (size_t start = 0;;) {
    const size_t at = reference.find('@', start);
    parts.push_back(reference.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // Both parts go into a local file name as well as the address, so they are checked before either
  // is built.
  if (parts.size() != 2 || !InstallationIDValid(parts[0]) || parts[1].empty() || !SafeVersionText(parts[1])) {
    return core::Fail("在线 Pack 必须使用 pack_id@version");
  }
  const std::string pack_id(parts[0]);
  const std::string version(parts[1]);

  const std::string base = RuntimeRegistryBase(options.registry);
  const auto url = simulation::ParseEndpointURL(base);
  if (!url || url->scheme != "https" || !url->has_authority || url->host.empty()) {
    return core::Fail("在线安装需要 HTTPS --registry 或 TALVERON_RUNTIME_REGISTRY");
  }

  const std::string name = "talveron-" + pack_id + "-" + version + ".runtime.tar.zst";
  const std::string address =
      base + "/" + pack_id + "/" + httpstream::EscapePathSegment(version) + "/" + httpstream::EscapePathSegment(name);
  const std::string target = layout.packs_dir + "/" + std::string(kDownloadPrefix) + name;
  // Declared before the first request, so each return below removes the files, including the last
  // one, where extraction has finished before the destructor runs.
  const RemovedFiles downloads({target, target + std::string(kChecksumSuffix)});

  std::string checksum;
  {
    // The inner scope ends this progress line before DownloadArchive starts its own; two at once
    // would overwrite each other on the terminal.
    ProgressLine progress("下载 Runtime Pack 校验和");
    auto body = DownloadRuntimeFile(ctx, address + std::string(kChecksumSuffix), "", kChecksumDownloadLimit);
    if (!body) return core::Fail(body.error());
    checksum = FirstField(*body);
  }
  // An empty checksum must stop here: VerifyArchiveSHA256 would take it as a request to look for a
  // .sha256 file beside the archive and fail with the message meant for offline packs.
  if (checksum.empty()) return core::Fail("Registry checksum 响应为空");
  if (auto downloaded = DownloadArchive(ctx, address, target); !downloaded) return core::Fail(downloaded.error());
  if (auto verified = VerifyArchiveSHA256(target, checksum); !verified) return core::Fail(verified.error());
  return ExtractRuntimePackArchive(ctx, layout.packs_dir, target);
}

}  // namespace
}  // namespace runtime_acquire_detail

std::string RuntimeRegistryBase(std::string_view flag) {
  using namespace runtime_acquire_detail;
  std::string base(core::TrimUnicodeSpace(flag));
  // A flag of nothing but spaces counts as not given and falls back to the environment.
  if (base.empty()) base = std::string(core::TrimUnicodeSpace(core::env::Get(kRegistryVariable)));
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string DownloadProgressText(uint64_t received, uint64_t total, double seconds) {
  using namespace runtime_acquire_detail;
  std::string text = "下载 Runtime Pack " + FormatBytes(static_cast<double>(received));
  if (total > 0) text += " / " + FormatBytes(static_cast<double>(total));
  // The rate is the average since the start, not the current speed: 1.5 MiB after 3 seconds gives
  // 512.0 KiB/s. The test also keeps the division away from zero.
  if (seconds > 0) text += "（" + FormatBytes(static_cast<double>(received) / seconds) + "/s）";
  return text;
}

core::Result<std::string> DownloadRuntimeFile(const core::Context& ctx, const std::string& url,
                                              const std::string& target, int64_t limit,
                                              const DownloadProgress& progress) {
  using namespace runtime_acquire_detail;
  // The limit is cast to an unsigned number below, where a negative one would turn into a huge
  // allowance.
  if (limit <= 0) return core::Fail("下载大小上限无效");
  httpstream::Request request;
  request.url = url;
  request.follow_redirects = true;
  request.redirect_https_only = true;  // an Authorization header never goes to another host either
  // Trimming drops a line break left at the end of the variable, which has no place in a header
  // value. A blank token sends no header.
  const std::string token(core::TrimUnicodeSpace(core::env::Get(kTokenVariable)));
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});
  request.max_body_bytes = static_cast<uint64_t>(limit);
  request.over_cap = httpstream::OverCap::kRefuse;
  if (progress) {
    // An unknown total is passed on as 0, which DownloadProgressText takes as a sign to leave it
    // out.
    request.on_progress = [&progress](const httpstream::Progress& p) { progress(p.received, p.total.value_or(0)); };
  }

  const std::string partial = target.empty() ? std::string() : target + std::string(kPartialSuffix);
  std::vector<std::string> leftovers;
  if (!partial.empty()) {
    // The answer file is created exclusively, so a partial file left by an interrupted run would
    // make the new download fail.
    if (auto removed = RemoveIfPresent(partial); !removed) return core::Fail(removed.error());
    request.answer_file = partial;
    leftovers.push_back(partial);
  }
  // From here on each failing return removes the partial file, including the body of an answer
  // whose status is not 200. With an empty target the list is empty and nothing is removed.
  RemovedFiles partial_file(std::move(leftovers));

  auto response = httpstream::Send(ctx, request);
  if (!response) {
    const core::Error& err = response.error();
    // Tested first so that the message can name the limit. The next group gets a download prefix,
    // and other errors pass through unchanged.
    if (core::Is(err, httpstream::ErrAnswerTooLarge)) {
      return core::Fail(fmt::format("Runtime Pack 下载超过上限 {} bytes", limit));
    }
    if (core::Is(err, httpstream::ErrTransport) || core::Is(err, httpstream::ErrBadRequest) ||
        core::Is(err, core::ErrCanceled) || core::Is(err, core::ErrDeadlineExceeded)) {
      return core::Fail(core::Error::Wrap("下载 Runtime Pack 失败", err));
    }
    return core::Fail(err);
  }
  if (response->status != 200) return core::Fail(fmt::format("下载 Runtime Pack 返回 HTTP {}", response->status));
  if (partial.empty()) return std::move(response->body);

  // Send has flushed the file to disk and closed it.
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    return core::Fail(fmt::format("rename {} {}: {}", partial, target, core::ErrnoText(errno)));
  }
  partial_file.Forget();
  return std::string();
}

core::Status VerifyArchiveSHA256(const std::string& archive, std::string_view expected) {
  using namespace runtime_acquire_detail;
  std::string want = AsciiLower(core::TrimUnicodeSpace(expected));
  // Reached with a blank value just when the user gave no digest, as the online way refuses an
  // empty checksum beforehand.
  if (want.empty()) {
    auto sidecar = core::ReadFile(archive + std::string(kChecksumSuffix));
    if (!sidecar) return core::Fail("离线 Pack 必须提供 --sha256 或同名 .sha256 文件");
    want = AsciiLower(FirstField(*sidecar));
    if (want.empty()) return core::Fail("Pack checksum 文件为空");
  }
  // Checked before the archive is read, so a malformed digest is reported as such rather than as a
  // mismatch after hashing a large file.
  if (!IsHexDigest(want)) return core::Fail("Pack SHA256 格式无效");

  core::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return core::Fail(fmt::format("open {}: {}", archive, core::ErrnoText(errno)));
  ProgressLine progress("校验 Runtime Pack SHA256");
  auto digest = core::Sha256HexOfFd(fd.Get(), archive);
  if (!digest) return core::Fail(digest.error());
  if (*digest != want) return core::Fail("Runtime Pack 制品 SHA256 不匹配");
  return core::Ok();
}

core::Result<TemporaryTree> AcquireRuntimePack(const core::Context& ctx, std::string_view reference,
                                               const RuntimeInstallLayout& layout,
                                               const RuntimeInstallOptions& options) {
  using namespace runtime_acquire_detail;
  // A named archive takes precedence: reference is not looked at in that case.
  if (core::TrimUnicodeSpace(options.pack_archive).empty()) return AcquireOnline(ctx, reference, layout, options);
  std::error_code ec;
  const fs::path archive = fs::absolute(options.pack_archive, ec);
  if (ec) return core::Fail(fmt::format("解析 {} 失败: {}", options.pack_archive, ec.message()));
  // Verification must stay ahead of extraction, which writes the archive's content to disk. The
  // user's own archive is left in place; just the online way removes what it downloaded.
  if (auto verified = VerifyArchiveSHA256(archive.string(), options.expected_sha256); !verified) {
    return core::Fail(verified.error());
  }
  return ExtractRuntimePackArchive(ctx, layout.packs_dir, archive.string());
}

}  // namespace talveron::cli
