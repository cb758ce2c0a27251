/*
 * Builds the server configuration in layers: a parsed file replaces the built-in defaults, and
 * environment variables are applied last, so they win over both. ResolvePath is a separate step
 * that picks the file's absolute path; Load does not call it and takes the path as given. Each
 * override is a table entry that pairs a variable name with a function that parses the text and
 * writes into the Config. The first failure ends the load, and errors are wrapped on the way up so
 * that the message names the file or variable along with the cause.
 */
#include "pkg/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>

#include "pkg/config/home.h"
#include "pkg/config/internal.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::config {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

// This is the result of Load when the path is empty and no override is set.
Config Default() {
  using namespace std::chrono_literals;
  Config c;
  c.Server.HTTPAddr = ":8080";
  c.Server.WSAddr = ":8081";
  c.Server.ReadTimeout = 10s;
  c.Server.WriteTimeout = 10s;
  c.Log.Level = "info";
  c.Store.Driver = "sqlite";
  c.Store.SQLitePath = ".output/talveron.db";
  // The name has to match the key put into Providers below; changing only one would leave the
  // default naming no entry.
  c.LLM.Default = "mock";
  LLMProviderConfig mock;
  mock.Component = "mock";
  mock.Model = "mock";
  mock.Capabilities = {"text", "tool_call"};
  c.LLM.Providers.emplace("mock", std::move(mock));
  c.Agents.ProfilesDir = "configs/agents";
  c.Agents.TeamsDir = "configs/agents/teams";
  c.Skills.Dir = "configs/skills";
  c.Execution.AllowHost = false;
  c.Simulation.RuntimesDir = "configs/runtimes.d";
  c.Simulation.CatalogDir = "configs/scenes.d";
  c.RobotRuntime.Enabled = false;
  c.RobotRuntime.BundlesDir = ".output/robot-bundles";
  c.RobotRuntime.DataRoot = ".output";
  // The ports repeat those of HTTPAddr and WSAddr above but are not derived from them: overriding
  // TALVERON_SERVER_HTTP_ADDR leaves this address at 8080.
  c.RobotRuntime.ServerHTTP = "http://127.0.0.1:8080";
  c.RobotRuntime.ServerWS = "ws://127.0.0.1:8081/ws/pilot";
  c.RobotRuntime.PortFirst = 18100;
  c.RobotRuntime.PortLast = 18199;
  c.MCPServers = {};
  return c;
}

// Fails only when the home directory cannot be found; whether the file exists is not checked.
Result<std::string> DefaultPath() {
  auto home = HomeDir();
  if (!home) return Fail(Error::Wrap("定位用户目录失败", home.error()));
  return detail::CleanPath(*home + "/.talveron/configs/talveron-server.yaml");
}

// Takes the first source that is not blank: the argument, TALVERON_CONFIG, then the default path.
// A value of spaces counts as not given. With /srv as the working directory, conf/a.yaml becomes
// /srv/conf/a.yaml.
Result<std::string> ResolvePath(std::string_view explicit_path) {
  std::string path(core::TrimSpace(explicit_path));
  if (path.empty()) path = std::string(core::TrimSpace(core::env::Get("TALVERON_CONFIG")));
  if (path.empty()) {
    auto def = DefaultPath();
    if (!def) return Fail(def.error());
    path = *def;
  }
  // path is not empty here, because a blank one was replaced by the default or the function has
  // returned, so reading its first character is valid.
  if (path[0] != '/') {
    std::error_code ec;
    // The error_code form reports a failure, such as a removed working directory, as a value
    // instead of an exception.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      return Fail(Error::Wrap(fmt::format("解析配置文件路径 {} 失败", path), Error::New("getwd: " + ec.message())));
    }
    path = cwd.string() + "/" + path;
  }
  return detail::CleanPath(path);
}

namespace {

// Accepts the same spellings as Go's strconv.ParseBool. Others, such as "yes", "tRUE" or an empty
// text, fail and leave *out unchanged.
Status ParseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return core::Ok();
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return core::Ok();
  }
  return Fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", core::Quote(s)));
}

