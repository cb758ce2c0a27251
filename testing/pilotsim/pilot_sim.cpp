/*
 * Plays a pilot over one blocking websocket: it opens the connection, sends uplink messages, reads
 * commands and answers them by stored rules. The uplink methods build their JSON with pilotproto
 * and go out through SendText, while Next reads the commands. Automatic acknowledgements are sent
 * from inside Next, so a server waiting for one gets it only while the test keeps calling Next or
 * UntilClosed. Connect must come first for any traffic; rules and the reconcile report may be set
 * before or after it, since Next looks them up for each command.
 */
#include "testing/pilotsim/pilot_sim.h"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace talveron::pilotsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct PilotSim::Impl {
  // Declared before the stream so that it is destroyed after it: the stream's socket refers to
  // this context.
  asio::io_context ioc;
  // Empty until Connect has resolved an address. A failed connect or handshake leaves it set, so a
  // later send then fails on the write and not with "未连接".
  std::optional<websocket::stream<beast::tcp_stream>> ws;
};

PilotSim::PilotSim() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr can destroy Impl only where its type is complete.
PilotSim::~PilotSim() = default;

core::Status PilotSim::Connect(const std::string& addr, const std::string& authorization, const std::string& path) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return core::Fail("地址必须是 host:port: " + addr);
  const std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  tcp::resolver resolver(impl_->ioc);
  beast::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return core::Fail("解析 " + addr + " 失败: " + ec.message());
  // A repeated Connect destroys the earlier stream here, without a close handshake.
  impl_->ws.emplace(impl_->ioc);
  auto& ws = *impl_->ws;
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  beast::get_lowest_layer(ws).connect(endpoints, ec);
  if (ec) return core::Fail("连接 " + addr + " 失败: " + ec.message());
  // Must be set before the handshake, which runs the decorator on the upgrade request. The stream
  // stores the lambda, hence the captured copy of authorization.
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
  }));
  ws.read_message_max(pilotproto::kMaxMessageBytes);
  websocket::response_type res;
  ws.handshake(res, addr, path, ec);
  if (ec) {
    refused_status_ = res.result_int();
    refused_body_ = res.body();
    return core::Fail("HTTP " + std::to_string(refused_status_) + ": " + refused_body_);
  }
  beast::get_lowest_layer(ws).expires_never();
  return core::Ok();
}

core::Status PilotSim::SendText(const std::string& text) {
  if (!impl_->ws) return core::Fail("未连接");
  beast::error_code ec;
  impl_->ws->text(true);
  beast::get_lowest_layer(*impl_->ws).expires_after(pilotproto::kWriteLimit);
  impl_->ws->write(asio::buffer(text), ec);
  beast::get_lowest_layer(*impl_->ws).expires_never();
  if (ec) return core::Fail("发送失败: " + ec.message());
  return core::Ok();
}

core::Status PilotSim::Register(const core::Json& pilot, const std::vector<pilotproto::SkillReport>& skills) {
  return SendText(pilotproto::RegisterMessage(pilot, skills));
}
core::Status PilotSim::Heartbeat(const core::Json& pilot) { return SendText(pilotproto::HeartbeatMessage(pilot)); }
core::Status PilotSim::Event(const std::string& event_type, int64_t sequence, const core::Json& payload) {
  return SendText(pilotproto::EventMessage(event_type, sequence, payload));
}
core::Status PilotSim::Ack(const std::string& command_id, bool ok, const std::string& error, const core::Json& result) {
  return SendText(pilotproto::AckMessage(command_id, ok, error, result));
}
core::Status PilotSim::Reconcile(const core::Json& executions) {
  return SendText(pilotproto::ReconcileMessage(executions));
}

// The bare object is 20 bytes, so n = 100 appends 80 blanks, which JSON allows after a value. An n
// below 20 still sends all 20 bytes.
core::Status PilotSim::SendOfSize(size_t n) {
  std::string text = R"({"type":"heartbeat"})";
  if (n > text.size()) text.append(n - text.size(), ' ');
  return SendText(text);
}

void PilotSim::SetAckRule(const std::string& type, AckRule rule) { rules_[type] = std::move(rule); }
void PilotSim::SetReconcileReport(core::Json executions) { reconcile_report_ = std::move(executions); }

Downlink PilotSim::Next(std::chrono::milliseconds limit, bool auto_answer) {
  Downlink out;
  if (!impl_->ws) {
    out.closed = true;
    out.error = "未连接";
    return out;
  }
  auto& ws = *impl_->ws;
  beast::flat_buffer buffer;
  beast::error_code ec;
  beast::get_lowest_layer(ws).expires_after(limit);
  ws.read(buffer, ec);
  beast::get_lowest_layer(ws).expires_never();
  if (ec) {
    out.closed = true;
    out.error = ec.message();
    if (ec == websocket::error::closed) {
      out.close_code = ws.reason().code;
      out.close_reason = std::string(ws.reason().reason.c_str());
    }
    return out;
  }
  out.text = beast::buffers_to_string(buffer.data());
  auto command = pilotproto::DecodeCommand(out.text);
  // A frame that does not decode is returned with its text alone and gets no acknowledgement.
  if (command) out.command = *command;
  if (!auto_answer || !out.command) return out;

  const std::string& type = out.command->type;
  // The report goes out whatever the rule says, even when the acknowledgement is then withheld.
  if (type == pilotproto::kCmdReconcileRequest) (void)Reconcile(reconcile_report_);  // a failed send shows on read
  // The exact type wins over "*", and without either the default AckRule answers ok with a null
  // result. With rules "*" withheld and "a" rejected, command "a" is rejected and "b" gets no
  // answer.
  auto rule = rules_.find(type);
  if (rule == rules_.end()) rule = rules_.find("*");
  const AckRule answer = rule == rules_.end() ? AckRule{} : rule->second;
  switch (answer.kind) {
    case AckRule::Kind::kOk:
      (void)Ack(out.command->command_id, true, "", answer.result);
      break;
    case AckRule::Kind::kRejected:
      (void)Ack(out.command->command_id, false, answer.error, nullptr);
      break;
    case AckRule::Kind::kWithheld:
      break;
  }
  return out;
}

// Ends because Next marks every read error as closed. The result is never empty: its last element
// is the end, and without a connection that is the only one.
std::vector<Downlink> PilotSim::UntilClosed(std::chrono::milliseconds limit) {
  std::vector<Downlink> out;
  for (;;) {
    out.push_back(Next(limit));
    if (out.back().closed) return out;
  }
}

void PilotSim::Close() {
  if (!impl_->ws || !impl_->ws->is_open()) return;
  beast::error_code ec;
  beast::get_lowest_layer(*impl_->ws).expires_after(std::chrono::seconds(5));
  impl_->ws->close(websocket::close_code::normal, ec);
}

// A close with code 1000 and reason "bye" gives "close 1000 bye"; an end without a close frame
// gives "close 0 " with the trailing blank.
std::string DescribeDownlink(const Downlink& d) {
  if (!d.closed) return d.text;
  return "close " + std::to_string(d.close_code) + " " + d.close_reason;
}

}  // namespace talveron::pilotsim
