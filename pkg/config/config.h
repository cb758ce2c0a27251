// The server configuration record and its loading.
//
// A configuration is built in three layers, each over the one before:
// built-in defaults (Default), the YAML file (ParseYAML, after a strict
// schema check) and a fixed list of TALVERON_* environment variables (Load).
// Secrets never live in the file: the schema check refuses every key the
// record does not know, so API keys and tokens can only come from the
// environment or the store.
//
// Config values are plain records: every call builds a fresh one, and holders
// replace them instead of changing them in place.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::config {

// A signed count of nanoseconds; written as "10s", "1m30s", "1.5s", "300ms".
using Duration = core::Duration;

// The configuration records keep the field names users and the settings
// documents know them by (Server.HTTPAddr, LLM.Default, MCPServers, ...).
// NOLINTBEGIN(readability-identifier-naming)
struct ServerConfig {
  std::string HTTPAddr;     // server.http_addr
  std::string WSAddr;       // server.ws_addr
  Duration ReadTimeout{};   // server.read_timeout
  Duration WriteTimeout{};  // server.write_timeout
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct LogConfig {
  std::string Level;  // log.level
  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct StoreConfig {
  std::string Driver;      // store.driver
  std::string SQLitePath;  // store.sqlite_path
  friend bool operator==(const StoreConfig&, const StoreConfig&) = default;
};

struct LLMPriceConfig {
  double Prompt = 0;      // prompt
  double Completion = 0;  // completion
  friend bool operator==(const LLMPriceConfig&, const LLMPriceConfig&) = default;
};

// One model endpoint, keyed by its endpoint name in LLMConfig::Providers.
struct LLMProviderConfig {
  std::string Service;                    // service whose API key the endpoint uses; empty = the endpoint name
  std::string Component;                  // model driver: "mock", "openai" or "claude"
  std::string BaseURL;                    // base_url; may be empty
  std::string Model;                      // the provider's model name
  std::vector<std::string> Capabilities;  // "text", "tool_call", "image", ...
  // Driver options (temperature, max_tokens, reasoning_effort,
  // timeout_seconds, ...): always a JSON object; decoded maps hold their
  // keys in sorted order.
  core::Json Options = core::Json::object();
  LLMPriceConfig Price;
  friend bool operator==(const LLMProviderConfig&, const LLMProviderConfig&) = default;
};

struct LLMConfig {
  std::string Default;                                 // llm.default
  std::map<std::string, LLMProviderConfig> Providers;  // llm.providers, by endpoint name
  friend bool operator==(const LLMConfig&, const LLMConfig&) = default;
};

struct AgentsConfig {
  std::string ProfilesDir;  // agents.profiles_dir
  std::string TeamsDir;     // agents.teams_dir
  friend bool operator==(const AgentsConfig&, const AgentsConfig&) = default;
};

struct SkillsConfig {
  std::string Dir;  // skills.dir
  friend bool operator==(const SkillsConfig&, const SkillsConfig&) = default;
};

struct ExecutionConfig {
  bool AllowHost = false;  // execution.allow_host
  friend bool operator==(const ExecutionConfig&, const ExecutionConfig&) = default;
};

struct SimulationConfig {
  std::string RuntimesDir;  // simulation.runtimes_dir
  std::string CatalogDir;   // simulation.catalog_dir
  friend bool operator==(const SimulationConfig&, const SimulationConfig&) = default;
};

struct RobotRuntimeConfig {
  bool Enabled = false;    // robot_runtime.enabled
  std::string BundlesDir;  // robot_runtime.bundles_dir
  std::string DataRoot;    // robot_runtime.data_root
  std::string ServerHTTP;  // robot_runtime.server_http_url
  std::string ServerWS;    // robot_runtime.server_websocket_url
  int64_t PortFirst = 0;   // robot_runtime.ability_port_first
  int64_t PortLast = 0;    // robot_runtime.ability_port_last
  friend bool operator==(const RobotRuntimeConfig&, const RobotRuntimeConfig&) = default;
};

// One MCP server. The YAML keys and the keys of the JSON form (used by
// TALVERON_MCP_SERVERS) are the same.
struct MCPServerConfig {
  std::string Name;       // unique name, also the tool namespace
  std::string Transport;  // "http" (streamable HTTP) or "stdio"
  std::string Endpoint;   // the HTTP endpoint
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // NAME=value entries added to the child's environment
  bool Enabled = false;          // false keeps the entry without connecting
  std::string Namespace;         // reserved
  std::string Risk;              // "low", "medium", "high" or "critical"
  friend bool operator==(const MCPServerConfig&, const MCPServerConfig&) = default;
};

// The server configuration. A value-initialised Config is empty (no
// defaults); Default() gives the built-in defaults.
struct Config {
  ServerConfig Server;
  LogConfig Log;
  StoreConfig Store;
  LLMConfig LLM;
  AgentsConfig Agents;
  SkillsConfig Skills;
  ExecutionConfig Execution;
  SimulationConfig Simulation;
  RobotRuntimeConfig RobotRuntime;
  std::vector<MCPServerConfig> MCPServers;
  friend bool operator==(const Config&, const Config&) = default;
};

// The problems found by the schema check, in document order. Attached to the
// check's error; find it with err.As<ValidationError>().
struct ValidationError {
  std::vector<std::string> Problems;
  // "配置 schema 校验未通过，共 N 处问题:\n  - p1\n  - p2"
  std::string Error() const;
};
// NOLINTEND(readability-identifier-naming)

// The built-in defaults, including the endpoint "mock".
Config Default();

// Schema check, then decoding onto Default(). A key the file leaves out keeps
// its default; an endpoint the file names replaces the default entry of that
// name whole; a list in the file replaces the default list. An empty or
// comment-only document yields the defaults.
// Errors: the schema check's error unwrapped ("yaml 语法错误: ..." or a
// ValidationError), or "解析配置 YAML 失败: ..." for a decoding error.
core::Result<Config> ParseYAML(std::string_view data);

// Default(), then the file at path (skipped when path is empty), then the
// environment overrides.
core::Result<Config> Load(const std::string& path);

// ~/.talveron/configs/talveron-server.yaml.
core::Result<std::string> DefaultPath();

// The explicit path (trimmed), else $TALVERON_CONFIG (trimmed), else
// DefaultPath(); made absolute against the working folder and cleaned.
core::Result<std::string> ResolvePath(std::string_view explicit_path);

// The schema check on its own: nothing when the document passes, otherwise
// "yaml 语法错误: ..." or the ValidationError of all problems.
core::Status ValidateYAML(std::string_view data);

// Decodes a YAML document onto base without the schema check (callers run
// ValidateYAML first). Errors are the decoder's own texts, unwrapped
// (a duplicate mapping key, a value of the wrong kind).
core::Result<Config> DecodeYAMLOnto(std::string_view data, Config base);

// The configuration as YAML: every key, empty ones included, sections and
// fields in declared order, map keys sorted, durations as their text.
core::Result<std::string> MarshalYAML(const Config& cfg);

// The built-in configuration file template (configs/talveron-server.yaml).
std::string_view TemplateYAML();

}  // namespace talveron::config
