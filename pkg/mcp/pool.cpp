#include "pkg/mcp/pool.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/log/log.h"
#include "pkg/mcp/errors.h"

namespace talveron::mcp {

namespace {

constexpr int kLocalConcurrency = 3;
constexpr int kRemoteConcurrency = 20;
constexpr core::Duration kCircuitOpen = std::chrono::minutes(15);

PoolOptions WithDefaults(PoolOptions options) {
  if (options.local_concurrency <= 0) options.local_concurrency = kLocalConcurrency;
  if (options.remote_concurrency <= 0) options.remote_concurrency = kRemoteConcurrency;
  if (options.circuit_open_duration <= core::Duration::zero()) options.circuit_open_duration = kCircuitOpen;
  return options;
}

// RFC 3339 in the local time zone, whole seconds: "2026-01-01T08:15:00+08:00",
// or "…Z" when the local offset is zero.
std::string FormatLocalRFC3339(core::Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(buf) + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return fmt::format("{}{}{:02}:{:02}", buf, sign, offset / 3600, (offset % 3600) / 60);
}

// The error of a Get whose caller's context has ended: err when it already
// wraps the context's error, else err with the context's error as cause.
core::Error EndedCaller(const core::Context& ctx, const core::Error& err) {
  core::Error ctx_err = ctx.Err().value_or(core::ErrCanceled);
  if (err.Is(ctx_err)) return err;
  return core::Error::Wrap(err.Message(), ctx_err);
}

}  // namespace

Pool::Pool(const core::Clock& clock, const log::Logger* logger, PoolOptions options)
    : logger_(std::make_unique<log::Logger>(logger ? *logger : log::Logger::New(log::Level::kInfo))),
      options_(WithDefaults(options)),
      clock_(clock),
      local_slots_(options_.local_concurrency),
      remote_slots_(options_.remote_concurrency) {}

Pool::~Pool() { Close(); }

core::Result<std::shared_ptr<Client>> Pool::Get(const core::Context& ctx, const ServerConfig& config) {
  if (auto valid = Validate(config); !valid) return core::Fail(valid.error());
  if (auto err = ctx.Err()) return core::Fail(*err);
  const std::string key = ConfigKey(config);
  const std::optional<Entry> seen = Lookup(key);

  if (seen && seen->client && !seen->client->Broken()) {
    auto ping = seen->client->Ping(ctx);
    if (ping) return seen->client;
    if (ctx.Done()) return core::Fail(EndedCaller(ctx, ping.error()));
  }
  if (seen && !seen->open_until.IsZero() && clock_.Now().Before(seen->open_until)) {
    return core::Fail(CircuitOpen(config, seen->open_until));
  }

  // One caller per configuration connects at a time. The others wait for
  // it and take what it pooled, so callers arriving together start one
  // child, not one each with all but the last closed again.
  const std::shared_ptr<Slots> gate = Gate(key);
  auto turn = gate->Acquire(ctx);
  if (!turn) return core::Fail(turn.error());
  const std::optional<Entry> entry = Lookup(key);
  if (!entry || (!entry->client && entry->open_until.IsZero())) {
    auto client = Connect(ctx, config);
    if (!client) return core::Fail(ctx.Done() ? EndedCaller(ctx, client.error()) : client.error());
    Store(key, *client);
    return *client;
  }
  if (entry->client && !(seen && seen->client == entry->client) && !entry->client->Broken()) {
    return entry->client;  // connected by the caller this one waited for
  }
  if (!entry->open_until.IsZero() && clock_.Now().Before(entry->open_until)) {
    return core::Fail(CircuitOpen(config, entry->open_until));
  }
  return Reconnect(ctx, key, *entry, config);  // broken, silent, or half open
}

std::optional<Pool::Entry> Pool::Lookup(const std::string& key) const {
  core::MutexLock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  return std::nullopt;
}

std::shared_ptr<Slots> Pool::Gate(const std::string& key) {
  core::MutexLock lock(mu_);
  std::shared_ptr<Slots>& gate = gates_[key];
  if (!gate) gate = std::make_shared<Slots>(1);
  return gate;
}

core::Error Pool::CircuitOpen(const ServerConfig& config, core::Time open_until) {
  return core::Error::Wrap(
      fmt::format("MCP server {} 短路中（{} 后半开试连）", core::Quote(config.name), FormatLocalRFC3339(open_until)),
      ErrServerUnavailable);
}

core::Result<std::shared_ptr<Client>> Pool::Connect(const core::Context& ctx, const ServerConfig& config) {
  Slots& slots = config.transport == "stdio" ? local_slots_ : remote_slots_;
  auto hold = slots.Acquire(ctx);
  if (!hold) return core::Fail(hold.error());
  return Client::Connect(ctx, config, options_.connect);
}

core::Result<std::shared_ptr<Client>> Pool::Reconnect(const core::Context& ctx, const std::string& key,
                                                      const Entry& old, const ServerConfig& config) {
  if (old.client) old.client->Close();
  auto client = Connect(ctx, config);
  if (!client) {
    if (ctx.Done()) return core::Fail(EndedCaller(ctx, client.error()));
    OpenCircuit(key);
    logger_->Warn("MCP server 重建失败，进入短路",
                  {{"server", config.name},
                   {"circuit_open", core::FormatDuration(options_.circuit_open_duration)},
                   {"error", client.error()}});
    return core::Fail(core::Error::WrapText(fmt::format("MCP server {} 连接重建失败: {}: {}", core::Quote(config.name),
                                                        ErrServerUnavailable.Message(), client.error().Message()),
                                            ErrServerUnavailable));
  }
  Store(key, *client);
  logger_->Info("MCP server 连接已重建", {{"server", config.name}});
  return *client;
}

void Pool::Store(const std::string& key, std::shared_ptr<Client> client) {
  std::shared_ptr<Client> old;
  {
    core::MutexLock lock(mu_);
    Entry& entry = entries_[key];
    old = std::move(entry.client);
    entry = Entry{client, core::Time()};
  }
  if (old && old != client) old->Close();
}

void Pool::OpenCircuit(const std::string& key) {
  std::shared_ptr<Client> old;
  {
    core::MutexLock lock(mu_);
    Entry& entry = entries_[key];
    old = std::move(entry.client);
    entry = Entry{nullptr, clock_.Now().Add(options_.circuit_open_duration)};
  }
  // A client another caller pooled meanwhile is no longer reachable through
  // the table; it is closed here rather than by whoever drops it last.
  if (old) old->Close();
}

void Pool::Release(const ServerConfig& config) {
  std::shared_ptr<Client> old;
  {
    core::MutexLock lock(mu_);
    auto it = entries_.find(ConfigKey(config));
    if (it == entries_.end()) return;
    old = std::move(it->second.client);
    entries_.erase(it);
  }
  if (old) old->Close();
}

void Pool::Close() {
  std::map<std::string, Entry> taken;
  {
    core::MutexLock lock(mu_);
    taken.swap(entries_);
  }
  // Clients close side by side: a stdio child that does not exit at once
  // holds its Close for the grace period, and those periods overlap.
  std::vector<std::thread> closers;
  for (auto& [key, entry] : taken) {
    if (!entry.client) continue;
    try {
      closers.emplace_back([client = entry.client] { client->Close(); });
    } catch (const std::system_error&) {
      entry.client->Close();
    }
  }
  for (std::thread& closer : closers) closer.join();
}

}  // namespace talveron::mcp
