/*
 * Runs a small HTTP/1.1 server inside a test process and makes the throwaway certificates it needs
 * for TLS. Start opens a loopback socket and hands it to a TestServer, whose thread accepts one
 * connection at a time in Serve and passes it to Handle. Handle reads one request, records it,
 * takes a scripted reply from Next and writes it out through Conn, which hides whether TLS is in
 * use. The test's thread and the server's thread share the replies, requests and endings under one
 * mutex and one condition variable. Stopping works through an eventfd that the polls watch beside
 * their socket.
 */
#include "pkg/httpstream/request_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "pkg/core/mutex.h"

namespace talveron::httpstream::httptest {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // lambda takes unsigned char since std::tolower is undefined for negative values other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Reports the oldest error in this thread's OpenSSL queue and empties the rest, so that leftovers
// are not blamed on a later call. With an empty queue the text ends in "failed".
std::string OpenSslText(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, code != 0 ? buf : "failed");
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Takes ownership of ssl, which may be null for plain HTTP, but not of the two descriptors.
  // Serve closes fd only after Handle has returned, so the destructor can still send the TLS
  // closing alert over it.
  Conn(int fd, int wake_fd, SSL* ssl) : fd_(fd), wake_fd_(wake_fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  // Waits for fd to become ready for events (or the server to stop);
  // false on stop.
  bool Wait(short events) const {
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop signal is checked before the socket, so it wins when both are ready. Nothing
      // reads the eventfd, so once the server stops, later waits return false as well.
      if (n < 0 || (fds[1].revents & POLLIN)) return false;
      // Any event counts, not just the requested one: poll also reports hang-ups and errors, and
      // the read or write that follows then meets the failure.
      if (fds[0].revents != 0) return true;
    }
  }

  // Bytes read; 0 when the client went away or the server stops.
  std::size_t Recv(char* buf, std::size_t size) {
    // OpenSSL may already hold decrypted bytes from an earlier record. The socket need not be
    // readable then, so polling first could wait forever for data that has already arrived.
    if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && !Wait(POLLIN)) return 0;
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buf, static_cast<int>(size));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    while (true) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }

  // False when the client went away or the server stops.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      if (!Wait(POLLOUT)) return false;
      if (ssl_ != nullptr) {
        int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // POLLOUT promises some room, not room for everything. MSG_DONTWAIT makes the call take what
      // fits and return, so a client that reads slowly is waited for in Wait, where a stop is
      // noticed, and not inside send.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads and drops whatever comes until the client goes (true) or the
  // server stops (false).
  bool UntilClientLeaves() {
    char buf[4096];
    while (true) {
      if (!Wait(POLLIN)) return false;
      if (Recv(buf, sizeof buf) == 0) return true;
    }
  }

 private:
  int fd_;
  int wake_fd_;
  SSL* ssl_;
};

// Owners of OpenSSL objects.
struct FreeKey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FreeCert {
  void operator()(X509* p) const { X509_free(p); }
};
struct FreeBio {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Cert = std::unique_ptr<X509, FreeCert>;
using Bio = std::unique_ptr<BIO, FreeBio>;

core::Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The key identifier extensions are worked out from these two certificates: "hash" digests the
  // subject's public key, and "keyid:always" copies the issuer's subject key identifier. Both must
  // be in place before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return core::Fail(OpenSslText(fmt::format("extension {}", value)));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  if (ok != 1) return core::Fail(OpenSslText("X509_add_ext"));
  return core::Ok();
}

// A certificate for key with common name cn, signed by issuer (itself when
// null) with issuer_key.
core::Result<Cert> MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
                            const std::vector<std::pair<int, const char*>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return core::Fail(OpenSslText("X509_new"));
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day from now, which leaves room for a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // Must come before the extensions, since a "hash" key identifier is computed from this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) {
    if (auto added = AddExtension(cert.get(), signer, nid, value); !added) return core::Fail(added.error());
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // make it invalid. The call returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return core::Fail(OpenSslText("X509_sign"));
  return cert;
}

core::Result<std::string> CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return core::Fail(OpenSslText("PEM_write_bio_X509"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied out before bio is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(len));
}

core::Result<std::string> KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher given the key is written unencrypted, so Start can read it back without a
  // passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Fail(OpenSslText("PEM_write_bio_PrivateKey"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// One chunk in HTTP/1.1 framing, with its size in hexadecimal: 26 bytes go out as "1a", a line
// break, the bytes and another line break. Empty data gives "0" and two line breaks, which is the
// end marker of a chunked body.
std::string ChunkOf(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

}  // namespace

// Defined here so that the header needs no OpenSSL types. Its destructor releases the context,
// also when Start returns early with an error.
struct TestServer::Tls {
  ~Tls() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
};

