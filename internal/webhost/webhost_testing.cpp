#include "internal/webhost/webhost_testing.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pkg/core/mutex.h"

namespace talveron::webhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string SeenRequest::Get(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (SameName(field, name)) return value;
  }
  return "";
}

bool SeenRequest::Has(std::string_view name) const {
  for (const auto& field : fields) {
    if (SameName(field.first, name)) return true;
  }
  return false;
}

struct FakeUpstream::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  mutable core::Mutex mu;
  mutable core::CondVar cv;
  Handler handler;
  std::vector<SeenRequest> requests;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;
  size_t connections = 0;
  bool stopping = false;
  std::thread accepter;
};

namespace {

class SocketConn final : public UpstreamConn {
 public:
  SocketConn(tcp::socket& socket, beast::flat_buffer& buffer) : socket_(socket), buffer_(buffer) {}
  void Write(std::string_view bytes) override {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  std::string ReadSome() override {
    if (buffer_.size() > 0) {
      std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
      return out;
    }
    char buf[4096];
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(buf), ec);
    return std::string(buf, n);
  }
  void Close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  bool closed_ = false;
};

// Stops an upstream stand-in (the State of FakeUpstream or TlsUpstream):
// no more accepts, every connection shut down so that its thread ends,
// then the accepting thread and the connections' threads joined.
template <typename State>
void StopServing(State& state) {
  std::vector<std::thread> threads;
  {
    core::MutexLock lock(state.mu);
    state.stopping = true;
    ::shutdown(state.acceptor.native_handle(), SHUT_RDWR);
    for (auto& socket : state.sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
  }
  state.accepter.join();
  {
    core::MutexLock lock(state.mu);
    threads.swap(state.threads);
  }
  for (auto& t : threads) t.join();
}

void Serve(const std::shared_ptr<FakeUpstream::State>& state, const std::shared_ptr<tcp::socket>& socket,
           size_t number) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read(*socket, buffer, parser, ec);
    if (ec) break;
    SeenRequest seen;
    const auto& msg = parser.get();
    seen.method = std::string(msg.method_string());
    seen.target = std::string(msg.target());
    for (const auto& field : msg) seen.fields.emplace_back(field.name_string(), field.value());
    seen.body = msg.body();
    seen.chunked = msg.chunked();
    seen.connection = number;
    FakeUpstream::Handler handler;
    {
      core::MutexLock lock(state->mu);
      state->requests.push_back(seen);
      handler = state->handler;
      state->cv.NotifyAll();
    }
    SocketConn conn(*socket, buffer);
    if (handler) {
      handler(seen, conn);
    } else {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    if (conn.closed()) break;
  }
  // Shut down, not closed: the descriptor stays the socket's until the
  // upstream goes, which shuts down every connection it still has.
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

FakeUpstream::FakeUpstream() : state_(std::make_shared<State>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  state_->accepter = std::thread([state = state_] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(state->ioc);
      boost::system::error_code ec;
      state->acceptor.accept(*socket, ec);
      core::MutexLock lock(state->mu);
      if (ec || state->stopping) return;
      const size_t number = ++state->connections;
      state->sockets.push_back(socket);
      state->threads.emplace_back([state, socket, number] { Serve(state, socket, number); });
    }
  });
}

FakeUpstream::~FakeUpstream() { StopServing(*state_); }

void FakeUpstream::SetHandler(Handler handler) {
  core::MutexLock lock(state_->mu);
  state_->handler = std::move(handler);
}

Upstream FakeUpstream::AsUpstream(std::string_view suffix) const {
  return *ParseUpstream("http://127.0.0.1:" + std::to_string(port_) + std::string(suffix));
}

std::vector<SeenRequest> FakeUpstream::Requests() const {
  core::MutexLock lock(state_->mu);
  return state_->requests;
}

size_t FakeUpstream::Connections() const {
  core::MutexLock lock(state_->mu);
  return state_->connections;
}

bool FakeUpstream::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  core::MutexLock lock(state_->mu);
  return state_->cv.WaitFor(lock, limit, [&]() REQUIRES(state_->mu) { return state_->requests.size() >= n; });
}

TestCertificate MakeCertificate(const std::string& ip) {
  TestCertificate out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("talveron test"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::string san = "IP:" + ip;
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
  };
  out.certificate = pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
  out.key = pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct TlsUpstream::State {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  mutable core::Mutex mu;
  std::vector<SeenRequest> requests;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;
  bool stopping = false;
  std::thread accepter;
};

TlsUpstream::TlsUpstream(const TestCertificate& certificate) : state_(std::make_shared<State>()) {
  state_->tls.use_certificate_chain(asio::buffer(certificate.certificate));
  state_->tls.use_private_key(asio::buffer(certificate.key), asio::ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  state_->accepter = std::thread([state = state_] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(state->ioc);
      boost::system::error_code ec;
      state->acceptor.accept(*socket, ec);
      core::MutexLock lock(state->mu);
      if (ec || state->stopping) return;
      state->sockets.push_back(socket);
      state->threads.emplace_back([state, socket] {
        asio::ssl::stream<tcp::socket&> stream(*socket, state->tls);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        beast::flat_buffer buffer;
        while (!ec) {
          bhttp::request_parser<bhttp::string_body> parser;
          bhttp::read(stream, buffer, parser, ec);
          if (ec) break;
          SeenRequest seen;
          seen.method = std::string(parser.get().method_string());
          seen.target = std::string(parser.get().target());
          for (const auto& field : parser.get()) seen.fields.emplace_back(field.name_string(), field.value());
          {
            core::MutexLock lock(state->mu);
            state->requests.push_back(seen);
          }
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
          asio::write(stream, asio::buffer(answer), ec);
        }
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  });
}

TlsUpstream::~TlsUpstream() { StopServing(*state_); }

std::vector<SeenRequest> TlsUpstream::Requests() const {
  core::MutexLock lock(state_->mu);
  return state_->requests;
}

RawClient::RawClient(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::ReadUntil(std::string_view text) {
  while (received_.find(text) == std::string::npos) {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::ReadToEnd() {
  for (;;) {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    received_.append(buf, static_cast<size_t>(n));
  }
}

int StatusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

void Gate::Open() {
  core::MutexLock lock(mu_);
  open_ = true;
  cv_.NotifyAll();
}

void Gate::Wait() {
  core::MutexLock lock(mu_);
  cv_.Wait(lock, [this]() REQUIRES(mu_) { return open_; });
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talveron-webhost-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& relative, std::string_view text) const {
  const std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << text;
  return full.string();
}

}  // namespace talveron::webhost
