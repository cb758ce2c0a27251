// talveron-server: the central server.
//
// Start-up runs as a list of steps; each step either succeeds or ends the
// process with a message on standard error and exit status 1.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/dotenv.h"
#include "pkg/version/version.h"

namespace {

namespace config = talveron::config;

struct Flags {
  std::string config_path;  // -c
};

// What the configuration step hands to the later start-up steps.
struct LoadedConfig {
  std::string path;  // resolved, absolute
  std::vector<config::DotEnvFile> dotenv;
  config::Config cfg;
};

int Fatal(const std::string& message) {
  std::cerr << message << std::endl;
  return 1;
}

// Resolves the configuration path, loads the .env files and then the
// configuration. Prints the failure and returns its exit status.
int LoadConfiguration(const Flags& flags, LoadedConfig* out) {
  auto path = config::ResolvePath(flags.config_path);
  if (!path) return Fatal(path.error().Message());
  out->path = *path;

  auto dotenv = config::LoadDotEnv();
  if (!dotenv) return Fatal(dotenv.error().Message());
  out->dotenv = std::move(*dotenv);

  auto cfg = config::Load(out->path);
  if (!cfg) {
    return Fatal("加载配置失败: " + cfg.error().Message() +
                 "\n请先运行 `talveron init` 初始化安装，或使用 -c 指定一个已存在的配置文件。");
  }
  out->cfg = std::move(*cfg);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  CLI::App app{"Talveron 中心服务 " + talveron::version::String(), "talveron-server"};
  app.add_option("-c", flags.config_path, "配置文件路径（默认 ~/.talveron/configs/talveron-server.yaml）");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  LoadedConfig loaded;
  if (int rc = LoadConfiguration(flags, &loaded); rc != 0) return rc;

  return 0;
}