// Ignores case in the name, and the first match in order of arrival wins when a header is
// repeated.
std::optional<std::string> RecordedRequest::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

core::Result<TestCertificates> MakeCertificates() {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return core::Fail(OpenSslText("EVP_EC_gen"));
  // A null issuer and its own key make this certificate self-signed. It needs the subject key
  // identifier because the server certificate below refers to it.
  auto ca = MakeCert(ca_key.get(), "Talveron Test CA", 1, nullptr, ca_key.get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return core::Fail(ca.error());
  auto leaf = MakeCert(server_key.get(), "127.0.0.1", 2, ca->get(), ca_key.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                        {NID_authority_key_identifier, "keyid:always"}});
  if (!leaf) return core::Fail(leaf.error());
  TestCertificates out;
  auto ca_pem = CertPem(ca->get());
  auto cert_pem = CertPem(leaf->get());
  // Only the server's private key is handed out. The authority's key is freed on return, so
  // nothing more can be signed by this authority.
  auto key_pem = KeyPem(server_key.get());
  if (!ca_pem) return core::Fail(ca_pem.error());
  if (!cert_pem) return core::Fail(cert_pem.error());
  if (!key_pem) return core::Fail(key_pem.error());
  out.ca_pem = std::move(*ca_pem);
  out.server.cert_pem = std::move(*cert_pem);
  out.server.key_pem = std::move(*key_pem);
  return out;
}

core::Result<std::unique_ptr<TestServer>> TestServer::Start(std::optional<ServerIdentity> identity) {
  std::unique_ptr<Tls> tls;
  if (identity) {
    // A write to a connection the client closed must fail, not end the
    // test program (OpenSSL writes without MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    tls = std::make_unique<Tls>();
    tls->ctx = SSL_CTX_new(TLS_server_method());
    if (tls->ctx == nullptr) return core::Fail(OpenSslText("SSL_CTX_new"));
    Bio cert_bio(BIO_new_mem_buf(identity->cert_pem.data(), static_cast<int>(identity->cert_pem.size())));
    Bio key_bio(BIO_new_mem_buf(identity->key_pem.data(), static_cast<int>(identity->key_pem.size())));
    Cert cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    Key key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert || !key) return core::Fail(OpenSslText("server identity"));
    // The context takes its own references, so cert and key may be released at the end of this
    // block.
    if (SSL_CTX_use_certificate(tls->ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(tls->ctx, key.get()) != 1) {
      return core::Fail(OpenSslText("SSL_CTX_use_certificate"));
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(fmt::format("test server: socket: {}", std::strerror(errno)));
  // The port stays zero, which lets the kernel choose a free one; getsockname below writes the
  // chosen port back into addr. Since listen has succeeded before Start returns, a client can
  // connect at once, even before the thread first polls.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return core::Fail("test server: listen: " + why);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return core::Fail(fmt::format("test server: eventfd: {}", std::strerror(errno)));
  }
  return std::unique_ptr<TestServer>(new TestServer(fd, wake, ntohs(addr.sin_port), std::move(tls)));
}

// Takes over both descriptors. The thread starts running Serve during construction, so thread_
// must stay the last member declared: the others are then ready before it uses them.
TestServer::TestServer(int listen_fd, int wake_fd, int port, std::unique_ptr<Tls> tls)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port), tls_(std::move(tls)), thread_([this] { Serve(); }) {}

TestServer::~TestServer() {
  // The order matters: the write wakes the thread from its poll, join waits until it has left
  // Serve, and only then are the descriptors closed. Closing them earlier could leave the thread
  // polling a number already reused for something else.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string TestServer::BaseURL() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }

void TestServer::Enqueue(Reply reply) {
  core::MutexLock lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> TestServer::Requests() const {
  core::MutexLock lock(mu_);
  return requests_;
}

bool TestServer::WaitRequests(std::size_t n) const {
  core::MutexLock lock(mu_);
  // The same condition variable also announces ended connections, so the count is tested again
  // after each wake-up. Returns at once when enough requests are already there.
  return cv_.WaitFor(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return requests_.size() >= n; });
}

std::optional<std::vector<EndedConnection>> TestServer::WaitEnded(std::size_t n) const {
  core::MutexLock lock(mu_);
  if (!cv_.WaitFor(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return ended_.size() >= n; }))
    return std::nullopt;
  // Endings are only appended, in the order the connections were served, so the first n stay the
  // same from call to call.
  return std::vector<EndedConnection>(ended_.begin(), ended_.begin() + static_cast<std::ptrdiff_t>(n));
}

