// The pilot's artifact store: a private workspace per skill execution,
// downloads of the server artifacts the server granted to an execution,
// files an execution publishes as pilot-local artifacts (announced to the
// server and uploaded when it asks), and imports from the ability artifact
// exchange folder.
//
// Folders below the base folder (made 0750 when needed; every id is one
// safe path segment):
//   executions/<execution id>/workspace                   the workspace
//   executions/<execution id>/workspace/ability-evidence  imported files
//   cache/server/<artifact id>                            downloads, 0440
//   artifacts/metadata/<local id>.json                    local artifacts, 0640
//
// References: a server artifact is "artifact://<id>", a local one
// "pilot-artifact://<pilot instance id>/<local id>". Grants and local
// artifacts live in memory only; the metadata files are for inspection.
//
// Transfers go to the server only: a relative transfer URL is joined to the
// server base URL, an absolute one must have the base URL's origin (scheme,
// host and port), else ErrTransferURLForeign and nothing is sent. Each
// transfer may last 300 s and carries the pilot's bearer token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pilot/artifacts/interfaces.h"
#include "internal/pilot/artifacts/local_artifact.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"
#include "pkg/httpstream/request.h"

namespace talveron::pilot::artifacts {

// The environment variable naming the ability artifact exchange folder.
inline constexpr const char* kAbilityArtifactRootVariable = "TALVERON_ABILITY_ARTIFACT_ROOT";
// The time limit of one transfer.
inline constexpr core::Duration kTransferTimeout = std::chrono::seconds(300);
// The largest download: what the server accepts as one upload (2 GiB).
inline constexpr std::uint64_t kMaxArtifactBytes = std::uint64_t{2} << 30;

// Sends "artifact.announce" for a newly published local artifact.
using ArtifactAnnouncer =
    std::function<core::Status(const records::SkillExecution& execution, const LocalArtifact& artifact)>;

class ArtifactStore final : public ArtifactService, public ArtifactWorkspace, public AbilityArtifactImporter {
 public:
  // base_directory: the data folder's "artifacts"; ability_exchange_directory
  // empty disables imports.
  ArtifactStore(std::string base_directory, std::string ability_exchange_directory);

  // What the server link completes the store with: the pilot instance id of
  // local references, the credential sent as a bearer token, and the
  // server's HTTP base URL (trailing "/" removed).
  void Configure(std::string pilot_instance_id, std::string access_token, std::string server_base_url) EXCLUDES(mu_);
  void SetAnnouncer(ArtifactAnnouncer announce) EXCLUDES(mu_);
  // The largest artifact Resolve downloads (kMaxArtifactBytes unless set).
  void SetMaxDownloadBytes(std::uint64_t max_bytes) EXCLUDES(mu_);

  // executions/<safe execution id>/workspace, made with its parents.
  core::Result<std::string> Workspace(const records::SkillExecution& execution) override;

  // Replaces the execution's download grants with the objects of grants
  // (text "ref", "url", "media_type", "summary"; one without ref or url is
  // skipped, a later one with the same ref wins), even with none.
  void Authorize(const std::string& execution_id, const std::vector<core::Json>& grants) EXCLUDES(mu_);

  // The cached copy, or one GET of the grant's URL into the cache. Fails
  // with ErrArtifactNotAuthorized, ErrTransferURLForeign, "下载 Artifact 失败:
  // HTTP %d", "下载 Artifact 失败: %w" for a body above the largest download,
  // or the transfer or file error; a failed download leaves no file.
  core::Result<core::Json> Resolve(const core::Context& ctx, const records::SkillExecution& execution,
                                   const std::string& ref) override EXCLUDES(mu_);

  // Registers a regular file inside the execution's workspace (a relative
  // path is taken from the workspace; links are resolved first), once per
  // execution and file, persists it and announces it. Fails with
  // ErrArtifactPathOutsideWorkspace, a file system error, or the announcer's
  // error (the artifact then stays, "failed").
  core::Result<core::Json> Publish(const core::Context& ctx, const records::SkillExecution& execution,
                                   const std::string& path, const std::string& media_type,
                                   const std::string& summary) override EXCLUDES(mu_);

  // Copies a regular file of the exchange folder (a relative path inside it)
  // into ability-evidence/<24 hex digits of the path's SHA-256><extension>
  // of the workspace, once, and publishes that copy.
  core::Result<core::Json> ImportAbilityArtifact(const core::Context& ctx, const records::SkillExecution& execution,
                                                 const std::string& exchange_path, const std::string& media_type,
                                                 const std::string& summary) override EXCLUDES(mu_);

  // PUTs the local artifact's file to the upload URL and records the
  // server's reference and status from the reply: {"local_ref",
  // "server_ref", "sync_status"}. Fails with ErrLocalArtifactNotFound,
  // ErrTransferURLForeign, "上传 Artifact 失败: HTTP %d", the reply's decoding
  // error, or the transfer or file error.
  core::Result<core::Json> Upload(const core::Context& ctx, const std::string& local_id, const std::string& upload_url)
      EXCLUDES(mu_);

  // A copy of a local artifact.
  std::optional<LocalArtifact> Get(const std::string& local_id) const EXCLUDES(mu_);

  // The transfer address of url: a relative one joined to the server base
  // URL, an absolute one kept when it has the base URL's origin, else
  // ErrTransferURLForeign.
  core::Result<std::string> TransferURL(std::string_view url) const EXCLUDES(mu_);
  // Sends one transfer request: its URL through TransferURL, the bearer
  // token added, the transfer time limit set.
  core::Result<httpstream::Response> SendTransfer(const core::Context& ctx, httpstream::Request request) const
      EXCLUDES(mu_);

  ArtifactWorkspace* Workspaces() override { return this; }
  AbilityArtifactImporter* Importer() override { return this; }

 private:
  struct Grant {
    std::string ref;
    std::string url;
    std::string media_type;
    std::string summary;
  };

  std::string LocalRef(const LocalArtifact& artifact) const EXCLUDES(mu_);
  core::Status Persist(const LocalArtifact& artifact) const;
  void Update(const LocalArtifact& artifact) EXCLUDES(mu_);

  const std::string base_directory_;
  const std::string ability_exchange_directory_;

  mutable core::SharedMutex mu_;
  std::string pilot_instance_id_ GUARDED_BY(mu_);
  std::string access_token_ GUARDED_BY(mu_);
  std::string server_base_url_ GUARDED_BY(mu_);
  ArtifactAnnouncer announce_ GUARDED_BY(mu_);
  std::uint64_t max_download_bytes_ GUARDED_BY(mu_) = kMaxArtifactBytes;
  std::map<std::string, std::map<std::string, Grant>> authorized_ GUARDED_BY(mu_);  // execution -> ref -> grant
  std::map<std::string, LocalArtifact> local_ GUARDED_BY(mu_);                      // local id -> artifact
};

}  // namespace talveron::pilot::artifacts
