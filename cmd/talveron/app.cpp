#include "cmd/talveron/app.h"

#include <span>
#include <string_view>

#include "cmd/talveron/commands.h"
#include "cmd/talveron/output.h"
#include "pkg/core/text.h"

namespace talveron::cli {

namespace {

BootDotEnv boot_dot_env;  // written once by Main before any command runs

// One line of the command table: two spaces, the synopsis, gap spaces, the
// description.
std::string CommandLine(std::string_view synopsis, size_t gap, std::string_view description) {
  return "  " + std::string(synopsis) + std::string(gap, ' ') + std::string(description) + "\n";
}

std::string BuildUsage() {
  std::string text = "talveron — Talveron Framework 管理 CLI\n\n用法:\n";
  text += CommandLine("talveron init [-c 配置文件路径] [--force] [--reset-data]", 8, "安装配置；可备份并重建开发数据");
  text += CommandLine("talveron login --username <名> --password <密> [--server 地址]", 3,
                      "登录并保存凭据（~/.talveron/credentials.json）");
  text += CommandLine("talveron chat [--session 会话ID] [--server 地址] [--ws 地址]", 5,
                      "进入对话 REPL（缺省新建会话，/quit 退出）");
  text += CommandLine("talveron sessions [--server 地址]", 32, "列出我的会话");
  text += CommandLine("talveron doctor [-c 配置文件路径]", 33, "启动前环境自检");
  text += CommandLine("talveron runtime <install|doctor|upgrade|uninstall|test-start>", 5, "安装和管理 Runtime Pack");
  text += CommandLine("talveron runtime <list|check|register> [参数]", 21, "查看或登记已有 Runtime");
  text.pop_back();
  return text;
}

int Usage() {
  Err(UsageText() + "\n");
  return kExitUsage;
}

}  // namespace

const BootDotEnv& BootDotEnvResult() { return boot_dot_env; }

const std::string& UsageText() {
  static const std::string text = BuildUsage();
  return text;
}

int Main(int argc, char** argv) {
  auto loaded = config::LoadDotEnv();
  if (loaded) {
    boot_dot_env.files = std::move(*loaded);
  } else {
    boot_dot_env.error = loaded.error();
    Err("警告: .env 加载失败: " + loaded.error().Message() + "\n");
  }

  if (argc < 2) return Usage();
  const std::string_view command = argv[1];
  const Args rest(argv + 2, static_cast<size_t>(argc - 2));
  if (command == "init") return RunInit(rest);
  if (command == "login") return RunLogin(rest);
  if (command == "chat") return RunChat(rest);
  if (command == "sessions") return RunSessions(rest);
  if (command == "doctor") return RunDoctor(rest);
  if (command == "runtime") return RunRuntime(rest);
  if (command == "-h" || command == "help" || command == "--help") return Usage();
  Err("未知子命令 " + core::Quote(command) + "\n\n");
  return Usage();
}

}  // namespace talveron::cli
