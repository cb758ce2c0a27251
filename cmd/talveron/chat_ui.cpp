/*
 * Turns what the server sends into terminal text and keeps the one approval request that waits for
 * an answer. HandleDownlink decodes a message, then picks by channel and type what to print; an
 * approval request is also stored in ChatUI, where the input loop reads it through pending and
 * Prompt. The request and the printing have a lock each, so a slow write to the screen does not
 * hold up a look at the request.
 */
#include "cmd/talveron/chat_ui.h"

#include <fmt/format.h>

#include "cmd/talveron/chat_protocol.h"
#include "cmd/talveron/output.h"
#include "pkg/core/mutex.h"

namespace talveron::cli {

void PlainScreen::Show(std::string_view text) { Out(text); }

void ChatUI::SetPending(std::string id, std::string risk) {
  core::MutexLock lock(mu_);
  pending_id_ = std::move(id);
  pending_risk_ = std::move(risk);
}

std::optional<ChatUI::Pending> ChatUI::pending() const {
  core::MutexLock lock(mu_);
  // An empty id is the mark for no request, which is why ClearPending empties it.
  if (pending_id_.empty()) return std::nullopt;
  return Pending{pending_id_, pending_risk_};
}

void ChatUI::ClearPending() {
  core::MutexLock lock(mu_);
  pending_id_.clear();
  pending_risk_.clear();
}

std::string ChatUI::Prompt() const { return std::string(pending() ? kPromptApproval : kPromptYou); }

void ChatUI::Print(std::string_view text) {
  core::MutexLock lock(print_mu_);
  screen_->Show(text);
}

void HandleDownlink(ChatUI& ui, std::string_view message) {
  auto down = DecodeDownlink(message);
  if (!down) {
    ui.Print(fmt::format("\n[协议错误] {}\n", down.error().Message()));
    return;
  }
  if (!down->envelope) {
    if (down->reply.type == "error") ui.Print(fmt::format("\n[error] {}: {}\n", down->reply.code, down->reply.message));
    return;
  }
  const DownEnvelope& env = *down->envelope;
  if (env.channel == "dialogue" && env.type == "message.delta") {
    if (auto p = DecodeDeltaPayload(env.payload)) ui.Print(p->text);
    return;
  }
  if (env.channel == "dialogue" && env.type == "message.done") {
    auto p = DecodeDonePayload(env.payload);
    if (!p) return;
    // An error hides the usage: a failed run prints just its error.
    if (!p->error.empty()) {
      ui.Print(fmt::format("\n[run 失败] {}\n", p->error));
    } else if (p->usage) {
      ui.Print(fmt::format("\n[done] turns={} total_tokens={}\n", p->turns, p->usage->total_tokens));
    } else {
      ui.Print(fmt::format("\n[done] turns={}\n", p->turns));
    }
    return;
  }
  if (env.channel == "interaction" && env.type == "interaction.request") {
    auto p = DecodeInteractionRequestPayload(env.payload);
    if (!p) return;
    // Stored before it is printed, so a user who sees the question can already answer it.
    ui.SetPending(p->interaction_id, p->risk);
    ui.Print(fmt::format("\n[审批] {}（risk={}，超时未答按拒绝处理）\n", p->question, p->risk));
    return;
  }
  ui.Print(fmt::format("\n[event] {}/{}\n", env.channel, env.type));
}

void DownlinkPrinter::OnEnd(const core::Error&) { ui_->Print("\n[连接已断开]\n"); }

}  // namespace talveron::cli
