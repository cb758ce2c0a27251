#include "internal/ws/simulation_stream_gateway.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "internal/ws/upgrade.h"
#include "internal/ws/wakeup.h"
#include "pkg/core/mutex.h"

namespace talveron::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// One relay: the upstream connection, then the client's. Used only on ex,
// the client connection's strand, which the upstream shares.
struct SimulationRelay {
  SimulationRelay(asio::any_io_executor executor, Timers& t)
      : ex(executor), timers(t), upstream(executor), reader_done(Wakeup::New(executor)) {}

  // End the TCP connections at once, without closing handshakes.
  void KillUpstream() {
    beast::error_code ignored;
    beast::get_lowest_layer(upstream).socket().close(ignored);
  }
  void KillClient() {
    if (!client) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*client).socket().close(ignored);
  }

  asio::any_io_executor ex;
  Timers& timers;
  WebSocket upstream;
  std::optional<WebSocket> client;
  std::shared_ptr<Wakeup> reader_done;
  bool reading_client = false;
  bool upstream_closing = false;  // a closing handshake has begun
  bool ended = false;             // the client left or the server shuts down: the upstream's end is expected
  websocket::close_code code = websocket::close_code::normal;
};

// Named, not anonymous: the coroutine frames of the gateway's members hold
// these types.
namespace relay_detail {

using RelayPtr = std::shared_ptr<SimulationRelay>;

// Closes the upstream with code unless that has begun already; within the
// write limit, else the connection is cut.
asio::awaitable<void> CloseUpstream(RelayPtr r, websocket::close_code code) {
  if (r->upstream_closing || !r->upstream.is_open()) co_return;
  r->upstream_closing = true;
  WatchLimit watch(r->ex, r->timers, kSimulationWriteLimit, [r] { r->KillUpstream(); });
  auto [ec] = co_await r->upstream.async_close(code, asio::as_tuple(asio::use_awaitable));
  if (ec) r->KillUpstream();
}

asio::awaitable<void> CloseClient(RelayPtr r, websocket::close_code code) {
  if (!r->client || !r->client->is_open()) co_return;
  WatchLimit watch(r->ex, r->timers, kSimulationWriteLimit, [r] { r->KillClient(); });
  auto [ec] = co_await r->client->async_close(code, asio::as_tuple(asio::use_awaitable));
  if (ec) r->KillClient();
}

// Reads the client's messages and throws them away; once reading fails
// (the client left, closed, or sent too much) the relay ends.
asio::awaitable<void> DiscardClient(RelayPtr r) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await r->client->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.consume(buffer.size());
  }
  if (!r->ended) {
    r->ended = true;
    co_await CloseUpstream(r, websocket::close_code::normal);
  }
  r->reading_client = false;
  r->reader_done->Notify();
}

// The parts of a ws:// address.
struct UpstreamAddress {
  std::string host;  // for the resolver
  std::string port;
  std::string host_header;  // host and port as the address wrote them
  std::string target;
};

core::Result<UpstreamAddress> ParseUpstream(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return core::Fail("仿真流地址无效: " + url);
  const boost::urls::url_view u = *parsed;
  if (u.scheme() != "ws") return core::Fail("仿真流地址仅支持 ws: " + url);
  UpstreamAddress out;
  out.host = u.host_address();
  if (out.host.empty()) return core::Fail("仿真流地址缺少主机: " + url);
  out.port = u.has_port() ? std::string(u.port()) : "80";
  out.host_header = std::string(u.encoded_host_and_port());
  out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

// Connects r's upstream to the address and completes its opening
// handshake, within the dial limit; false when it failed.
asio::awaitable<bool> Dial(RelayPtr r, UpstreamAddress address) {
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(r->ex);
  auto expired = std::make_shared<bool>(false);
  WatchLimit watch(r->ex, r->timers, kSimulationDialLimit, [r, resolver, expired] {
    *expired = true;
    resolver->cancel();
    r->KillUpstream();
  });
  auto [rec, endpoints] =
      co_await resolver->async_resolve(address.host, address.port, asio::as_tuple(asio::use_awaitable));
  if (rec || *expired) co_return false;
  auto [cec, endpoint] =
      co_await beast::get_lowest_layer(r->upstream).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec || *expired) co_return false;
  // Commands and their answers are small frames: no Nagle wait.
  boost::system::error_code nodelay_ignored;
  beast::get_lowest_layer(r->upstream).socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ignored);
  auto [hec] =
      co_await r->upstream.async_handshake(address.host_header, address.target, asio::as_tuple(asio::use_awaitable));
  co_return !hec && !*expired;
}

