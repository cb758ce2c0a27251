// What the chat's input loop and its reader task share: the approval
// request that waits for the user's answer, and the output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/talveron/chat_socket.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::cli {

// Where the chat's output goes: standard output as it is, or a line editor
// that shows it above the line being typed.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual void Show(std::string_view text) = 0;
};

// Writes to standard output.
class PlainScreen final : public Screen {
 public:
  void Show(std::string_view text) override;
};

inline constexpr std::string_view kPromptYou = "you> ";
inline constexpr std::string_view kPromptApproval = "[审批] 请输入 y 批准 / n 拒绝: ";

class ChatUI {
 public:
  explicit ChatUI(Screen* screen) : screen_(screen) {}

  struct Pending {
    std::string id;
    std::string risk;
  };
  // Replaces any request that still waits.
  void SetPending(std::string id, std::string risk) EXCLUDES(mu_);
  std::optional<Pending> pending() const EXCLUDES(mu_);
  void ClearPending() EXCLUDES(mu_);
  // The prompt for the next line: the approval prompt while a request waits.
  std::string Prompt() const EXCLUDES(mu_);

  // One block of output, never interleaved with another.
  void Print(std::string_view text) EXCLUDES(print_mu_);

 private:
  mutable core::Mutex mu_;
  std::string pending_id_ GUARDED_BY(mu_);
  std::string pending_risk_ GUARDED_BY(mu_);

  // Held while one block of output is written: the screen is a plain sink
  // that calls nothing back.
  core::Mutex print_mu_;
  Screen* const screen_;
};

// Shows one incoming message: streamed text, the completion line, an
// approval request (which it records as waiting), an error reply, any other
// event as one line; a message that does not decode as a notice.
void HandleDownlink(ChatUI& ui, std::string_view message);

// The reader task's receiver: HandleDownlink for every message, then
// "\n[连接已断开]\n" when reading ends.
class DownlinkPrinter final : public DownlinkSink {
 public:
  explicit DownlinkPrinter(ChatUI* ui) : ui_(ui) {}
  void OnMessage(std::string_view message) override { HandleDownlink(*ui_, message); }
  void OnEnd(const core::Error& why) override;

 private:
  ChatUI* ui_;
};

}  // namespace talveron::cli
