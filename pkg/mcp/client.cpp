/*
 * Connects to an MCP server, agrees on a protocol version and turns tool calls into JSON requests.
 * Connect picks a transport from the configuration, puts a session on top of it and hands out a
 * client after the initialize exchange has succeeded. Requests go from the public methods through
 * the session to the transport, while notifications and faults come back through handlers that
 * point into the shared Impl. Failed requests and session faults both feed one broken flag, which
 * is set but not cleared here.
 */
#include "pkg/mcp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/mcp/child_env.h"
#include "pkg/mcp/errors.h"
#include "pkg/mcp/http_transport.h"
#include "pkg/mcp/session.h"
#include "pkg/mcp/stdio_transport.h"
#include "pkg/version/version.h"

namespace talveron::mcp {

namespace {

constexpr std::string_view kClientName = "talveron-server";
// The version offered to the server. It must also stand in kKnownVersions, or a server that
// accepts the offer would be refused.
constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr std::array<std::string_view, 3> kKnownVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};
constexpr size_t kMaxDescription = 2048;

// The first max code points of valid UTF-8 text.
std::string CutCodePoints(const std::string& text, size_t max) {
  // Bytes of the form 10xxxxxx continue a character, so counting and cutting happen only at lead
  // bytes and no character is split. With "aéb" and max 2, the third lead byte is at index 3, and
  // the first 3 bytes are returned.
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// The detail is appended directly after the words for "the result of <method>", so callers pass a
// phrase that completes that sentence.
core::Error MalformedResult(std::string_view method, std::string_view detail) {
  return core::Error::WrapText(fmt::format("MCP server 发来的消息不合规: {} 的结果{}", method, detail),
                               ErrMalformedMessage);
}

}  // namespace

struct Client::Impl {
  explicit Impl(ServerConfig c) : config(std::move(c)) {}

  void MarkBrokenIf(const core::Error& err) {
    if (IsConnError(err)) broken.store(true);
  }

  void DispatchToolsChanged() EXCLUDES(callback_mu) {
    // The callback is copied under the lock and run after its release, so it may call
    // OnToolsChanged itself without deadlock. A callback that was just replaced can therefore
    // still run once more.
    std::function<void()> callback;
    {
      core::ReaderLock lock(callback_mu);
      callback = on_tools_changed;
    }
    if (callback) callback();
  }

  void Close() EXCLUDES(close_mu) {
    // Held for the whole shutdown, so a second caller returns only once the first has finished
    // closing both parts.
    core::MutexLock lock(close_mu);
    if (closed) return;
    closed = true;
    if (session) session->Close();
    if (transport) transport->Close();
  }

  std::pair<core::Context, core::CancelFunc> Limit(const core::Context& ctx) const {
    return core::Context::WithTimeout(ctx, RequestTimeout(config));
  }

  const ServerConfig config;
  // Close joins the transport's thread, which delivers to the session,
  // before either is destroyed.
  std::unique_ptr<Transport> transport;
  // Holds a plain pointer to the transport. Being declared after it, the session is destroyed
  // first.
  std::unique_ptr<Session> session;
  // Atomic because the fault handler and the threads making calls can set it while Broken reads it
  // without a lock.
  std::atomic<bool> broken{false};

  mutable core::SharedMutex callback_mu;
  std::function<void()> on_tools_changed GUARDED_BY(callback_mu);