Reply TestServer::Next() {
  core::MutexLock lock(mu_);
  if (!replies_.empty()) {
    // The reply is moved into last_ and handed out as a copy, so it can be used again once the
    // queue is empty. With A and B queued, four requests get A, B, B and B.
    last_ = std::move(replies_.front());
    replies_.pop_front();
  }
  if (last_) return *last_;
  Reply none;
  none.status = 500;
  none.reason = "Internal Server Error";
  none.chunks = {"no reply scripted"};
  return none;
}

void TestServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Runs to its end before the next accept, so a silent or stalling reply keeps later clients
    // waiting in the listen backlog.
    EndedConnection ended = Handle(fd);
    ::close(fd);
    {
      // Recorded only after the socket is closed, so whoever returns from WaitEnded knows the
      // server has let go of that connection.
      core::MutexLock lock(mu_);
      ended_.push_back(ended);
    }
    cv_.NotifyAll();
  }
}

EndedConnection TestServer::Handle(int fd) {
  EndedConnection ended;
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    if (ssl == nullptr) return ended;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // Clears what the failed handshake left in this thread's queue, so it does not affect
      // OpenSSL calls for the next connection. No Conn owns ssl yet, so it is freed by hand.
      ERR_clear_error();
      SSL_free(ssl);
      ended.client_left = true;  // the client refused the handshake
      return ended;
    }
  }
  Conn conn(fd, wake_fd_, ssl);

  // The request: its head, then a body of Content-Length bytes.
  std::string data;
  std::size_t head_end = std::string::npos;
  std::size_t content_length = 0;
  RecordedRequest req;
  char buf[16384];
  // The 4 is the blank line that ends the head. With the head ending at offset 100 and a
  // Content-Length of 5, reading goes on until 109 bytes are there.
  while (head_end == std::string::npos || data.size() < head_end + 4 + content_length) {
    // The search covers all data so far, so a separator split between two reads is still found.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string_view head(data.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      std::size_t sp1 = first.find(' ');
      std::size_t sp2 = first.find(' ', sp1 + 1);
      req.method = std::string(first.substr(0, sp1));
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
      // position 4, "/a".
      req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          req.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
        }
        pos = end + 2;
      }
      // Without this header the length stays 0 and the request counts as having no body.
      if (auto length = req.HeaderValue("Content-Length")) content_length = std::stoull(*length);
      // Goes back to the loop's test because the body may have arrived together with the head;
      // reading now would wait for bytes the client has already sent.
      continue;
    }
    std::size_t n = conn.Recv(buf, sizeof buf);
    if (n == 0) {
      ended.client_left = true;
      return ended;
    }
    data.append(buf, n);
  }
  req.body = data.substr(head_end + 4, content_length);
  {
    core::MutexLock lock(mu_);
    // Recorded before a reply is chosen, so WaitRequests can return while the answer is still
    // being written, or when the reply is silent.
    requests_.push_back(std::move(req));
  }
  cv_.NotifyAll();

  Reply reply = Next();
  if (reply.silent) {
    ended.client_left = conn.UntilClientLeaves();
    return ended;
  }
  std::uint64_t total = reply.stream_bytes;
  for (const auto& chunk : reply.chunks) total += chunk.size();
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status, reply.reason);
  for (const auto& h : reply.headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    // An announced length that differs from total changes only this header; the body is sent as
    // scripted. A chunked reply ignores content_length.
    head += fmt::format("Content-Length: {}\r\n", reply.content_length.value_or(total));
  }
  head += "\r\n";
  if (!conn.Send(head)) {
    ended.client_left = true;
    return ended;
  }
  auto send_body = [&](std::string_view piece) {
    if (!conn.Send(reply.chunked ? ChunkOf(piece) : std::string(piece))) return false;
    // Counts body bytes without chunk framing, and only once the whole piece was sent; a piece
    // that fails partway adds nothing.
    ended.body_bytes_sent += piece.size();
    return true;
  };
  for (const auto& chunk : reply.chunks) {
    if (!send_body(chunk)) {
      ended.client_left = true;
      return ended;
    }
  }
  const std::string fill(64 * 1024, 'x');
  for (std::uint64_t left = reply.stream_bytes; left > 0;) {
    // Sends blocks of at most 64 KiB: 100000 bytes go out as 65536 and then 34464.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, fill.size()));
    if (!send_body(std::string_view(fill).substr(0, n))) {
      ended.client_left = true;
      return ended;
    }
    left -= n;
  }
  // A stalling chunked reply leaves out the end marker, so the client goes on expecting more of
  // the body.
  if (reply.chunked && !reply.stall && !conn.Send("0\r\n\r\n")) ended.client_left = true;
  if (reply.stall) ended.client_left = conn.UntilClientLeaves();
  return ended;
}

}  // namespace talveron::httpstream::httptest
