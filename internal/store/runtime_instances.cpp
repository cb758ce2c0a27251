/*
 * Keeps robot runtime instances as encoded bodies beside the columns that SQL filters and sorts
 * on, and leases ports to those instances in a second table. Each call on the store checks its
 * context, takes a connection or a transaction, attaches a ContextInterrupt to it and checks the
 * context again before the first statement. Errors from statements then pass through that guard,
 * so a call cut short by its context reports the context's error and not SQLite's interruption.
 */
#include "internal/store/runtime_instances.h"

#include <sqlite3.h>

#include <cstdint>

#include "internal/store/db.h"
#include "internal/store/robot_bodies.h"
#include "internal/store/store.h"

namespace talveron::store {
namespace {

using robotruntime::ErrInstanceNotFound;
using robotruntime::ErrPortUnavailable;
using robotruntime::RuntimeInstance;

// Spliced into the SQL text right after IN, so the parentheses belong to the value. A status
// outside this list, such as 'stopped' or 'failed', makes an instance inactive.
constexpr std::string_view kActiveInstanceStatuses = "('starting', 'ready', 'degraded', 'stopping', 'interrupted')";

// Interrupts the connection's statements once ctx ends, for as long as it
// lives (declare it after the Conn or Tx it watches).
class ContextInterrupt {
 public:
  ContextInterrupt(Conn& s, const core::Context& ctx) : handle_(s.handle()), ctx_(ctx) {
    // SQLite calls Check about every 256 virtual machine steps, and a non-zero answer aborts the
    // running statement. A connection has a single progress handler, so a second guard on the same
    // connection would replace this one.
    sqlite3_progress_handler(handle_, 256, &ContextInterrupt::Check, this);
  }
  // The handler holds this object's address, so it must be removed before the object dies. Being
  // declared after the connection, the guard is destroyed first, while the handle is still usable.
  ~ContextInterrupt() { sqlite3_progress_handler(handle_, 0, nullptr, nullptr); }
  // A copy would not be the registered object, yet its destructor would clear the handler of the
  // original.
  ContextInterrupt(const ContextInterrupt&) = delete;
  ContextInterrupt& operator=(const ContextInterrupt&) = delete;

  // The context's error once it has ended, else err.
  core::Error Explain(const core::Error& err) const {
    // An ended context takes precedence over whatever err says, including an error that had
    // another cause.
    if (auto e = ctx_.Err()) return *e;
    return err;
  }
  // The context's error, if it has ended.
  std::optional<core::Error> Ended() const { return ctx_.Err(); }

 private:
  static int Check(void* self) { return static_cast<ContextInterrupt*>(self)->ctx_.Done() ? 1 : 0; }
  sqlite3* handle_;
  // Held by reference, so the context has to outlive the guard.
  const core::Context& ctx_;
};

// Only failures are rewritten: a read that succeeded is returned even if the context ended
// meanwhile, while a "not found" becomes the context's error in that case.
template <typename T>
core::Result<T> Explained(const ContextInterrupt& guard, core::Result<T> r) {
  if (!r) return core::Fail(guard.Explain(r.error()));
  return r;
}

}  // namespace

// Runs on the caller's connection, so the guard that GetLatestRuntimeByRobot has set also covers
// this statement. Equal updated_at values have no tie-break here.
core::Result<RuntimeInstance> RuntimeInstances::ReadLatestRuntimeByRobot(Conn& s, const std::string& robot_id) {
  return bodies::ReadOne<RuntimeInstance>(
      s, "SELECT body FROM robot_runtime_instances WHERE robot_id = ? ORDER BY updated_at DESC LIMIT 1", {robot_id},
      ErrInstanceNotFound);
}

core::Status RuntimeInstances::SaveRuntimeInstance(const core::Context& ctx, const RuntimeInstance& inst) {
  // Encoded before the context check and before a connection is taken, so a record that cannot be
  // encoded reports that error first and holds no connection.
  auto body = bodies::Encode(inst);
  if (!body) return core::Fail(body.error());
  if (auto e = ctx.Err()) return core::Fail(*e);
  auto s = store_.db().Acquire();
  ContextInterrupt guard(s, ctx);
  // The context may have ended since the check above. A short statement can finish before the
  // progress handler is first called, so the guard alone would not notice.
  if (auto e = guard.Ended()) return core::Fail(*e);
  // The lookup columns and the body come from the same record in one statement, which keeps
  // filters and decoded records in agreement. The stored revision is not compared, so the last
  // save wins.
  auto r = s.Exec(
      "INSERT INTO robot_runtime_instances (instance_id, robot_id, status, revision, updated_at, body) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (instance_id) DO UPDATE SET robot_id = excluded.robot_id, "
      "status = excluded.status, revision = excluded.revision, updated_at = excluded.updated_at, body = excluded.body",
      {inst.instance_id, inst.robot_id, inst.status.String(), inst.revision, inst.updated_at, *body});
  if (!r) return core::Fail(guard.Explain(r.error()));
  return core::Ok();
}

core::Result<RuntimeInstance> RuntimeInstances::GetRuntimeInstance(const core::Context& ctx,
                                                                   const std::string& instance_id) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  auto s = store_.db().Acquire();
  ContextInterrupt guard(s, ctx);
  if (auto e = guard.Ended()) return core::Fail(*e);
  return Explained(guard,
                   bodies::ReadOne<RuntimeInstance>(s, "SELECT body FROM robot_runtime_instances WHERE instance_id = ?",
                                                    {instance_id}, ErrInstanceNotFound));
}