  core::Mutex close_mu;
  bool closed GUARDED_BY(close_mu) = false;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  if (impl_) impl_->Close();
}

const ServerConfig& Client::Config() const { return impl_->config; }

core::Result<std::shared_ptr<Client>> Client::Connect(const core::Context& ctx, const ServerConfig& config,
                                                      ConnectOptions options) {
  if (auto valid = Validate(config); !valid) return core::Fail(valid.error());
  auto fail = [&](const core::Error& cause) {
    return core::Fail(core::Error::Wrap(fmt::format("连接 MCP server {} 失败", core::Quote(config.name)), cause));
  };
  // Checked before any transport is made, so a context that has already ended starts no child.
  if (auto err = ctx.Err()) return fail(*err);

  auto impl = std::make_unique<Impl>(config);
  if (config.transport == "stdio") {
    ChildSpec child_def;
    child_def.program = config.command;
    child_def.args = config.args;
    child_def.env = ChildEnvironment(config.env);
    StdioOptions stdio_options;
    stdio_options.close_grace = options.close_grace;
    auto transport = StdioTransport::Spawn(child_def, stdio_options);
    if (!transport) return fail(transport.error());
    impl->transport = std::move(*transport);
  } else {
    impl->transport = std::make_unique<HttpTransport>(config.endpoint);
  }

  // Moving the unique_ptr into the Client later doesn't move the Impl itself, so this pointer
  // stays valid in the handlers.
  Impl* raw = impl.get();
  SessionHandlers handlers;
  handlers.on_notification = [raw](std::string_view method) {
    if (method == "notifications/tools/list_changed") raw->DispatchToolsChanged();
  };
  handlers.on_fault = [raw](const core::Error&) { raw->broken.store(true); };
  impl->session = std::make_unique<Session>(impl->transport.get(), std::move(handlers));
  // The session must exist with its handlers by now, since the transport may deliver to it as soon
  // as it starts.
  if (auto started = impl->transport->Start(impl->session.get()); !started) {
    // Impl has no closing destructor and no Client owns it yet, so each failure from here on must
    // close it explicitly.
    impl->Close();
    return fail(started.error());
  }

  // One limit covers both the initialize request and the notification that follows it.
  auto [limited, cancel] = impl->Limit(ctx);
  core::Json params = core::Json::object();
  params["protocolVersion"] = std::string(kProtocolVersion);
  params["capabilities"] = core::Json::object();
  params["clientInfo"] = core::Json::object();
  params["clientInfo"]["name"] = std::string(kClientName);
  params["clientInfo"]["version"] = version::String();
  auto result = impl->session->Call(limited, "initialize", &params);
  std::optional<core::Error> failure;
  if (!result) {
    failure = result.error();
  } else {
    auto version = result->is_object() ? result->find("protocolVersion") : result->end();
    if (!result->is_object() || version == result->end() || !version->is_string()) {
      failure = MalformedResult("initialize", "缺少 protocolVersion");
    } else {
      std::string agreed = version->get<std::string>();
      // The server may answer with another version than the one offered: "2024-11-05" is accepted,
      // a version outside the list ends the connection attempt.
      if (std::find(kKnownVersions.begin(), kKnownVersions.end(), agreed) == kKnownVersions.end()) {
        failure = core::Error::New(fmt::format("MCP server 使用的协议版本 {} 不受支持", core::Quote(agreed)));
      } else {
        // The transport learns the agreed version before the next message is sent.
        impl->transport->Initialized(agreed);
        if (auto sent = impl->session->Notify(limited, "notifications/initialized", nullptr); !sent) {
          failure = sent.error();
        }
      }
    }
  }
  cancel();
  if (failure) {
    impl->Close();
    return fail(*failure);
  }
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

core::Result<std::vector<ToolInfo>> Client::ListTools(const core::Context& ctx) {
  auto fail = [&](const core::Error& cause) {
    impl_->MarkBrokenIf(cause);
    return core::Fail(
        core::Error::Wrap(fmt::format("列出 MCP server {} 工具失败", core::Quote(impl_->config.name)), cause));
  };
  auto [limited, cancel] = impl_->Limit(ctx);
  std::vector<ToolInfo> tools;
  std::string cursor;
  // An empty cursor means the first page on the way out and the end on the way in. If page one
  // returns "p2", the second request carries "p2", and a missing, null or empty nextCursor then
  // stops the loop. Any failure discards the pages already collected.
  while (true) {
    core::Json params = core::Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto page = impl_->session->Call(limited, "tools/list", &params);
    if (!page) return fail(page.error());
    auto list = page->is_object() ? page->find("tools") : page->end();
    if (!page->is_object() || list == page->end() || !list->is_array()) {
      return fail(MalformedResult("tools/list", "缺少 tools 列表"));
    }
    for (const core::Json& tool : *list) {
      auto name = tool.is_object() ? tool.find("name") : tool.end();
      if (!tool.is_object() || name == tool.end() || !name->is_string()) {
        return fail(MalformedResult("tools/list", "中有工具缺少 name"));
      }
      ToolInfo info;
      info.name = name->get<std::string>();
      // Description and schema are optional, and a description that is not text is ignored,
      // whereas a missing name fails the whole listing.
      if (auto d = tool.find("description"); d != tool.end() && d->is_string()) {
        info.description = CutCodePoints(d->get<std::string>(), kMaxDescription);
      }
      if (auto schema = tool.find("inputSchema"); schema != tool.end() && !schema->is_null()) {
        info.input_schema_json = core::Marshal(*schema);
      }
      tools.push_back(std::move(info));
    }
    auto next = page->find("nextCursor");
    std::string next_cursor;
    if (next != page->end() && !next->is_null()) {
      if (!next->is_string()) return fail(MalformedResult("tools/list", "的 nextCursor 不是文本"));
      next_cursor = next->get<std::string>();
    }
    if (next_cursor.empty()) break;
    // Compares with the cursor just sent, as the same one would ask for the same page again. The
    // first page cannot match, because its cursor was empty.
    if (next_cursor == cursor) return fail(MalformedResult("tools/list", "重复给出同一个分页游标"));
    cursor = std::move(next_cursor);
  }
  cancel();
  return tools;
}

core::Result<std::string> Client::CallTool(const core::Context& ctx, std::string_view tool,
                                           std::string_view args_json) {
  core::Json params = core::Json::object();
  params["name"] = std::string(tool);
  if (!args_json.empty()) {
    // Parsing serves only as a check; the caller's own text is what goes into the request. This
    // failure bypasses the fail helper, so bad arguments cannot mark the client broken.
    if (!core::Parse(args_json)) {
      return core::Fail(fmt::format("工具 {} 参数不是合法 JSON: {}", core::Quote(tool), core::Quote(args_json)));
    }
    params["arguments"] = core::RawJSON(args_json);
  }
  auto fail = [&](const core::Error& cause) {
    impl_->MarkBrokenIf(cause);
    return core::Fail(core::Error::Wrap(
        fmt::format("调用 MCP server {} 工具 {} 失败", core::Quote(impl_->config.name), core::Quote(tool)), cause));
  };
  auto [limited, cancel] = impl_->Limit(ctx);
  auto result = impl_->session->Call(limited, "tools/call", &params);
  cancel();
  if (!result) return fail(result.error());
  if (!result->is_object()) return fail(MalformedResult("tools/call", "不是 JSON 对象"));

  std::string text;
  bool first = true;
  if (auto content = result->find("content"); content != result->end() && !content->is_null()) {
    if (!content->is_array()) return fail(MalformedResult("tools/call", "的 content 不是列表"));
    for (const core::Json& part : *content) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      auto part_text = part.find("text");
      // Parts of other kinds are skipped without error: text "a", an image and text "b" give
      // "a\nb".
      if (type == part.end() || *type != "text" || part_text == part.end() || !part_text->is_string()) continue;
      // A flag is used instead of testing for empty text, so an empty first part still counts: ""
      // and "b" give "\nb".
      if (!first) text.push_back('\n');
      text.append(part_text->get_ref<const std::string&>());
      first = false;
    }
  }
  auto is_error = result->find("isError");
  // Tested after the text is gathered, because that text is the error message. The server did
  // answer, so the broken flag is left alone. A value that is not a boolean counts as no error.
  if (is_error != result->end() && is_error->is_boolean() && is_error->get<bool>()) {
    return core::Fail(fmt::format("工具 {} 执行失败: {}", core::Quote(tool), text));
  }
  // Also reached when all text parts were empty. Without structured content the call succeeds with
  // an empty string.
  if (text.empty()) {
    if (auto structured = result->find("structuredContent"); structured != result->end() && !structured->is_null()) {
      text = core::Marshal(*structured);
    }
  }
  return text;
}

core::Status Client::Ping(const core::Context& ctx) {
  auto [limited, cancel] = impl_->Limit(ctx);
  auto result = impl_->session->Call(limited, "ping", nullptr);
  cancel();
  // Any successful reply will do, and its content is not looked at. Unlike the tool operations,
  // the error is returned without a prefix naming the server.
  if (!result) {
    impl_->MarkBrokenIf(result.error());
    return core::Fail(result.error());
  }
  return core::Ok();
}

void Client::OnToolsChanged(std::function<void()> callback) {
  core::MutexLock lock(impl_->callback_mu);
  // Announcements that arrived before a callback was set are not replayed. Setting an empty
  // function turns the notices off.
  impl_->on_tools_changed = std::move(callback);
}

bool Client::Broken() const { return impl_->broken.load(); }

void Client::Close() { impl_->Close(); }

}  // namespace talveron::mcp
