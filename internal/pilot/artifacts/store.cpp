/*
 * Keeps the files an execution reads from and gives to the server, on disk under one base
 * directory and as records in memory. Authorize stores the grants that Resolve checks before it
 * downloads a server artifact into a shared cache. Publish registers a workspace file and
 * announces it, ImportAbilityArtifact copies a file in and then calls Publish, and Upload later
 * sends a registered file and records the reply. Both transfer directions go through SendTransfer,
 * which needs the server address from Configure. mu_ guards the settings, grants and records; it
 * is held just long enough to copy or replace them, not during file work, transfers or
 * announcements.
 */
#include "internal/pilot/artifacts/store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/pilot/safepath/segment.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/media_type.h"
#include "pkg/core/mutex.h"

namespace talveron::pilot::artifacts {

namespace {

namespace fs = std::filesystem;
using safepath::SafePilotSegment;

constexpr unsigned kFolderMode = 0750;
constexpr std::string_view kServerRefPrefix = "artifact://";
constexpr std::string_view kLocalRefPrefix = "pilot-artifact://";

// Takes the errno value as an argument so that a caller can save it before a cleanup call such as
// close or unlink overwrites it.
core::Error FileError(std::string_view what, std::string_view path, int err) {
  return core::Error::New(fmt::format("{} {} 失败: {}", what, path, core::ErrnoText(err)));
}

// The path with every symbolic link resolved; the file must exist.
core::Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
  // deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return core::Fail(FileError("解析路径", path, errno));
  return std::string(resolved.get());
}

// Whether real (resolved) lies inside root (resolved) or is root itself.
bool Inside(const std::string& root, const std::string& real) {
  // Both arguments must already be resolved, because this compares text only. The character after
  // the prefix has to be a slash: with root "/w/a", "/w/a/x" is inside, while "/w/ab/x" shares the
  // four characters but has "b" next and is not.
  if (real == root) return true;
  // The root directory already ends in its slash, so the test below would look for a second one
  // and refuse "/etc".
  if (root == "/") return !real.empty() && real.front() == '/';
  return real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/';
}

// The extension of the last name of path, its dot included; "" for none.
std::string Extension(std::string_view path) {
  // A dot before the last slash belongs to a folder: "a.d/file" gives "", and "a/b.tar.gz" gives
  // ".gz".
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}

// What two addresses must share to count as the same server; the path plays no part in the
// comparison.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::string Lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The scheme, host and port (the scheme's default when none is written) of
// an absolute http or https URL.
std::optional<Origin> OriginOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  // Without flags libcurl does not guess a scheme, so a URL lacking one fails here and has no
  // origin.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // curl_url_get hands over an allocated string; it is copied and then released with curl_free on
  // the success path.
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // With this flag an https address that writes port 443 and one that writes none both yield "443"
  // and compare equal.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  // Scheme and host are case-insensitive in URLs, so they are lowered before the scheme test and
  // any comparison.
  Origin origin{Lower(*scheme), Lower(*host), *port};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  return origin;
}

// The match is case-sensitive. Whatever fails it is treated by TransferURL as a path below the
// server's base, so it still ends up on the server's origin.
bool IsAbsoluteHttp(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// An absent member and one that is not a string both read as "", so callers need a single
// emptiness test.
std::string TextMember(const core::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies source into a new file target (created exclusively, mode 0600).
// Every failure of the copy and of closing both files is returned, joined.
core::Status CopyNewFile(const std::string& source, const std::string& target) {
  const int in_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return core::Fail(FileError("打开", source, errno));
  const int out_fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out_fd < 0) {
    // close may change errno, so the reason open failed is saved first.
    const int err = errno;
    ::close(in_fd);
    return core::Fail(FileError("创建", target, err));
  }
  std::vector<core::Error> failures;
  std::vector<char> buffer(64 << 10);
  // A failed write only breaks the inner loop; the entry it leaves in failures is what stops this
  // one.
  while (failures.empty()) {
    const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failures.push_back(FileError("读取", source, errno));
      break;
    }
    if (n == 0) break;
    std::size_t written = 0;
    // write may take fewer bytes than asked. If 65536 were read and 40000 written, the next round
    // starts at offset 40000 with 25536 left.
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out_fd, buffer.data() + written, static_cast<std::size_t>(n) - written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failures.push_back(FileError("写入", target, errno));
        break;
      }
      written += static_cast<std::size_t>(w);
    }
  }
  // Some file systems report a failed write only at close, so the copy counts as done only once
  // this succeeds. Both descriptors are closed whatever happened above.
  if (::close(out_fd) != 0) failures.push_back(FileError("关闭", target, errno));
  if (::close(in_fd) != 0) failures.push_back(FileError("关闭", source, errno));
  if (failures.empty()) return core::Ok();
  if (failures.size() == 1) return core::Fail(failures.front());
  return core::Fail(core::Error::Join(std::move(failures)));
}

