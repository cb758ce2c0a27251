/*
 * Prints the sessions the server lists, one line each with id, title and local update time
 * separated by tabs. The stored credentials are loaded first even when --server is given, because
 * the token comes from them.
 */
#include <fmt/format.h>

#include "cmd/talveron/app.h"
#include "cmd/talveron/client.h"
#include "cmd/talveron/commands.h"
#include "cmd/talveron/credentials.h"
#include "cmd/talveron/output.h"
#include "pkg/core/clock.h"
#include "pkg/flags/flags.h"

namespace talveron::cli {

int RunSessions(Args args) {
  flags::FlagSet set("sessions");
  std::string server;
  set.String("server", "", "服务地址（默认取登录凭据中的地址，缺省 http://127.0.0.1:8080）").Bind(&server);
  if (auto parsed = set.ParseArgv(args); !parsed) return kExitUsage;

  auto credentials = LoadValidCredentials(core::SystemClock());
  if (!credentials) {
    Err(credentials.error().Message() + "\n");
    return kExitFailed;
  }
  // The flag wins, then the address stored at login, then the local default.
  if (server.empty()) server = credentials->server;
  if (server.empty()) server = "http://127.0.0.1:8080";
  auto client = Client::New(server, credentials->token);
  if (!client) {
    Err(client.error().Message() + "\n");
    return kExitFailed;
  }
  auto sessions = client->ListSessions();
  if (!sessions) {
    Err("查询会话列表失败: " + sessions.error().Message() + "\n");
    return kExitFailed;
  }
  if (sessions->empty()) {
    Out("（暂无会话）\n");
    return kExitOK;
  }
  // Collected first and written in one go, after the whole list has arrived.
  std::string text;
  for (const auto& s : *sessions) text += fmt::format("{}\t{}\t{}\n", s.id, s.title, LocalDateTime(s.updated_at));
  Out(text);
  return kExitOK;
}

}  // namespace talveron::cli
