// Shares MCP clients among callers: one client per distinct server
// configuration (ConfigKey), a bound on the connections being opened at
// once, a ping before a pooled client is handed out, a new connection when
// it broke, and a circuit breaker per configuration so that a server that
// cannot be reached is not tried again on every call.
//
// Per key the pool holds nothing, a client, or an open circuit. A first
// connection that fails leaves nothing. A broken or silent client is
// replaced at the next Get; when that fails the circuit opens for
// circuit_open_duration, during which Get fails at once; the first Get
// after it makes one attempt, which pools a new client or opens the circuit
// again. A caller whose context ends is never counted against a server.
// Callers needing a connection for one configuration at the same time make
// one attempt between them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"
#include "pkg/mcp/client.h"
#include "pkg/mcp/config.h"
#include "pkg/mcp/slots.h"

namespace talveron::core {
class Clock;
}
namespace talveron::log {
class Logger;
}

namespace talveron::mcp {

struct PoolOptions {
  // stdio connections being opened at once; 3 when zero or less.
  int local_concurrency = 0;
  // Connections of any other transport being opened at once; 20 when zero
  // or less.
  int remote_concurrency = 0;
  // How long a circuit stays open; 15 min when zero or less.
  core::Duration circuit_open_duration{0};
  // Passed to every connection the pool opens.
  ConnectOptions connect{};
};

class Pool {
 public:
  // The clock times the circuits and must outlive the pool. logger is
  // copied; none means an info-level logger on standard output.
  explicit Pool(const core::Clock& clock, const log::Logger* logger = nullptr, PoolOptions options = {});
  // Closes the pool.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A usable client for the configuration. Failures: the configuration's
  // own check; "连接 MCP server %q 失败: …" for a first connection;
  // "MCP server %q 短路中（<RFC 3339 time> 后半开试连）: MCP_SERVER_UNAVAILABLE"
  // while the circuit is open; "MCP server %q 连接重建失败:
  // MCP_SERVER_UNAVAILABLE: <cause>" when a reconnection fails (the last
  // two wrap ErrServerUnavailable); an error wrapping the context's own
  // when ctx ends, which changes nothing in the pool.
  core::Result<std::shared_ptr<Client>> Get(const core::Context& ctx, const ServerConfig& config) EXCLUDES(mu_);

  // Forgets the configuration's entry, its circuit included, and closes its
  // pooled client, also where it was handed out; its stdio child ends with
  // it. The next Get connects afresh. Nothing happens for an unknown
  // configuration.
  void Release(const ServerConfig& config) EXCLUDES(mu_);

  // Empties the table and closes every pooled client, also those handed
  // out earlier; their stdio children end with them. The clients close at
  // the same time, each on a thread of its own that Close joins.
  void Close() EXCLUDES(mu_);

  struct Entry {
    std::shared_ptr<Client> client;
    core::Time open_until;  // zero: the circuit is closed
  };

 private:
  core::Result<std::shared_ptr<Client>> Connect(const core::Context& ctx, const ServerConfig& config);
  core::Result<std::shared_ptr<Client>> Reconnect(const core::Context& ctx, const std::string& key, const Entry& old,
                                                  const ServerConfig& config) EXCLUDES(mu_);
  void Store(const std::string& key, std::shared_ptr<Client> client) EXCLUDES(mu_);
  void OpenCircuit(const std::string& key) EXCLUDES(mu_);
  std::optional<Entry> Lookup(const std::string& key) const EXCLUDES(mu_);
  // The configuration's connect gate: one place, so one connection attempt
  // at a time.
  std::shared_ptr<Slots> Gate(const std::string& key) EXCLUDES(mu_);
  static core::Error CircuitOpen(const ServerConfig& config, core::Time open_until);

  std::unique_ptr<log::Logger> logger_;
  const PoolOptions options_;
  const core::Clock& clock_;
  Slots local_slots_;
  Slots remote_slots_;

  mutable core::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  // Kept for the pool's life: one per configuration ever asked for.
  std::map<std::string, std::shared_ptr<Slots>> gates_ GUARDED_BY(mu_);
};

}  // namespace talveron::mcp