// With with_server_ref set, the member appears even when its value is empty, as for a file
// published twice but not yet uploaded.
core::Json ReferenceObject(const std::string& local_ref, const LocalArtifact& artifact, bool with_server_ref) {
  core::Json out = core::Json::object();
  out["local_ref"] = local_ref;
  if (with_server_ref) out["server_ref"] = artifact.server_ref;
  out["sync_status"] = artifact.sync_status;
  return out;
}

}  // namespace

// Touches no file: folders are made when a method first needs them. An empty exchange directory
// turns ImportAbilityArtifact into a plain refusal.
ArtifactStore::ArtifactStore(std::string base_directory, std::string ability_exchange_directory)
    : base_directory_(std::move(base_directory)), ability_exchange_directory_(std::move(ability_exchange_directory)) {}

void ArtifactStore::Configure(std::string pilot_instance_id, std::string access_token, std::string server_base_url) {
  while (!server_base_url.empty() && server_base_url.back() == '/') server_base_url.pop_back();
  // The three values are replaced under one lock, so no reader sees a half-written string. A
  // transfer that has already copied its address and token goes on with the old ones.
  core::MutexLock lock(mu_);
  pilot_instance_id_ = std::move(pilot_instance_id);
  access_token_ = std::move(access_token);
  server_base_url_ = std::move(server_base_url);
}

void ArtifactStore::SetAnnouncer(ArtifactAnnouncer announce) {
  core::MutexLock lock(mu_);
  announce_ = std::move(announce);
}

void ArtifactStore::SetMaxDownloadBytes(std::uint64_t max_bytes) {
  // Resolve copies the limit when it looks up the grant, so a change applies to later calls, not
  // to a download under way.
  core::MutexLock lock(mu_);
  max_download_bytes_ = max_bytes;
}

core::Result<std::string> ArtifactStore::Workspace(const records::SkillExecution& execution) {
  // The id passes through SafePilotSegment because it becomes a folder name. Publish and the
  // import rely on getting the same path for the same execution.
  const fs::path path = fs::path(base_directory_) / "executions" / SafePilotSegment(execution.id) / "workspace";
  if (auto made = core::MkdirAll(path, kFolderMode); !made) return core::Fail(made.error());
  return path.string();
}

void ArtifactStore::Authorize(const std::string& execution_id, const std::vector<core::Json>& grants) {
  // The new table is built without the lock and then replaces the execution's old one as a whole.
  // Grants left out of the new list are thereby withdrawn, and an empty list withdraws them all.
  std::map<std::string, Grant> by_ref;
  for (const core::Json& item : grants) {
    if (!item.is_object()) continue;
    Grant grant{TextMember(item, "ref"), TextMember(item, "url"), TextMember(item, "media_type"),
                TextMember(item, "summary")};
    // A grant without a reference cannot be looked up, and one without an address cannot be
    // fetched. Of two grants with the same reference, the later one wins.
    if (grant.ref.empty() || grant.url.empty()) continue;
    std::string ref = grant.ref;
    by_ref[ref] = std::move(grant);
  }
  core::MutexLock lock(mu_);
  authorized_[execution_id] = std::move(by_ref);
}

// ---------------------------------------------------------------------------
// Transfers.

core::Result<std::string> ArtifactStore::TransferURL(std::string_view url) const {
  std::string base;
  {
    core::ReaderLock lock(mu_);
    base = server_base_url_;
  }
  std::string absolute;
  if (IsAbsoluteHttp(url)) {
    absolute = std::string(url);
  } else {
    // Slashes are trimmed on both sides so that exactly one joins them: base "B/" and "//v1/f"
    // give "B/v1/f".
    std::string_view path = url;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string_view root = base;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    absolute = std::string(root) + "/" + std::string(path);
  }
  // Parsed origins are compared, not text prefixes: host "a" is a prefix of "a.b" yet another
  // server. An empty base has no origin, so without a configured server each address is refused.
  auto server = OriginOf(base);
  auto target = OriginOf(absolute);
  if (!server || !target || !(*server == *target)) return core::Fail(ErrTransferURLForeign);
  return absolute;
}