websocket::stream_base::timeout RelayTimeouts() {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kSimulationWriteLimit;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

}  // namespace relay_detail

using namespace relay_detail;

SimulationStreamGateway::SimulationStreamGateway(TokenVerifier verify, SimulationStreamAccess& access,
                                                 SimulationStreamSources& sources, log::Logger logger, Options options)
    : UpgradeGateway(options.blocking, logger, ""),
      verify_(std::move(verify)),
      access_(access),
      sources_(sources),
      logger_(std::move(logger)),
      options_(std::move(options)) {
  if (options_.timers == nullptr) options_.timers = &SteadyTimers();
}

SimulationStreamGateway::~SimulationStreamGateway() = default;

std::expected<Admission, HttpRefusal> SimulationStreamGateway::Admit(const UpgradeRequest& request) {
  Admission admission;
  admission.token = ExtractToken(request);
  auto user = CheckToken(verify_, admission.token.token, logger_, AuthLog::kQuiet);
  if (!user) return std::unexpected(HttpRefusal{401, "AUTH_INVALID", "登录状态无效"});
  admission.user_id = std::move(*user);
  const std::string_view target = request.target();
  admission.project_id = QueryParam(target, "project_id");
  if (admission.project_id.empty() || !access_.ProjectOwnedByUser(admission.user_id, admission.project_id)) {
    return std::unexpected(HttpRefusal{404, "PROJECT_NOT_FOUND", "Project 不存在"});
  }
  auto url = SourceURL(admission.project_id, target);
  if (!url || url->empty()) return std::unexpected(HttpRefusal{400, "SIMULATION_STREAM_INVALID", "仿真流参数无效"});
  if (auto refused = CheckUpgrade(request)) return std::unexpected(*refused);
  admission.upstream_url = std::move(*url);
  return admission;
}

core::Result<std::string> SimulationStreamGateway::SourceURL(const std::string& project_id, std::string_view target) {
  const std::string kind = QueryParam(target, "kind");
  const std::string instance_id = QueryParam(target, "instance_id");
  if (kind == "pose") return sources_.ScenePoseURL(project_id, instance_id);
  if (kind == "sensor") {
    return sources_.SensorFramesURL(project_id, instance_id, QueryParam(target, "robot_id"),
                                    QueryParam(target, "sensor_id"));
  }
  return core::Fail("未知仿真流类型");
}

asio::awaitable<std::optional<HttpRefusal>> SimulationStreamGateway::Prepare(Admission& admission,
                                                                             asio::any_io_executor executor) {
  const HttpRefusal offline{502, "SIMULATION_STREAM_OFFLINE", "仿真画面不可用"};
  if (Closing()) co_return offline;
  auto relay = std::make_shared<SimulationRelay>(executor, *options_.timers);
  auto address = ParseUpstream(admission.upstream_url);
  if (!address) {
    logger_.Warn("仿真上游流地址无效", {{"error", address.error()}});
    co_return offline;
  }
  auto dialing = Dial(relay, std::move(*address));
  if (!co_await std::move(dialing)) {
    relay->KillUpstream();
    co_return offline;
  }
  beast::get_lowest_layer(relay->upstream).expires_never();
  relay->upstream.set_option(RelayTimeouts());
  relay->upstream.read_message_max(kSimulationUpstreamReadLimit);
  if (!Track(relay)) {
    auto closing = CloseUpstream(relay, websocket::close_code::going_away);
    co_await std::move(closing);
    co_return offline;
  }
  admission.prepared = relay;
  co_return std::nullopt;
}

