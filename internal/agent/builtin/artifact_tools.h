// The four artifact tools: "artifact.put" saves text as a new artifact,
// "artifact.get" reads one, "artifact.list" lists the newest ones and
// "artifact.register" copies a file of the project workspace into a new
// artifact. Each holds the store's artifacts area (which must outlive it)
// and no state of its own.
//
// Artifacts belong to the run's owner (the user of the call's execution
// scope). Another user's artifact reads as a missing one; an artifact
// without owner can be read by every run that knows its id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace talveron::store {
class Artifacts;
}

namespace talveron::agent::builtin {

// The largest file "artifact.register" takes: 100 MiB.
inline constexpr int64_t kRegisterMaxBytes = 104857600;

// The summary of a content: its pieces between runs of white space joined
// by single spaces, cut to 50 characters followed by "…" when longer.
std::string SummarizeContent(std::string_view content);

// {"artifact_id","uri","summary"}. Refusals: EMPTY_CONTENT "content 不能为空",
// BAD_METADATA "metadata 无法序列化: <cause>".
class ArtifactPutTool final : public tool::Tool {
 public:
  explicit ArtifactPutTool(store::Artifacts& artifacts) : artifacts_(artifacts) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  store::Artifacts& artifacts_;
};

// {"artifact_id","uri","media_type","summary","metadata","size",
// "created_at","content"}. Refusal: ARTIFACT_NOT_FOUND "产物 \"<id>\" 不存在".
class ArtifactGetTool final : public tool::Tool {
 public:
  explicit ArtifactGetTool(store::Artifacts& artifacts) : artifacts_(artifacts) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  store::Artifacts& artifacts_;
};

// {"total","items"}: the owner's newest artifacts (limit 20 by default, at
// most 100), listed by the store for that owner alone.
class ArtifactListTool final : public tool::Tool {
 public:
  explicit ArtifactListTool(store::Artifacts& artifacts) : artifacts_(artifacts) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  store::Artifacts& artifacts_;
};

// {"artifact_id","uri","media_type","summary","size","workspace_path"}.
// Refusals: EXECUTION_SCOPE_MISSING, ARTIFACT_OWNER_MISSING,
// WORKSPACE_PATH_INVALID, ARTIFACT_FILE_INVALID, ARTIFACT_TOO_LARGE,
// ARTIFACT_READ_FAILED, ARTIFACT_REGISTER_FAILED.
class ArtifactRegisterTool final : public tool::Tool {
 public:
  explicit ArtifactRegisterTool(store::Artifacts& artifacts) : artifacts_(artifacts) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  store::Artifacts& artifacts_;
};

}  // namespace talveron::agent::builtin
