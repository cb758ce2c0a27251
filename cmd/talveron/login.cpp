#include <fmt/format.h>

#include "cmd/talveron/app.h"
#include "cmd/talveron/client.h"
#include "cmd/talveron/commands.h"
#include "cmd/talveron/credentials.h"
#include "cmd/talveron/output.h"
#include "pkg/flags/flags.h"

namespace talveron::cli {

int RunLogin(Args args) {
  flags::FlagSet set("login");
  std::string server, username, password;
  set.String("server", "http://127.0.0.1:8080", "服务地址").Bind(&server);
  set.String("username", "", "用户名（必填）").Bind(&username);
  // The password never has to ride on the command line: the environment
  // gives it when the flag is absent, and a given value is blanked from the
  // process's arguments once read.
  set.String("password", "", "密码（必填）").Bind(&password).Secret().Env({"TALVERON_PASSWORD"});
  if (auto parsed = set.ParseArgv(args); !parsed) return kExitUsage;
  if (username.empty() || password.empty()) {
    Err("login 需要 --username 与 --password\n");
    return kExitUsage;
  }

  auto client = Client::New(server, "");
  if (!client) {
    Err(client.error().Message() + "\n");
    return kExitFailed;
  }
  auto answer = client->Login(username, password);
  if (!answer) {
    Err("登录失败: " + answer.error().Message() + "\n");
    return kExitFailed;
  }
  Credentials credentials{server, answer->token, answer->expires_at};
  if (auto saved = SaveCredentials(credentials); !saved) {
    Err("保存凭据失败: " + saved.error().Message() + "\n");
    return kExitFailed;
  }
  auto path = CredentialsPath();
  Out(fmt::format("登录成功，凭据已保存到 {}（有效期至 {}）\n", path ? *path : std::string(),
                  LocalDateTime(credentials.Expiry())));
  return kExitOK;
}

}  // namespace talveron::cli