core::Result<RuntimeInstance> RuntimeInstances::GetActiveRuntimeByRobot(const core::Context& ctx,
                                                                        const std::string& robot_id) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  auto s = store_.db().Acquire();
  ContextInterrupt guard(s, ctx);
  if (auto e = guard.Ended()) return core::Fail(*e);
  // Built once, on the first call. The status filter applies before LIMIT 1, so a newer inactive
  // instance does not hide an older active one.
  static const std::string sql =
      std::string("SELECT body FROM robot_runtime_instances WHERE robot_id = ? AND status IN ") +
      std::string(kActiveInstanceStatuses) + " ORDER BY updated_at DESC LIMIT 1";
  return Explained(guard, bodies::ReadOne<RuntimeInstance>(s, sql, {robot_id}, ErrInstanceNotFound));
}

core::Result<RuntimeInstance> RuntimeInstances::GetLatestRuntimeByRobot(const core::Context& ctx,
                                                                        const std::string& robot_id) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  auto s = store_.db().Acquire();
  ContextInterrupt guard(s, ctx);
  if (auto e = guard.Ended()) return core::Fail(*e);
  return Explained(guard, ReadLatestRuntimeByRobot(s, robot_id));
}

core::Result<std::vector<RuntimeInstance>> RuntimeInstances::ListRuntimeInstances(const core::Context& ctx) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  auto s = store_.db().Acquire();
  ContextInterrupt guard(s, ctx);
  if (auto e = guard.Ended()) return core::Fail(*e);
  return Explained(guard,
                   bodies::ReadAll<RuntimeInstance>(
                       s, "SELECT body FROM robot_runtime_instances ORDER BY updated_at DESC, instance_id ASC", {}));
}

core::Result<int> RuntimeInstances::AcquireAbilityFrameworkPort(const core::Context& ctx,
                                                                const std::string& instance_id, int first_port,
                                                                int last_port) {
  if (instance_id.empty() || first_port <= 0 || last_port < first_port) return core::Fail(ErrPortUnavailable);
  if (auto e = ctx.Err()) return core::Fail(*e);
  auto tx = store_.db().Begin();
  if (!tx) return core::Fail(tx.error());
  ContextInterrupt guard(*tx, ctx);
  if (auto e = guard.Ended()) return core::Fail(*e);

  // Meaningful only when the query reports a row; the value 0 is not used otherwise.
  int held = 0;
  auto found = tx->QueryRow("SELECT port FROM robot_runtime_port_leases WHERE instance_id = ?", {instance_id},
                            [&](const Row& r) {
                              held = static_cast<int>(r.Int(0));
                              return core::Ok();
                            });
  if (!found) return core::Fail(guard.Explain(found.error()));
  if (*found) {
    // An instance keeps its port for as long as its lease exists.
    if (auto c = tx->Commit(); !c) return core::Fail(guard.Explain(c.error()));
    return held;
  }

  // The 64-bit counter can step past a last_port of 2147483647 and end the loop, where an int
  // would overflow. Going upwards makes the first free port the lowest: with 18100 and 18102
  // leased in 18100..18102, the count is 1 for 18100, then 0 for 18101, which is taken.
  for (int64_t port = first_port; port <= last_port; ++port) {
    // A wide range means many short statements, each possibly too brief to reach the progress
    // handler, so the context is checked once per port.
    if (auto e = guard.Ended()) return core::Fail(*e);
    int64_t leases = 0;
    auto counted =
        tx->QueryRow("SELECT COUNT(*) FROM robot_runtime_port_leases WHERE port = ?", {port}, [&](const Row& r) {
          leases = r.Int(0);
          return core::Ok();
        });
    if (!counted) return core::Fail(guard.Explain(counted.error()));
    if (leases > 0) continue;
    auto ins = tx->Exec("INSERT INTO robot_runtime_port_leases (instance_id, port) VALUES (?, ?)", {instance_id, port});
    if (!ins) return core::Fail(guard.Explain(ins.error()));
    // The port is returned only after the commit succeeded, so a caller does not get a number
    // whose lease was not stored.
    if (auto c = tx->Commit(); !c) return core::Fail(guard.Explain(c.error()));
    return static_cast<int>(port);
  }
  return core::Fail(ErrPortUnavailable);
}

core::Status RuntimeInstances::ReleaseAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  auto s = store_.db().Acquire();
  ContextInterrupt guard(s, ctx);
  if (auto e = guard.Ended()) return core::Fail(*e);
  auto r = s.Exec("DELETE FROM robot_runtime_port_leases WHERE instance_id = ?", {instance_id});
  if (!r) return core::Fail(guard.Explain(r.error()));
  return core::Ok();
}

// ---- the robot runtime's view of the store ----

}  // namespace talveron::store
