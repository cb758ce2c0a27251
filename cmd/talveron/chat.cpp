#include "cmd/talveron/chat.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "cmd/talveron/app.h"
#include "cmd/talveron/chat_socket.h"
#include "cmd/talveron/client.h"
#include "cmd/talveron/commands.h"
#include "cmd/talveron/credentials.h"
#include "cmd/talveron/output.h"
#include "cmd/talveron/text.h"
#include "pkg/core/clock.h"
#include "pkg/core/text.h"
#include "pkg/flags/flags.h"

namespace talveron::cli {

namespace {

constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr auto kCloseLimit = std::chrono::seconds(5);
constexpr std::string_view kDefaultServer = "http://127.0.0.1:8080";

}  // namespace

int Repl(LineReader& reader, ChatUI& ui, const UplinkSender& send, const std::string& session_id) {
  for (;;) {
    LineInput input = reader.ReadLine([&ui] { return ui.Prompt(); });
    switch (input.kind) {
      case LineInput::Kind::kInterrupted:
        return kExitInterrupted;
      case LineInput::Kind::kEnd:
      case LineInput::Kind::kTooLong:
        ui.Print("\n");
        return kExitOK;
      case LineInput::Kind::kLine:
        break;
    }
    const std::string line(core::TrimUnicodeSpace(input.text));
    if (line.empty()) continue;
    if (line == "/quit") return kExitOK;

    UplinkMessage message;
    std::string notice;
    if (auto pending = ui.pending()) {
      const std::string answer = AsciiLower(line);
      if (answer != "y" && answer != "yes" && answer != "n" && answer != "no") {
        ui.Print("输入无效：只接受 y 或 n（/quit 退出）\n");
        continue;
      }
      const bool approved = answer == "y" || answer == "yes";
      message.type = std::string(kUplinkInteractionReply);
      message.interaction_id = pending->id;
      message.approved = approved;
      notice = approved ? "[审批] 已批准，等待执行…\n" : "[审批] 已拒绝，等待继续…\n";
    } else {
      message.type = std::string(kUplinkChatMessage);
      message.session_id = session_id;
      message.text = line;
    }
    if (auto sent = send(message); !sent) {
      ui.Print(fmt::format("[发送失败] {}\n", sent.error().Message()));
      return kExitFailed;
    }
    if (!notice.empty()) {
      ui.ClearPending();
      ui.Print(notice);
    }
  }
}

int RunChat(Args args) {
  flags::FlagSet set("chat");
  std::string server, ws, session;
  set.String("server", "", "服务地址（默认取登录凭据中的地址，缺省 http://127.0.0.1:8080）").Bind(&server);
  set.String("ws", "", "WS 地址（默认由 server 推导：同主机端口 +1）").Bind(&ws);
  set.String("session", "", "会话 ID（缺省新建会话）").Bind(&session);
  if (auto parsed = set.ParseArgv(args); !parsed) return kExitUsage;

  auto credentials = LoadValidCredentials(core::SystemClock());
  if (!credentials) {
    Err(credentials.error().Message() + "\n");
    return kExitFailed;
  }
  if (server.empty()) server = credentials->server;
  if (server.empty()) server = kDefaultServer;
  auto client = Client::New(server, credentials->token);
  if (!client) {
    Err(client.error().Message() + "\n");
    return kExitFailed;
  }
  if (!ws.empty()) client->set_ws_base(ws);

  if (session.empty()) {
    auto created = client->CreateSession("");
    if (!created) {
      Err("创建会话失败: " + created.error().Message() + "\n");
      return kExitFailed;
    }
    session = created->id;
    Out(fmt::format("已创建会话 {}\n", session));
  }

  auto conn = client->DialChat(session);
  if (!conn) {
    Err(conn.error().Message() + "\n");
    return kExitFailed;
  }

  const bool terminal = ::isatty(0) == 1 && ::isatty(1) == 1;
  auto signals = SignalPipe::Install(terminal);
  if (!signals) {
    Err(signals.error().Message() + "\n");
    return kExitFailed;
  }
  std::unique_ptr<EditLineReader> editor;
  if (terminal) {
    auto opened = EditLineReader::Open(signals->get());
    if (!opened) {
      Err(opened.error().Message() + "\n");
      return kExitFailed;
    }
    editor = std::move(*opened);
  }
  PlainScreen plain_screen;
  ChatUI ui(editor ? static_cast<Screen*>(editor.get()) : &plain_screen);
  std::unique_ptr<LineReader> plain_reader;
  if (!editor) plain_reader = std::make_unique<PlainLineReader>(0, &ui, signals->get());
  LineReader& reader = editor ? static_cast<LineReader&>(*editor) : *plain_reader;

  DownlinkPrinter printer(&ui);
  (*conn)->StartReading(&printer);
  Out(fmt::format("已连接会话 {}（输入消息发送，/quit 退出）\n", session));

  ChatConnection& connection = **conn;
  const UplinkSender send = [&connection](const UplinkMessage& message) -> core::Status {
    auto data = EncodeUplink(message);
    if (!data) return core::Fail(data.error());
    return connection.WriteText(std::move(*data), kWriteLimit);
  };
  const int status = Repl(reader, ui, send, session);
  connection.Close(kCloseLimit);
  return status;
}

}  // namespace talveron::cli
