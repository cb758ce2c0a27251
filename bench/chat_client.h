// The client side of the chat benchmarks: the admin's login and new
// conversations over HTTP, and a blocking /ws/chat connection that follows
// one conversation and times each message to its "message.done".
//
// Header-only: each benchmark is one source file.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/server_process.h"
#include "pkg/core/json.h"

namespace talveron::bench {

// The token of the seeded "admin" logged in with password at the HTTP
// address; "" when the login failed.
inline std::string LoginAdmin(const std::string& http, const std::string& password) {
  auto login = core::Parse(Request(http, boost::beast::http::verb::post, "/api/v1/auth/login",
                                   core::Marshal(core::Json{{"username", "admin"}, {"password", password}}), ""));
  return login && login->contains("token") ? (*login)["token"].get<std::string>() : "";
}

// A new conversation titled "bench": its id, "" when it could not be made.
inline std::string NewChatSession(const std::string& http, const std::string& token) {
  auto body = core::Parse(
      Request(http, boost::beast::http::verb::post, "/api/v1/chat/sessions", R"({"title":"bench"})", token));
  return body ? (*body)["session"].value("id", "") : "";
}

// A /ws/chat connection following one conversation; closed with a close
// frame when it goes.
class ChatClient {
 public:
  using Clock = std::chrono::steady_clock;

  // What became of one message, timed from its "chat.message" frame.
  struct Reply {
    bool done = false;   // its "message.done" came, without an error
    bool delta = false;  // a "message.delta" came before it
    Clock::duration first_delta{};
    Clock::duration took{};  // to the "message.done"
  };

  // no_delay sets TCP_NODELAY on the connection, as the programs' own
  // clients do.
  ChatClient(const std::string& addr, const std::string& token, const std::string& session_id, bool no_delay = false)
      : session_id_(session_id) {
    ws_.next_layer().connect(Endpoint(addr));
    if (no_delay) ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    ws_.handshake(addr, "/ws/chat?session_id=" + session_id + "&token=" + token);
    // Once "sync" is answered the connection is in the hub.
    ws_.write(boost::asio::buffer(std::string(R"({"type":"sync"})")));
    (void)Next();
  }
  ~ChatClient() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;

  // Sends one message and reads until its "message.done" (or an "error"
  // frame, which it prints, or the end of the connection).
  Reply Ask(const std::string& text) {
    core::Json frame = {{"type", "chat.message"}, {"session_id", session_id_}, {"text", text}};
    const std::string out = core::Marshal(frame);
    Reply reply;
    const auto start = Clock::now();
    ws_.write(boost::asio::buffer(out));
    while (true) {
      auto in = Next();
      if (!in) return reply;
      const std::string type = in->value("type", "");
      if (type == "message.delta" && !reply.delta) {
        reply.delta = true;
        reply.first_delta = Clock::now() - start;
      } else if (type == "message.done") {
        reply.took = Clock::now() - start;
        reply.done = !(*in)["payload"].contains("error");
        return reply;
      } else if (type == "error") {
        std::fprintf(stderr, "error frame: %s\n", core::Marshal(*in).c_str());
        return reply;
      }
    }
  }

 private:
  std::optional<core::Json> Next() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    auto parsed = core::Parse(boost::beast::buffers_to_string(buffer.data()));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  std::string session_id_;
};

// What the conversations that sent at once came to.
struct AtOnce {
  std::vector<double> done_ms;  // "chat.message" to "message.done" of each message that counted
  long failed = 0;              // the messages that did not count
  double seconds = 0;           // from the start of the sending to its end
};

// Every client sends per_conversation messages ("并发消息 <k>") on a thread of
// its own, all at once, each message after the previous one's
// "message.done". A message counts when its "message.done" came without an
// error and, with need_delta, after a "message.delta".
inline AtOnce AskAtOnce(const std::vector<std::unique_ptr<ChatClient>>& clients, int per_conversation,
                        bool need_delta) {
  std::mutex mu;
  AtOnce result;
  std::vector<std::thread> threads;
  const auto start = ChatClient::Clock::now();
  for (const auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      std::vector<double> mine;
      long bad = 0;
      for (int k = 0; k < per_conversation; ++k) {
        const ChatClient::Reply reply = c->Ask("并发消息 " + std::to_string(k));
        if (!reply.done || (need_delta && !reply.delta)) {
          ++bad;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(reply.took).count());
      }
      std::lock_guard lock(mu);
      result.done_ms.insert(result.done_ms.end(), mine.begin(), mine.end());
      result.failed += bad;
    });
  }
  for (auto& thread : threads) thread.join();
  result.seconds = std::chrono::duration<double>(ChatClient::Clock::now() - start).count();
  return result;
}

}  // namespace talveron::bench
