#include "internal/ws/sync.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/ws/conn_io.h"

namespace talveron::ws {

namespace asio = boost::asio;

namespace {

using Replayed = std::optional<core::Result<std::vector<event::Envelope>>>;

using ReplayFn = std::function<core::Result<std::vector<event::Envelope>>()>;

asio::awaitable<Replayed> RunReplay(const ReplayFn* replay) { co_return (*replay)(); }

// The replay's result, read on the blocking executor when one is given
// (store reads never run on an I/O thread), else inline.
asio::awaitable<Replayed> Replay(asio::any_io_executor blocking, ReplayFn replay) {
  // Arguments of awaited calls are named values, never temporaries: g++ 12
  // may destroy a temporary of a co_await operand twice.
  if (!blocking) co_return replay();
  auto run = RunReplay(&replay);
  Replayed result = co_await asio::co_spawn(blocking, std::move(run), asio::use_awaitable);
  co_return result;
}

}  // namespace

asio::awaitable<void> HandleSync(Conn& conn, event::EventReplayer* replayer, std::string session_id,
                                 std::string last_event_id, log::Logger logger, asio::any_io_executor blocking) {
  // Arguments of awaited calls are named values, never temporaries: g++ 12
  // may destroy a temporary of a co_await operand twice.
  if (last_event_id.empty()) {
    Reply none = SyncDoneReply{0};
    co_await AsyncReply(conn, std::move(none));
    co_return;
  }
  if (replayer == nullptr) {
    Reply missing = ErrorReply{"SYNC_FAILED", "断连续传服务未装配"};
    co_await AsyncReply(conn, std::move(missing));
    co_return;
  }
  ReplayFn replay = [replayer, &session_id, &last_event_id] {
    return replayer->ReplayEvents(session_id, last_event_id);
  };
  Replayed result = co_await Replay(blocking, std::move(replay));
  if (!*result) {
    logger.Warn("断连续传补发失败", {{"error", result->error()},
                                     {"conn_id", conn.id()},
                                     {"session_id", session_id},
                                     {"last_event_id", last_event_id}});
    Reply failed = ErrorReply{"SYNC_FAILED", "补发失败，请重试"};
    co_await AsyncReply(conn, std::move(failed));
    co_return;
  }
  auto& envelopes = **result;
  for (auto& envelope : envelopes) {
    auto shared = MakeEventFrame(std::move(envelope));
    co_await AsyncEnqueue(conn, std::move(shared));
  }
  auto count = static_cast<int64_t>(envelopes.size());
  Reply done = SyncDoneReply{count};
  co_await AsyncReply(conn, std::move(done));
  logger.Info("断连续传补发完成",
              {{"conn_id", conn.id()}, {"session_id", session_id}, {"last_event_id", last_event_id}, {"count", count}});
}

asio::awaitable<void> HandleProjectSync(Conn& conn, event::ProjectEventReplayer* replayer, std::string project_id,
                                        int64_t after_sequence, asio::any_io_executor blocking) {
  if (after_sequence < 0) {
    Reply bad = ErrorReply{"WS_BAD_MESSAGE", "after_sequence 不能小于 0"};
    co_await AsyncReply(conn, std::move(bad));
    co_return;
  }
  if (replayer == nullptr) {
    Reply missing = ErrorReply{"SYNC_FAILED", "Project 事件补发服务未装配"};
    co_await AsyncReply(conn, std::move(missing));
    co_return;
  }
  ReplayFn replay = [replayer, &project_id, after_sequence] {
    return replayer->ReplayProjectEvents(project_id, after_sequence);
  };
  Replayed result = co_await Replay(blocking, std::move(replay));
  if (!*result) {
    // A gap and a failed read are answered alike: the client reads the
    // snapshot again.
    Reply failed = ErrorReply{"SYNC_FAILED", "增量存在缺口，请重新读取 Snapshot"};
    co_await AsyncReply(conn, std::move(failed));
    co_return;
  }
  auto& envelopes = **result;
  int64_t last_sequence = after_sequence;
  for (auto& envelope : envelopes) {
    last_sequence = std::max(last_sequence, envelope.sequence);
    auto shared = MakeEventFrame(std::move(envelope));
    co_await AsyncEnqueue(conn, std::move(shared));
  }
  Reply done = StudioSyncDoneReply{static_cast<int64_t>(envelopes.size()), last_sequence};
  co_await AsyncReply(conn, std::move(done));
}

}  // namespace talveron::ws
