/*
 * Keeps offloaded text as plain-text artifacts in the store. The generated offload path is an
 * artifact identifier, and Write uses the request's path as that identifier, storing the full text
 * beside a shortened summary.
 */
#include "internal/agent/runner/reduction_backend.h"

#include "internal/agent/framework/text_cut.h"
#include "internal/store/artifacts.h"
#include "pkg/core/ids.h"

namespace talveron::agent::runner {
namespace {

class ReductionBackend final : public framework::OffloadBackend {
 public:
  explicit ReductionBackend(store::Artifacts& artifacts) : artifacts_(artifacts) {}

  core::Status Write(const core::Context& ctx, const framework::OffloadRequest& request) override {
    (void)ctx;
    auto put = artifacts_.PutArtifactWithID(request.path, "text/plain", OffloadSummary(request.content),
                                            std::string(kReductionMetadata), request.content);
    if (!put) return core::Fail(put.error());
    return core::Ok();
  }

 private:
  store::Artifacts& artifacts_;
};

}  // namespace

std::string OffloadSummary(std::string_view content) {
  // The head is a prefix of content, so equal byte sizes mean nothing was cut: 80 characters come
  // back unchanged, while 81 become the first 80 and the ellipsis.
  const std::string_view head = framework::PrefixOfChars(content, kOffloadSummaryChars);
  if (head.size() == content.size()) return std::string(content);
  return std::string(head) + "…";
}

core::Result<std::string> GenArtifactOffloadPath(const core::Context& ctx, const framework::OffloadDetail& detail) {
  (void)ctx;
  (void)detail;
  return core::NewID(store::kArtifactIDPrefix);
}

std::shared_ptr<framework::OffloadBackend> NewReductionBackend(store::Artifacts& artifacts) {
  return std::make_shared<ReductionBackend>(artifacts);
}

}  // namespace talveron::agent::runner
