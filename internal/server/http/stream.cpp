/*
 * Moves bodies between a connection and memory or an open file, one awaited step at a time.
 * ServeFile takes size and time from the descriptor, lets AnswerForFile choose the status and the
 * part, copies its header fields, then replies without a body or hands over to ReplyFileRange.
 * ReadBodyAtMost collects an incoming body, and HeldAnswer sends one stored earlier. The
 * descriptor is not closed here; that stays with the caller.
 */
#include "internal/server/http/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/server/http/static_file.h"

namespace talveron::server::http {

namespace {

constexpr size_t kFilePiece = 64 * 1024;
// The most body bytes one read asks for.
constexpr size_t kBodyPiece = 256 * 1024;

}  // namespace

boost::asio::awaitable<std::optional<std::string>> ReadBodyAtMost(StreamExchange& exchange, uint64_t max_bytes) {
  // A body declared too long is still read up to the limit, not refused
  // at once: the client, busy sending, would otherwise lose the answer to
  // the reset of a connection closed under unread bytes.
  const uint64_t limit = max_bytes + 1;
  std::string body;
  if (std::optional<uint64_t> declared = exchange.ContentLength()) {
    // The declared length is only a hint for the allocation, capped so that a huge claim cannot
    // reserve more than the limit.
    body.reserve(static_cast<size_t>(std::min(*declared, limit)));
  }
  while (body.size() < limit) {
    const size_t before = body.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyPiece, limit - before));
    // The buffer grows by the size asked for and is cut back to what arrived, so body.size() is
    // again the true count for the loop.
    body.resize(before + want);
    core::Result<size_t> n = co_await exchange.ReadBody(body.data() + before, want);
    if (!n) co_return std::nullopt;
    body.resize(before + *n);
    if (*n == 0) break;
  }
  // With max_bytes 10 the limit is 11: an eleventh byte proves the body too long, while exactly 10
  // ends on a read of 0.
  if (body.size() > max_bytes) co_return std::nullopt;
  co_return body;
}

boost::asio::awaitable<void> HeldAnswer::Send(StreamExchange& exchange) const {
  for (const auto& [name, value] : headers_.Fields()) exchange.Header().Add(name, value);
  core::Status sent = co_await exchange.Reply(status_ == 0 ? 500 : status_, body_);
  (void)sent;
}

boost::asio::awaitable<core::Status> ReplyFileRange(StreamExchange& exchange, int status, int fd, uint64_t offset,
                                                    uint64_t length) {
  std::optional<uint64_t> declared = length;
  core::Status begun = co_await exchange.BeginBody(status, declared);
  if (!begun) co_return begun;
  // HEAD gets the same header, Content-Length included, but no file bytes.
  if (exchange.request().method == "HEAD") co_return co_await exchange.EndBody();
  std::vector<char> buf(kFilePiece);
  uint64_t sent = 0;
  while (sent < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - sent));
    // pread leaves the descriptor's own position alone. A short read is fine, as the loop goes on
    // from offset + sent.
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank or cannot be read: the answer cannot be completed.
      co_return core::Fail(n == 0 ? std::string("文件在发送中途变短")
                                  : std::string("读取文件失败: ") + std::strerror(errno));
    }
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    core::Status written = co_await exchange.WriteBody(piece);
    if (!written) co_return written;
    sent += static_cast<uint64_t>(n);
  }
  co_return co_await exchange.EndBody();
}

boost::asio::awaitable<core::Status> ServeFile(StreamExchange& exchange, int fd, std::string_view content_type) {
  struct stat st{};
  // Directories, pipes and the like get the same 404 as a failed fstat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    exchange.Header().Set("Content-Type", "text/plain; charset=utf-8");
    co_return co_await exchange.Reply(404, "文件不存在");
  }
  const Request& r = exchange.request();
  // Fractions of a second are dropped, as HTTP dates cannot carry them and an equal date would
  // otherwise look older.
  FileAnswer answer = AnswerForFile(r.method, r.headers, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec);
  for (const auto& [name, value] : answer.headers.Fields()) exchange.Header().Set(name, value);
  if (answer.status == 304 || answer.status == 412 || answer.status == 416) {
    co_return co_await exchange.Reply(answer.status, "");
  }
  exchange.Header().Set("Content-Type", content_type);
  co_return co_await ReplyFileRange(exchange, answer.status, fd, answer.offset, answer.length);
}

}  // namespace talveron::server::http
