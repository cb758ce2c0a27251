/*
 * Carries a delegated task and its image references to a sub-agent as text and turns them back
 * into a message its model can use. DelegationArgsJSON and ParseDelegationArgs are the two ends of
 * one JSON format; the link parses the last user message with the latter and replaces it.
 * Artifacts are loaded one by one during the rewriting, and the first that cannot be used fails
 * the step before the history is touched.
 */
#include "internal/agent/runner/delegation_input.h"

#include <utility>

#include <fmt/format.h>

#include "internal/store/artifacts.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::agent::runner {
namespace {

// Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E, which
// gives 19, 22, 5 and 46, so "TWFu".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The cast to uint8_t comes first because char may be signed; a byte of 0x80 or more would
    // otherwise spread its sign over the upper bits.
    const uint32_t n =
        (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits, and "=" fills the group:
  // "M" gives "TQ==" and "Ma" gives "TWE=".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

class DelegationInputMiddleware final : public framework::Middleware {
 public:
  explicit DelegationInputMiddleware(store::Artifacts* artifacts) : artifacts_(artifacts) {}

  core::Status BeforeModel(core::Context& ctx, framework::ModelState& state) override {
    (void)ctx;
    if (state.messages.empty()) return core::Ok();
    const kernel::Message& last = state.messages.back();
    // A message already rewritten with references has parts and no content, so it passes here
    // unchanged at later calls.
    if (last.role != kernel::kRoleUser || last.content.empty() || !last.user_input_multi_content.empty())
      return core::Ok();
    auto args = ParseDelegationArgs(last.content);
    if (!args) return core::Ok();  // a plain task
    // A JSON object without "task", such as {}, parses with an empty task and therefore fails here
    // instead of passing as a plain task.
    if (core::TrimUnicodeSpace(args->task).empty()) return core::Fail("SubAgent 委派任务不能为空");

    kernel::Message rewritten = last;
    if (args->artifact_refs.empty()) {
      rewritten.content = args->task;
    } else {
      if (!artifacts_) return core::Fail("SubAgent 收到 ArtifactRef，但未配置 Artifact Store");
      rewritten.content.clear();
      rewritten.user_input_multi_content.push_back(
          kernel::ContentPart{std::string(kernel::kPartText), args->task, std::nullopt});
      store::Artifacts& artifacts = *artifacts_;
      for (const std::string& id : args->artifact_refs) {
        auto artifact = artifacts.GetArtifact(id);
        if (!artifact) {
          return core::Fail(
              core::Error::Wrap(fmt::format("读取委派 Artifact {} 失败", core::Quote(id)), artifact.error()));
        }
        if (!artifact->meta.media_type.starts_with("image/")) {
          return core::Fail(fmt::format("委派 Artifact {} 不是图片，当前只支持多模态图片转发", core::Quote(id)));
        }
        kernel::ImagePart image;
        image.base64_data = Base64(artifact->content);
        image.mime_type = artifact->meta.media_type;
        rewritten.user_input_multi_content.push_back(
            kernel::ContentPart{std::string(kernel::kPartImageURL), "", std::move(image)});
      }
    }
    // The list is a copy: the old one (shared with the caller's history) is
    // left as it was.
    std::vector<kernel::Message> messages = state.messages;
    messages.back() = std::move(rewritten);
    state.messages = std::move(messages);
    return core::Ok();
  }

 private:
  store::Artifacts* const artifacts_;
};

}  // namespace

std::optional<DelegationArgs> ParseDelegationArgs(std::string_view text, std::string* error) {
  auto json = core::Parse(text);
  if (!json) {
    if (error) *error = json.error().Message();
    return std::nullopt;
  }
  DelegationArgs args;
  core::JsonFields fields(*json, "委派参数");
  fields.Text("task", args.task).TextList("artifact_refs", args.artifact_refs);
  // When both tests fail, the field error is the one reported. The caller's error text is written
  // only on failure.
  if (auto s = fields.Done(); !s || !json->is_object()) {
    if (error) *error = s ? "委派参数必须是 JSON 对象" : s.error().Message();
    return std::nullopt;
  }
  return args;
}

std::string DelegationArgsJSON(const DelegationArgs& args) {
  core::Json json = core::Json::object();
  json["task"] = args.task;
  if (!args.artifact_refs.empty()) json["artifact_refs"] = args.artifact_refs;
  return core::Marshal(json);
}

std::shared_ptr<framework::Middleware> NewDelegationInputMiddleware(store::Artifacts* artifacts) {
  return std::make_shared<DelegationInputMiddleware>(artifacts);
}

}  // namespace talveron::agent::runner
