// talveron doctor: the checks before a server starts, one line each on
// standard output: the environment files, the configuration, the two
// listening addresses and the model endpoints' keys. It reads only local
// files and the environment and never contacts a server.
#include <fmt/format.h>

#include "cmd/talveron/app.h"
#include "cmd/talveron/commands.h"
#include "cmd/talveron/listen_probe.h"
#include "cmd/talveron/output.h"
#include "pkg/config/config.h"
#include "pkg/core/text.h"
#include "pkg/flags/flags.h"
#include "pkg/llm/llm.h"

namespace talveron::cli {

namespace doctor {
namespace {

// The environment files read at start; true when loading them failed.
bool CheckDotEnv(const BootDotEnv& boot) {
  if (boot.error) {
    Out("✗ .env 加载失败: " + boot.error->Message() + "\n");
    Out("  修复建议：检查 .env 文件格式（每行 KEY=VALUE，# 为注释）\n");
    return true;
  }
  for (const config::DotEnvFile& file : boot.files) {
    Out(fmt::format("✓ .env 已加载 {}（{} 个键）\n", file.Path, file.Keys.size()));
  }
  if (boot.files.empty()) Out("! 未找到 .env 文件（./.env 与 ~/.talveron/.env），密钥需由进程环境变量提供\n");
  return false;
}

void PrintConfigLoadFailure(const std::string& path, const core::Error& err) {
  if (const auto* invalid = err.As<config::ValidationError>()) {
    Out(fmt::format("✗ 配置 schema 校验失败（{} 处问题）:\n", invalid->Problems.size()));
    for (const std::string& problem : invalid->Problems) Out("    - " + problem + "\n");
    Out("  修复建议：对照 docs/developer/06-configuration-reference.md 检查键名拼写与字段类型\n");
    return;
  }
  Out(fmt::format("✗ 配置文件 {} 加载失败: {}\n", path, err.Message()));
}

// True when the port is taken (or the address unusable).
bool CheckPort(const std::string& addr) {
  if (auto free = ProbeListen(addr); !free) {
    Out(fmt::format("✗ 端口 {} 已被占用: {}\n", addr, free.error().Message()));
    return true;
  }
  Out(fmt::format("✓ 端口 {} 空闲\n", addr));
  return false;
}

// The model endpoints: a known component, and the key of those that need
// one. The registry has no key store here: a key the server keeps in its own
// store reads as not set. True when an endpoint failed.
bool CheckLLMKeys(const config::LLMConfig& llm_config) {
  auto registry = llm::Registry::Load(llm_config);
  if (!registry) {
    Out("✗ LLM 注册表加载失败: " + registry.error().Message() + "\n");
    return true;
  }
  bool failed = false;
  for (const std::string& name : (*registry)->Names()) {
    auto endpoint = (*registry)->Get(name);
    if (!endpoint) continue;  // the names come from the registry itself
    const std::string& component = endpoint->Component;
    if (component == "mock") {
      Out(fmt::format("✓ 模型端点 {}（组件 {}）无需密钥\n", name, component));
    } else if (component == "openai" || component == "claude") {
      const std::string variable = llm::APIKeyEnv(name);
      if (!(*registry)->APIKey(name).empty()) {
        Out(fmt::format("✓ 模型端点 {} 密钥 {} 已设置\n", name, variable));
      } else {
        Out(fmt::format("! 模型端点 {} 密钥 {} 未设置，该模型暂不可用（可后续配置）\n", name, variable));
      }
    } else {
      Out(fmt::format("✗ llm.providers.{}.component: unknown component {}（当前支持 openai/mock）\n", name,
                      core::Quote(component)));
      failed = true;
    }
  }
  return failed;
}

}  // namespace
}  // namespace doctor

int RunDoctor(Args args) {
  flags::FlagSet set("doctor");
  std::string path;
  set.String("c", "", "配置文件路径（默认读取 talveron init 的安装配置）").Bind(&path);
  if (auto parsed = set.ParseArgv(args); !parsed) return kExitUsage;

  auto config_path = config::ResolvePath(path);
  if (!config_path) {
    Err("解析配置路径失败: " + config_path.error().Message() + "\n");
    return kExitFailed;
  }
  bool failed = doctor::CheckDotEnv(BootDotEnvResult());
  auto cfg = config::Load(*config_path);
  if (!cfg) {
    doctor::PrintConfigLoadFailure(*config_path, cfg.error());
    return kExitFailed;
  }
  Out(fmt::format("✓ 配置文件 {} 可加载，schema 校验通过\n", *config_path));
  const bool http_taken = doctor::CheckPort(cfg->Server.HTTPAddr);
  const bool ws_taken = doctor::CheckPort(cfg->Server.WSAddr);
  const bool keys_failed = doctor::CheckLLMKeys(cfg->LLM);
  failed = failed || http_taken || ws_taken || keys_failed;
  return failed ? kExitFailed : kExitOK;
}

}  // namespace talveron::cli