Status ParseInt64(const std::string& s, int64_t* out) {
  std::string_view digits = s;
  // Only one sign is dropped, so "+-5" still has a sign among its digits and fails as a syntax
  // error.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax_ok = !digits.empty();
  for (char c : digits) syntax_ok = syntax_ok && c >= '0' && c <= '9';
  if (!syntax_ok) return Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", core::Quote(s)));
  std::string_view text = s;
  // std::from_chars takes a leading minus but not a plus, so "+5" has to lose its sign first.
  if (text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The syntax has already been checked, so a failure here means a number outside int64, such as
  // 9223372036854775808.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", core::Quote(s)));
  }
  *out = v;
  return core::Ok();
}

std::string JsonKind(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null:
      return "null";
    case core::Json::value_t::boolean:
      return "bool";
    case core::Json::value_t::string:
      return "string";
    case core::Json::value_t::array:
      return "array";
    case core::Json::value_t::object:
      return "object";
    // The library has separate types for signed, unsigned and floating-point numbers; the messages
    // call them all "number".
    default:
      return "number";
  }
}

Status JsonText(const core::Json& v, const std::string& where, std::string* out) {
  // A null leaves *out as it was, so a record field keeps its default. JsonTexts differs: there a
  // null empties the list.
  if (v.is_null()) return core::Ok();
  if (!v.is_string()) return Fail(fmt::format("{}: 应为 string，实际为 {}", where, JsonKind(v)));
  *out = v.get<std::string>();
  return core::Ok();
}

Status JsonTexts(const core::Json& v, const std::string& where, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return core::Ok();
  }
  if (!v.is_array()) return Fail(fmt::format("{}: 应为 array，实际为 {}", where, JsonKind(v)));
  // Items are gathered aside, so a bad one leaves *out unchanged.
  std::vector<std::string> items;
  for (size_t i = 0; i < v.size(); ++i) {
    std::string item;
    // A null item leaves the fresh string empty, so ["a",null] gives "a" and "". The position goes
    // into the path, and a bad second argument of the first server is reported at [0].args[1].
    if (auto s = JsonText(v[i], fmt::format("{}[{}]", where, i), &item); !s) return s;
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return core::Ok();
}