core::Result<httpstream::Response> ArtifactStore::SendTransfer(const core::Context& ctx,
                                                               httpstream::Request request) const {
  // The address is checked before the token is read or a header added, so a foreign one returns
  // before any request is made.
  auto url = TransferURL(request.url);
  if (!url) return core::Fail(url.error());
  request.url = std::move(*url);
  std::string token;
  {
    core::ReaderLock lock(mu_);
    token = access_token_;
  }
  // With an empty token the request goes out without an Authorization header. The timeout set next
  // replaces whatever the caller had put in the request.
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});
  request.timeout = kTransferTimeout;
  return httpstream::Send(ctx, request);
}

// ---------------------------------------------------------------------------
// Server artifacts.

core::Result<core::Json> ArtifactStore::Resolve(const core::Context& ctx, const records::SkillExecution& execution,
                                                const std::string& ref) {
  // Grant and limit are copied so that the lock is released before the download, during which
  // Authorize may replace the table.
  Grant grant;
  std::uint64_t max_bytes = 0;
  {
    core::ReaderLock lock(mu_);
    auto granted = authorized_.find(execution.id);
    // An unknown execution and a reference not granted to it give the same error. This check comes
    // before the cache lookup because the cache is shared by all executions: a file fetched for
    // one must not answer another without a grant.
    if (granted == authorized_.end()) return core::Fail(ErrArtifactNotAuthorized);
    auto it = granted->second.find(ref);
    if (it == granted->second.end()) return core::Fail(ErrArtifactNotAuthorized);
    grant = it->second;
    max_bytes = max_download_bytes_;
  }
  const std::string id = ref.starts_with(kServerRefPrefix) ? ref.substr(kServerRefPrefix.size()) : ref;
  const std::string segment = SafePilotSegment(id);
  // An empty segment would make the cache path the cache folder itself.
  if (segment.empty()) return core::Fail(fmt::format("Artifact 引用无效: {}", ref));
  const fs::path cache_dir = fs::path(base_directory_) / "cache" / "server";
  const std::string cache_path = (cache_dir / segment).string();
  auto answer = [&](std::string media_type, std::int64_t size) {
    core::Json out = core::Json::object();
    out["ref"] = ref;
    out["local_path"] = cache_path;
    out["media_type"] = std::move(media_type);
    out["size_bytes"] = size;
    out["summary"] = grant.summary;
    return out;
  };

  struct stat st{};
  // lstat does not follow links, so only a regular file at this very path counts as a cached copy.
  // The mode is set again because an earlier call may have renamed the file into place and then
  // failed to change it.
  if (::lstat(cache_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::chmod(cache_path.c_str(), 0440) != 0) return core::Fail(FileError("设置权限", cache_path, errno));
    return answer(grant.media_type, static_cast<std::int64_t>(st.st_size));
  }

  if (auto made = core::MkdirAll(cache_dir, kFolderMode); !made) return core::Fail(made.error());
  // The body goes to a name of its own, so two downloads of one artifact do not write into each
  // other. It lies in the cache folder, which lets rename put it in place in one step; the cache
  // path therefore never shows a half-written file.
  const std::string partial = cache_path + ".partial-" + core::NewUUID();
  httpstream::Request request;
  request.url = grant.url;
  request.answer_file = partial;
  request.max_body_bytes = max_bytes;
  auto response = SendTransfer(ctx, std::move(request));
  if (!response) {
    // Only the size refusal gets the download prefix; other errors are passed on as they came.
    if (core::Is(response.error(), httpstream::ErrAnswerTooLarge)) {
      return core::Fail(core::Error::Wrap("下载 Artifact 失败", response.error()));
    }
    return core::Fail(response.error());
  }
  if (response->status != 200) {
    ::unlink(partial.c_str());  // a success other than 200 left its body there
    return core::Fail(fmt::format("下载 Artifact 失败: HTTP {}", response->status));
  }
  if (::rename(partial.c_str(), cache_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    return core::Fail(FileError("重命名", partial, err));
  }
  if (::chmod(cache_path.c_str(), 0440) != 0) return core::Fail(FileError("设置权限", cache_path, errno));
  std::string media_type = grant.media_type;
  // The grant's media type takes precedence. The response header only fills in for an empty one,
  // and without either the answer holds "".
  if (media_type.empty()) media_type = response->HeaderValue("Content-Type").value_or("");
  return answer(std::move(media_type), static_cast<std::int64_t>(response->body_bytes));
}

// ---------------------------------------------------------------------------
// Local artifacts.

std::string ArtifactStore::LocalRef(const LocalArtifact& artifact) const {
  // Takes mu_ itself, so it must not be called while the lock is held.
  core::ReaderLock lock(mu_);
  return std::string(kLocalRefPrefix) + pilot_instance_id_ + "/" + artifact.local_artifact_id;
}

core::Status ArtifactStore::Persist(const LocalArtifact& artifact) const {
  // Does not lock: it works on the caller's copy of the record. The atomic write keeps a reader of
  // the metadata file from seeing half of it.
  const fs::path dir = fs::path(base_directory_) / "artifacts" / "metadata";
  if (auto made = core::MkdirAll(dir, kFolderMode); !made) return made;
  return core::WriteFileAtomic(dir / (SafePilotSegment(artifact.local_artifact_id) + ".json"),
                               core::Marshal(ToJson(artifact)), 0640);
}

void ArtifactStore::Update(const LocalArtifact& artifact) {
  {
    core::MutexLock lock(mu_);
    // Replaces the whole record, so the caller must pass a complete one, not just the changed
    // fields.
    local_[artifact.local_artifact_id] = artifact;
  }
  (void)Persist(artifact);  // the metadata file is for inspection only; memory holds the truth
}

core::Result<core::Json> ArtifactStore::Publish(const core::Context&, const records::SkillExecution& execution,
                                                const std::string& path, const std::string& media_type,
                                                const std::string& summary) {
  auto workspace = Workspace(execution);
  if (!workspace) return core::Fail(workspace.error());
  // The workspace is resolved too: if the base directory is reached through a symbolic link, a
  // resolved file path would not begin with the unresolved workspace path.
  auto real_workspace = RealPath(*workspace);
  if (!real_workspace) return core::Fail(real_workspace.error());
  const std::string given = !path.empty() && path.front() == '/' ? path : *workspace + "/" + path;
  auto real = RealPath(given);
  if (!real) return core::Fail(real.error());
  // Checked after resolving, so "../x" or a link that leads out of the workspace is refused, while
  // an absolute path that ends up inside is accepted.
  if (!Inside(*real_workspace, *real)) return core::Fail(ErrArtifactPathOutsideWorkspace);
  struct stat st{};
  if (::stat(real->c_str(), &st) != 0) return core::Fail(FileError("读取文件信息", *real, errno));
  // Inside also accepts the workspace folder itself; this refuses it along with other folders and
  // special files.
  if (!S_ISREG(st.st_mode)) return core::Fail(ErrArtifactPathOutsideWorkspace);

  std::string type = media_type;
  if (type.empty()) type = core::MediaTypeByExtension(*real).value_or("application/octet-stream");

  {
    core::ReaderLock lock(mu_);
    for (const auto& [id, existing] : local_) {
      // A file is recognised by execution and resolved path, so two spellings of one path match.
      // The first record is returned as it stands: a new media type or summary is ignored and
      // nothing is announced again.
      if (existing.execution_id == execution.id && existing.path == *real) {
        // The reference is put together here instead of by LocalRef, which would take mu_ a second
        // time.
        return ReferenceObject(std::string(kLocalRefPrefix) + pilot_instance_id_ + "/" + existing.local_artifact_id,
                               existing, true);
      }
    }
  }

  LocalArtifact artifact;
  artifact.local_artifact_id = core::NewID("pla-");
  artifact.execution_id = execution.id;
  artifact.path = *real;
  artifact.media_type = std::move(type);
  artifact.summary = summary;
  artifact.size_bytes = static_cast<int64_t>(st.st_size);
  artifact.sync_status = kSyncPending;
  ArtifactAnnouncer announce;
  {
    core::MutexLock lock(mu_);
    // The record is stored before the announcement, so Upload can find the id as soon as others
    // hear of it. The announcer is copied out and called without the lock, which lets it call back
    // into methods that take mu_.
    local_[artifact.local_artifact_id] = artifact;
    announce = announce_;
  }
  // Unlike in Update, a failed metadata write ends the call here, before anything is announced.
  if (auto persisted = Persist(artifact); !persisted) return core::Fail(persisted.error());
  if (announce) {
    if (auto announced = announce(execution, artifact); !announced) {
      // The record stays registered, now marked as failed, and the caller gets the announcer's
      // error.
      artifact.sync_status = kSyncFailed;
      Update(artifact);
      return core::Fail(announced.error());
    }
  }
  return ReferenceObject(LocalRef(artifact), artifact, false);
}

core::Result<core::Json> ArtifactStore::ImportAbilityArtifact(const core::Context& ctx,
                                                              const records::SkillExecution& execution,
                                                              const std::string& exchange_path,
                                                              const std::string& media_type,
                                                              const std::string& summary) {
  if (ability_exchange_directory_.empty() || exchange_path.empty() || exchange_path.front() == '/') {
    return core::Fail(ErrArtifactPathOutsideWorkspace);
  }
  auto root = RealPath(ability_exchange_directory_);
  if (!root) return core::Fail(root.error());
  // Resolved before the test below, so ".." parts and links are judged by where they lead.
  auto source = RealPath(*root + "/" + exchange_path);
  if (!source) return core::Fail(source.error());
  if (!Inside(*root, *source)) return core::Fail(ErrArtifactPathOutsideWorkspace);
  struct stat st{};
  if (::stat(source->c_str(), &st) != 0) return core::Fail(FileError("读取文件信息", *source, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(ErrArtifactPathOutsideWorkspace);

  auto workspace = Workspace(execution);
  if (!workspace) return core::Fail(workspace.error());
  const fs::path evidence = fs::path(*workspace) / "ability-evidence";
  if (auto made = core::MkdirAll(evidence, kFolderMode); !made) return core::Fail(made.error());
  // The name comes from the exchange path, so repeating an import leads to the same target and,
  // through Publish, to the same reference, while "a/x.png" and "b/x.png" stay apart. The
  // extension is kept because Publish derives an empty media type from it.
  const std::string target = (evidence / (core::Sha256Hex(exchange_path).substr(0, 24) + Extension(*source))).string();

  struct stat existing{};
  // Copies only when nothing has this name yet; an entry already there is left untouched and
  // published as it is.
  if (::lstat(target.c_str(), &existing) != 0) {
    // Copying under a temporary name and renaming keeps an interrupted copy from being taken for a
    // finished one by the next import.
    const std::string partial = target + ".partial-" + core::NewUUID();
    if (auto copied = CopyNewFile(*source, partial); !copied) {
      ::unlink(partial.c_str());
      return core::Fail(copied.error());
    }
    if (::rename(partial.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(partial.c_str());
      return core::Fail(FileError("重命名", partial, err));
    }
  }
  // The target is absolute and lies in the workspace, so it goes through the same checks and
  // registration as a file the execution wrote itself.
  return Publish(ctx, execution, target, media_type, summary);
}

core::Result<core::Json> ArtifactStore::Upload(const core::Context& ctx, const std::string& local_id,
                                               const std::string& upload_url) {
  // Works on a copy of the record; until the reply has been read, a failure leaves the stored one
  // as it was.
  auto found = Get(local_id);
  if (!found) return core::Fail(ErrLocalArtifactNotFound);
  LocalArtifact artifact = std::move(*found);

  httpstream::Request request;
  request.method = "PUT";
  request.url = upload_url;
  request.body_file = artifact.path;
  request.headers.push_back({"Content-Type", artifact.media_type});
  auto response = SendTransfer(ctx, std::move(request));
  if (!response) return core::Fail(response.error());
  if (response->status != 200) return core::Fail(fmt::format("上传 Artifact 失败: HTTP {}", response->status));
  auto reply = core::Parse(response->body);
  if (!reply) return core::Fail(core::Error::Wrap("解析上传应答失败", reply.error()));
  if (!reply->is_object()) return core::Fail("解析上传应答失败: 应答不是 JSON 对象");

  // Both values come from the reply alone: a member it lacks becomes "" and overwrites what the
  // record held.
  artifact.server_ref = TextMember(*reply, "server_ref");
  artifact.sync_status = TextMember(*reply, "sync_status");
  Update(artifact);
  return ReferenceObject(LocalRef(artifact), artifact, true);
}

std::optional<LocalArtifact> ArtifactStore::Get(const std::string& local_id) const {
  // Returns a copy, which stays valid after the lock is released and while Update replaces the
  // stored record.
  core::ReaderLock lock(mu_);
  auto it = local_.find(local_id);
  if (it == local_.end()) return std::nullopt;
  return it->second;
}

}  // namespace talveron::pilot::artifacts