asio::awaitable<void> SimulationStreamGateway::Release(Admission& admission) {
  auto relay = std::static_pointer_cast<SimulationRelay>(admission.prepared);
  if (!relay) co_return;
  auto closing = CloseUpstream(relay, websocket::close_code::normal);
  co_await std::move(closing);
  Untrack(relay);
}

asio::awaitable<void> SimulationStreamGateway::Serve(WebSocket ws, Admission admission, std::string remote) {
  // Not a coroutine: the relay's frame is Relay's.
  return Relay(this, std::static_pointer_cast<SimulationRelay>(admission.prepared), std::move(ws), std::move(remote));
}

asio::awaitable<void> SimulationStreamGateway::Relay(SimulationStreamGateway* gateway,
                                                     std::shared_ptr<SimulationRelay> relay, WebSocket ws,
                                                     std::string remote) {
  // Arguments of awaited calls are named values, never temporaries: g++ 12
  // may destroy a temporary of a co_await operand twice.
  RelayPtr r = std::move(relay);
  r->client.emplace(std::move(ws));
  beast::get_lowest_layer(*r->client).expires_never();
  r->client->set_option(RelayTimeouts());
  r->client->read_message_max(kSimulationClientReadLimit);
  // One frame per message, as the runtime sent it: no 4 KiB fragments.
  r->client->auto_fragment(false);
  r->reading_client = true;
  asio::co_spawn(r->ex, DiscardClient(r), asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await r->upstream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!r->ended) gateway->logger_.Debug("仿真上游流已结束", {{"error", ec.message()}, {"remote", remote}});
      break;
    }
    r->client->binary(r->upstream.got_binary());
    bool written = false;
    {
      WatchLimit watch(r->ex, r->timers, kSimulationWriteLimit, [r] { r->KillClient(); });
      auto [wec, w] = co_await r->client->async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
      written = !wec;
    }
    buffer.consume(buffer.size());
    if (!written) break;
  }
  r->ended = true;
  auto closing_upstream = CloseUpstream(r, r->code);
  co_await std::move(closing_upstream);
  auto closing_client = CloseClient(r, r->code);
  co_await std::move(closing_client);
  while (r->reading_client) co_await r->reader_done->Wait();
  gateway->Untrack(r);
}

bool SimulationStreamGateway::Track(const std::shared_ptr<SimulationRelay>& relay) {
  core::MutexLock lock(mu_);
  if (closing_) return false;
  relays_.insert(relay);
  return true;
}

bool SimulationStreamGateway::Closing() const {
  core::MutexLock lock(mu_);
  return closing_;
}

void SimulationStreamGateway::Untrack(const std::shared_ptr<SimulationRelay>& relay) {
  core::MutexLock lock(mu_);
  relays_.erase(relay);
  if (relays_.empty()) emptied_.NotifyAll();
}

void SimulationStreamGateway::CloseAll() {
  std::set<std::shared_ptr<SimulationRelay>> relays;
  {
    core::MutexLock lock(mu_);
    closing_ = true;
    relays = relays_;
  }
  for (const auto& relay : relays) {
    asio::post(relay->ex, [r = relay] {
      r->code = websocket::close_code::going_away;
      if (r->ended) return;
      r->ended = true;
      // The relay's upstream read ends with the closing handshake; the
      // relay then closes the client with the same code.
      asio::co_spawn(r->ex, CloseUpstream(r, websocket::close_code::going_away), asio::detached);
    });
  }
}

bool SimulationStreamGateway::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  core::MutexLock lock(mu_);
  return emptied_.WaitUntil(lock, deadline, [this]() REQUIRES(mu_) { return relays_.empty(); });
}

size_t SimulationStreamGateway::Relays() const {
  core::MutexLock lock(mu_);
  return relays_.size();
}

}  // namespace talveron::ws