// A JSON array of MCP server objects; null gives an empty list, keys the
// record lacks are ignored.
Result<std::vector<MCPServerConfig>> ParseMCPServersJSON(const std::string& text) {
  auto parsed = core::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const core::Json& doc = *parsed;
  std::vector<MCPServerConfig> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Fail(fmt::format("应为 JSON 数组，实际为 {}", JsonKind(doc)));
  for (size_t i = 0; i < doc.size(); ++i) {
    const core::Json& item = doc[i];
    // Starts from the record's defaults, which stay for the keys that the object leaves out.
    MCPServerConfig s;
    std::string at = fmt::format("[{}]", i);
    // A null item is not skipped: it adds a record with default values, so positions in the result
    // match those in the array.
    if (item.is_null()) {
      out.push_back(std::move(s));
      continue;
    }
    if (!item.is_object()) return Fail(fmt::format("{}: 应为 object，实际为 {}", at, JsonKind(item)));
    for (auto it = item.begin(); it != item.end(); ++it) {
      const std::string& key = it.key();
      const core::Json& v = it.value();
      std::string where = at + "." + key;
      Status st = core::Ok();
      // Keys are compared exactly, so "Name" is treated like an unknown key: no branch matches, st
      // stays Ok and the loop goes on.
      if (key == "name")
        st = JsonText(v, where, &s.Name);
      else if (key == "transport")
        st = JsonText(v, where, &s.Transport);
      else if (key == "endpoint")
        st = JsonText(v, where, &s.Endpoint);
      else if (key == "command")
        st = JsonText(v, where, &s.Command);
      else if (key == "args")
        st = JsonTexts(v, where, &s.Args);
      else if (key == "env")
        st = JsonTexts(v, where, &s.Env);
      else if (key == "namespace")
        st = JsonText(v, where, &s.Namespace);
      else if (key == "risk")
        st = JsonText(v, where, &s.Risk);
      else if (key == "enabled") {
        // Only a JSON boolean is taken, so the text "true" fails; a null keeps the default.
        if (v.is_boolean())
          s.Enabled = v.get<bool>();
        else if (!v.is_null())
          st = Fail(fmt::format("{}: 应为 bool，实际为 {}", where, JsonKind(v)));
      }
      if (!st) return Fail(st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// name is a plain pointer that the factories below also capture, so it must outlive the table; the
// string literals used here do.
struct EnvOverride {
  const char* name;
  std::function<Status(Config&, const std::string&)> apply;
};

// The raw value appears in the message, so this suits only settings whose text may be shown in an
// error.
Status BadValue(const char* name, const std::string& value, const Error& cause) {
  return Fail(Error::Wrap(fmt::format("环境变量 {} 值 {} 非法", name, core::Quote(value)), cause));
}

// Takes the text as it is, so a variable that is set but empty blanks the field. The field is
// given as an accessor because the Config is known only when the override is applied.
EnvOverride TextField(const char* name, std::function<std::string&(Config&)> field) {
  return {name, [field](Config& c, const std::string& v) {
            field(c) = v;
            return core::Ok();
          }};
}

EnvOverride DurationField(const char* name, std::function<Duration&(Config&)> field) {
  return {name, [name, field](Config& c, const std::string& v) -> Status {
            // The field is written only after the text has parsed, so a bad value leaves the
            // earlier setting in place. BoolField and IntField keep the same order.
            auto d = core::ParseDuration(v);
            if (!d) return BadValue(name, v, d.error());
            field(c) = *d;
            return core::Ok();
          }};
}

EnvOverride BoolField(const char* name, std::function<bool&(Config&)> field) {
  return {name, [name, field](Config& c, const std::string& v) -> Status {
            bool b = false;
            if (auto s = ParseBool(v, &b); !s) return BadValue(name, v, s.error());
            field(c) = b;
            return core::Ok();
          }};
}

EnvOverride IntField(const char* name, std::function<int64_t&(Config&)> field) {
  return {name, [name, field](Config& c, const std::string& v) -> Status {
            int64_t n = 0;
            if (auto s = ParseInt64(v, &n); !s) return BadValue(name, v, s.error());
            field(c) = n;
            return core::Ok();
          }};
}

// The overrides, in the order in which they are applied.
const std::vector<EnvOverride>& EnvOverrides() {
  // Built on the first call and then shared. The entries get the Config as an argument and hold
  // none, so one table serves repeated loads.
  static const std::vector<EnvOverride> list = {
      TextField("TALVERON_SERVER_HTTP_ADDR", [](Config& c) -> std::string& { return c.Server.HTTPAddr; }),
      TextField("TALVERON_SERVER_WS_ADDR", [](Config& c) -> std::string& { return c.Server.WSAddr; }),
      DurationField("TALVERON_SERVER_READ_TIMEOUT", [](Config& c) -> Duration& { return c.Server.ReadTimeout; }),
      DurationField("TALVERON_SERVER_WRITE_TIMEOUT", [](Config& c) -> Duration& { return c.Server.WriteTimeout; }),
      TextField("TALVERON_LOG_LEVEL", [](Config& c) -> std::string& { return c.Log.Level; }),
      TextField("TALVERON_STORE_DRIVER", [](Config& c) -> std::string& { return c.Store.Driver; }),
      TextField("TALVERON_STORE_SQLITE_PATH", [](Config& c) -> std::string& { return c.Store.SQLitePath; }),
      TextField("TALVERON_AGENTS_PROFILES_DIR", [](Config& c) -> std::string& { return c.Agents.ProfilesDir; }),
      TextField("TALVERON_AGENTS_TEAMS_DIR", [](Config& c) -> std::string& { return c.Agents.TeamsDir; }),
      TextField("TALVERON_SKILLS_DIR", [](Config& c) -> std::string& { return c.Skills.Dir; }),
      TextField("TALVERON_SIMULATION_RUNTIMES_DIR", [](Config& c) -> std::string& { return c.Simulation.RuntimesDir; }),
      TextField("TALVERON_SIMULATION_CATALOG_DIR", [](Config& c) -> std::string& { return c.Simulation.CatalogDir; }),
      BoolField("TALVERON_ROBOT_RUNTIME_ENABLED", [](Config& c) -> bool& { return c.RobotRuntime.Enabled; }),
      TextField("TALVERON_ROBOT_RUNTIME_BUNDLES_DIR",
                [](Config& c) -> std::string& { return c.RobotRuntime.BundlesDir; }),
      TextField("TALVERON_ROBOT_RUNTIME_DATA_ROOT", [](Config& c) -> std::string& { return c.RobotRuntime.DataRoot; }),
      TextField("TALVERON_ROBOT_RUNTIME_SERVER_HTTP",
                [](Config& c) -> std::string& { return c.RobotRuntime.ServerHTTP; }),
      TextField("TALVERON_ROBOT_RUNTIME_SERVER_WS", [](Config& c) -> std::string& { return c.RobotRuntime.ServerWS; }),
      IntField("TALVERON_ROBOT_RUNTIME_PORT_FIRST", [](Config& c) -> int64_t& { return c.RobotRuntime.PortFirst; }),
      IntField("TALVERON_ROBOT_RUNTIME_PORT_LAST", [](Config& c) -> int64_t& { return c.RobotRuntime.PortLast; }),
      TextField("TALVERON_LLM_DEFAULT", [](Config& c) -> std::string& { return c.LLM.Default; }),
      {"TALVERON_MCP_SERVERS",
       [](Config& c, const std::string& v) -> Status {
         auto servers = ParseMCPServersJSON(v);
         if (!servers) return Fail(Error::Wrap("环境变量 TALVERON_MCP_SERVERS 不是合法 JSON 数组", servers.error()));
         // Replaces the whole list instead of merging into it: "[]" or "null" removes the servers
         // that came from the file.
         c.MCPServers = std::move(*servers);
         return core::Ok();
       }},
  };
  return list;
}

// Stops at the first bad value, with the earlier overrides already written into cfg; Load then
// returns the error and drops that Config.
Status ApplyEnv(Config& cfg) {
  for (const auto& o : EnvOverrides()) {
    auto value = core::env::Lookup(o.name);
    // Only an unset variable is skipped. One set to an empty text is applied, which a text field
    // accepts and a boolean or integer field refuses.
    if (!value) continue;
    if (auto s = o.apply(cfg, *value); !s) return s;
  }
  return core::Ok();
}

}  // namespace

namespace {

// Takes the error number as an argument, so a caller can save errno before another call changes
// it.
core::Error ReadError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)));
}

// The file's bytes, refusing a file over kMaxConfigBytes: by its size when
// the file has one, otherwise (a pipe, a device) after reading one byte past
// the limit. Never more than that is read.
Result<std::string> ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ReadError("open", path, errno));
  struct stat st{};
  // The size is used only for a regular file, since st_size does not tell how much a pipe will
  // deliver. If fstat fails, the limit in the loop still holds.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > detail::kMaxConfigBytes) {
    ::close(fd);
    return Fail(detail::TooLargeError(static_cast<uint64_t>(st.st_size)));
  }
  std::string out;
  char buf[65536];
  while (true) {
    // out never exceeds the limit here, so the subtraction cannot wrap and want is at least 1.
    // With a limit of 100 and 100 bytes read, one more byte is asked for; a want of 0 would make
    // read return 0 and look like the end of the file.
    size_t want = std::min(sizeof buf, detail::kMaxConfigBytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the call before any data came, so the read is repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(ReadError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Also catches a regular file that grew after fstat. The error carries no size, because
    // reading stops here and the total is unknown.
    if (out.size() > detail::kMaxConfigBytes) {
      ::close(fd);
      return Fail(detail::TooLargeError(std::nullopt));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// An empty path skips the file and leaves defaults plus overrides. A path that is given must be
// readable: there is no fallback to the defaults.
Result<Config> Load(const std::string& path) {
  Config cfg = Default();
  if (!path.empty()) {
    auto data = ReadConfigFile(path);
    if (!data) return Fail(Error::Wrap(fmt::format("读取配置文件 {} 失败", path), data.error()));
    auto parsed = ParseYAML(*data);
    if (!parsed) return Fail(Error::Wrap(fmt::format("校验配置文件 {} 失败", path), parsed.error()));
    // The parsed Config replaces the defaults as a whole, with no merge here, so defaults for keys
    // that the file omits have to come from ParseYAML.
    cfg = std::move(*parsed);
  }
  if (auto s = ApplyEnv(cfg); !s) return Fail(s.error());
  return cfg;
}

}  // namespace talveron::config
