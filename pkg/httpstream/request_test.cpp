/*
 * Drives Send against a local TestServer and checks both ends: the Response or error the caller
 * gets, and the requests and connection endings the server recorded. The fixture gives each test
 * its own server and scratch directory. Replies are queued before the Send that is to receive
 * them, so the order of the Enqueue calls is part of each scenario. Send takes its proxy and trust
 * settings from the process environment, so the two tests that change those variables hold an
 * EnvGuard. The TLS test works without the fixture and starts its own server with a certificate.
 */
#include "pkg/httpstream/request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/httpstream/request_testing.h"

namespace talveron::httpstream {
namespace {

using httptest::Reply;
using httptest::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Saves each variable and then unsets it, so the test starts with none of them whatever the
  // outer environment holds. The names must be distinct: a second entry for one name would be
  // saved as unset, and the destructor would then drop the value it had just put back.
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& name : names_) {
      saved_.push_back(core::env::Lookup(name));
      (void)core::env::Unset(name);  // only the test's own state
    }
  }
  // Also runs when a failed ASSERT returns early from the test body, so later tests in the process
  // see the old environment.
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        (void)core::env::Set(names_[i], *saved_[i]);  // restoring: a failure changes nothing to check
      } else {
        (void)core::env::Unset(names_[i]);
      }
    }
  }

 private:
  std::vector<std::string> names_;
  // Parallel to names_ by index. An entry without a value means the variable was not set, which
  // the destructor restores by unsetting it, not by setting it to an empty text.
  std::vector<std::optional<std::string>> saved_;
};

// Reads the bytes unchanged. A file that cannot be opened reads as an empty string, so comparing
// with non-empty content fails for a missing file too.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RequestTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body. mkdtemp writes the final name over
  // the X's in place, so pattern must be a modifiable string and is copied to dir_ only
  // afterwards.
  void SetUp() override {
    auto started = TestServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    std::string pattern = (std::filesystem::temp_directory_path() / "httpstream-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // The error_code overload reports a failed removal through ec, which is ignored, so cleaning up
  // does not fail a test.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Everything but the URL keeps Request's defaults: GET, no time limit, and a cap of 8 MiB with
  // kRefuse. The path brings its own leading slash.
  Request Get(std::string_view path) const {
    Request r;
    r.url = server_->BaseURL() + std::string(path);
    return r;
  }

  std::unique_ptr<TestServer> server_;
  std::filesystem::path dir_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(RequestTest, MethodHeadersAndBodiesRoundTrip) {
  Reply reply;
  reply.status = 201;
  reply.reason = "Created Here";
  // The padding checks that OnHeader trims values; the repeated Set-Cookie checks that HeaderValue
  // returns the first match while both fields stay in the list.
  reply.headers = {{"X-Answer", "  forty two  "}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  reply.chunks = {"{\"ok\":", "true}"};
  server_->Enqueue(reply);

  Request r = Get("/api/things?x=1");
  r.method = "PUT";
  // HeaderList sends the empty one as "X-Empty;", because libcurl would read "X-Empty:" as an
  // order to leave the header out.
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}, {"X-Empty", ""}};
  r.body = R"({"name":"盒子"})";
  auto got = Send(ctx_, r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 201);
  EXPECT_TRUE(got->ok());
  EXPECT_EQ(got->reason, "Created Here");
  EXPECT_EQ(got->body, R"({"ok":true})");
  EXPECT_EQ(got->body_bytes, got->body.size());
  EXPECT_FALSE(got->cut);
  EXPECT_EQ(got->HeaderValue("x-answer"), "forty two");
  EXPECT_EQ(got->HeaderValue("set-cookie"), "a=1");
  EXPECT_EQ(got->HeaderValue("X-Missing"), std::nullopt);

  auto sent = server_->Requests().at(0);
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.target, "/api/things?x=1");
  EXPECT_EQ(sent.body, R"({"name":"盒子"})");
  EXPECT_EQ(sent.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(sent.HeaderValue("Authorization"), "Bearer t0k");
  EXPECT_EQ(sent.HeaderValue("X-Empty"), "");
  // HeaderList's bare "Expect:" line keeps libcurl from adding its own 100-continue header.
  EXPECT_EQ(sent.HeaderValue("Expect"), std::nullopt);

  // Without a body or a Content-Type of the caller's: a declared empty
  // body for POST, and no Content-Type of libcurl's own.
  struct Case {
    std::string method;
    std::optional<std::string> length;
  };
  // No further Reply is queued for these requests or for the HEAD below. SetMethod must declare a
  // length of 0 for POST and PATCH, while DELETE and GET declare none.
  for (const Case& c :
       std::vector<Case>{{"POST", "0"}, {"PATCH", "0"}, {"DELETE", std::nullopt}, {"GET", std::nullopt}}) {
    Request bare = Get("/bare");
    bare.method = c.method;
    ASSERT_TRUE(Send(ctx_, bare)) << c.method;
    auto last = server_->Requests().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.HeaderValue("Content-Length"), c.length) << c.method;
    EXPECT_EQ(last.HeaderValue("Content-Type"), std::nullopt) << c.method;
  }

  Request head = Get("/head");
  head.method = "HEAD";
  auto headed = Send(ctx_, head);
  ASSERT_TRUE(headed) << headed.error().Message();
  EXPECT_EQ(headed->body, "");
  // 11 is the length of {"ok":true}, the reply queued above. A HEAD answer announces a length but
  // carries no body, so HeadDone neither reserves room for it nor holds it against the cap.
  EXPECT_EQ(headed->HeaderValue("Content-Length"), "11");
}

// over_cap is left at kRefuse, which counts only for a 2xx answer. Here OnBody fills the body up
// to 4096 bytes, sets cut and returns 0; libcurl reports that as a write error, and Send turns it
// back into success because cut is set.
TEST_F(RequestTest, AnAnswerOutsideTwoHundredIsAnAnswerWithItsTextCut) {
  Reply reply;
  reply.status = 404;
  reply.reason = "Not Found";
  reply.stream_bytes = 256 * 1024 * 1024;  // never read whole
  server_->Enqueue(reply);
  Request r = Get("/missing");
  r.max_error_body_bytes = 4096;
  auto got = Send(ctx_, r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 404);
  EXPECT_FALSE(got->ok());
  EXPECT_EQ(got->body, std::string(4096, 'x'));
  EXPECT_TRUE(got->cut);
  // Send can return before the server has noticed the closed connection, so the record of how the
  // exchange ended has to be waited for.
  auto ended = server_->WaitEnded(1);
  ASSERT_TRUE(ended);
  EXPECT_TRUE((*ended)[0].client_left);
  EXPECT_LT((*ended)[0].body_bytes_sent, reply.stream_bytes);
}

TEST_F(RequestTest, BadRequestsSendNothing) {
  struct Case {
    std::string name;
    Request request;
    std::string text;
  };
  // Starts from a valid request and applies one change, so a failure can only come from that
  // change.
  auto with = [&](auto change) {
    Request r = Get("/x");
    change(r);
    return r;
  };
  // The expected texts also fix what a message may reveal: a bad header is named without its
  // value, and the ftp address appears without its user, password and query. The header value with
  // a line break must be refused, since it would otherwise put a second header line into the
  // request.
  const std::vector<Case> cases = {
      {"method", with([](Request& r) { r.method = "GE T"; }), "HTTP 方法无效: \"GE T\""},
      {"header", with([](Request& r) { r.headers = {{"X-A", "1\r\nX-B: 2"}}; }), "HTTP 请求头无效: \"X-A\""},
      {"header name", with([](Request& r) { r.headers = {{"", "1"}}; }), "HTTP 请求头无效: \"\""},
      {"get body", with([](Request& r) { r.body = "x"; }), "GET 请求不能带请求体"},
      {"two bodies", with([](Request& r) {
         r.method = "POST";
         r.body = "x";
         // This path is never opened: Validate refuses the pair of bodies before Send opens files.
         r.body_file = "/etc/hostname";
       }),
       "请求体与请求体文件只能给出一个"},
      {"scheme", with([](Request& r) { r.url = "ftp://user:pw@127.0.0.1/x?k=secret"; }),
       "HTTP 地址须以 http 或 https 开头: \"ftp://127.0.0.1/x\""},
      {"no scheme", with([](Request& r) { r.url = "127.0.0.1:8080/x"; }), "HTTP 地址无效: \"127.0.0.1:8080/x\""},
      {"malformed", with([](Request& r) { r.url = "http://[::1"; }), "HTTP 地址无效: \"http://[::1\""},
  };
  for (const auto& c : cases) {
    auto got = Send(ctx_, c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(core::Is(got.error(), ErrBadRequest)) << c.name;
    EXPECT_EQ(got.error().Message(), c.text) << c.name;
  }
  EXPECT_TRUE(server_->Requests().empty());

  // A body file that cannot be opened is not an ErrBadRequest but an error built by FileError.
  // Only the start of the message is compared, as the rest is the system's text for errno.
  Request missing = Get("/x");
  missing.method = "POST";
  missing.body_file = dir_ / "absent";
  auto got = Send(ctx_, missing);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("打开请求体文件 " + (dir_ / "absent").string() + " 失败: "));
}

TEST_F(RequestTest, AStalledAnswerEndsAtTheTimeLimit) {
  Reply stall;
  stall.chunks = {"part"};
  // Four of the 100 announced bytes arrive, so the transfer cannot complete.
  stall.content_length = 100;
  stall.stall = true;
  Reply silent;
  silent.silent = true;
  // The two replies stop at different stages. The stalled one has delivered a 2xx head, so
  // HeadDone has created answer_file and DropDownload must remove it; the silent one never gets
  // that far and no file is made.
  for (const Reply& reply : {stall, silent}) {
    server_->Enqueue(reply);
    Request r = Get("/slow");
    // ctx_ has no deadline, so deadline_bound stays false in Send and the timeout is reported as
    // ErrTimeout together with ErrTransport.
    r.timeout = std::chrono::milliseconds(200);
    r.answer_file = dir_ / "slow.bin";
    auto got = Send(ctx_, r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), ErrTimeout)) << got.error().Message();
    EXPECT_TRUE(core::Is(got.error(), ErrTransport));
    EXPECT_THAT(got.error().Message(), HasSubstr("timed out"));
    EXPECT_FALSE(std::filesystem::exists(r.answer_file));  // the partial download is gone
  }
  auto ended = server_->WaitEnded(2);
  ASSERT_TRUE(ended);
  EXPECT_TRUE((*ended)[0].client_left);
  EXPECT_TRUE((*ended)[1].client_left);
}

TEST_F(RequestTest, TheContextEndsARequestAtOnce) {
  Reply silent;
  silent.silent = true;
  server_->Enqueue(silent);

  // Cancelled while the server keeps it waiting: no time limit of its own.
  auto [ctx, cancel] = core::Context::WithCancel(ctx_);
  std::optional<core::Result<Response>> result;
  // The init-capture gives the lambda its own copy of the context; result is captured by reference
  // and read only after join.
  std::thread caller([&, ctx = ctx] { result = Send(ctx, Get("/wait")); });
  // Waits until the request has reached the server, so that cancel interrupts a running transfer
  // and not the check at the start of Send.
  ASSERT_TRUE(server_->WaitRequests(1));
  // The OnDone callback calls Wake, which ends curl_multi_poll early; otherwise the loop could sit
  // there for up to kPollMillis before looking at the context.
  cancel();
  caller.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(core::Is(result->error(), core::ErrCanceled));
  EXPECT_EQ(result->error().Message(), "context canceled");
  auto ended = server_->WaitEnded(1);
  ASSERT_TRUE(ended);
  EXPECT_TRUE((*ended)[0].client_left);

  // A deadline shorter than the request's own limit is the context's.
  auto [short_ctx, release] = core::Context::WithTimeout(ctx_, std::chrono::milliseconds(150));
  Request r = Get("/wait");
  // About 150 ms are left on the context against a minute here, so Send takes the context's time
  // as its limit. Whether libcurl's timer or the loop's ctx.Done() check comes first, the error is
  // the context's and not ErrTimeout.
  r.timeout = std::chrono::minutes(1);
  auto late = Send(short_ctx, r);
  release();
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), core::ErrDeadlineExceeded));
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(core::Is(late.error(), ErrTimeout));

  // Ended before the call: nothing is sent.
  auto sent_before = server_->Requests().size();
  auto ended_ctx = core::Context::WithCancel(ctx_);
  ended_ctx.second();
  // Send looks at ctx.Err() right after Validate, before it opens a file or makes a handle.
  EXPECT_TRUE(core::Is(Send(ended_ctx.first, Get("/x")).error(), core::ErrCanceled));
  EXPECT_EQ(server_->Requests().size(), sent_before);
}

TEST_F(RequestTest, AnAnswerOverTheCapIsRefusedWithoutReadingItWhole) {
  const std::uint64_t big = 256 * 1024 * 1024;
  struct Case {
    std::string name;
    Reply reply;
  };
  Reply announced;
  announced.stream_bytes = big;
  Reply unannounced = announced;
  // Without a Content-Length the refusal moves from HeadDone to OnBody. The announced 268435456
  // bytes are refused before answer_file is created; the chunked body is refused at the piece that
  // would pass the cap, when the file already exists and has to be removed.
  unannounced.chunked = true;
  for (const auto& [name, reply] : std::vector<Case>{{"announced", announced}, {"chunked", unannounced}}) {
    server_->Enqueue(reply);
    Request r = Get("/big");
    r.max_body_bytes = 1024 * 1024;
    r.answer_file = dir_ / ("big-" + name);
    auto got = Send(ctx_, r);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(core::Is(got.error(), ErrAnswerTooLarge)) << name;
    EXPECT_EQ(got.error().Message(), "HTTP 应答超过上限 1048576 字节") << name;
    EXPECT_FALSE(std::filesystem::exists(r.answer_file)) << name;
  }
  auto ended = server_->WaitEnded(2);
  ASSERT_TRUE(ended);
  for (const auto& e : *ended) {
    EXPECT_TRUE(e.client_left);
    // Shows that the client hung up early and did not read the body to its end before failing.
    EXPECT_LT(e.body_bytes_sent, big);
  }

  // Cut instead of refused: the first bytes up to the cap; a body of
  // exactly the cap is whole.
  for (std::uint64_t body : {std::uint64_t{1000}, std::uint64_t{1001}}) {
    Reply reply;
    reply.chunks = {std::string(body, 'y')};
    server_->Enqueue(reply);
    Request r = Get("/cut");
    r.max_body_bytes = 1000;
    // With kCut, HeadDone lets an announced length above the cap pass, and the decision falls to
    // OnBody.
    r.over_cap = OverCap::kCut;
    auto got = Send(ctx_, r);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->body, std::string(1000, 'y'));
    // OnBody cuts only when a piece is larger than the room left. With 1000 bytes the last piece
    // just fits and cut stays false; with 1001 one byte is too many, so 1000 are kept and cut is
    // set.
    EXPECT_EQ(got->cut, body > 1000);
  }
}

TEST_F(RequestTest, AnAnswerStreamsIntoAFileWithProgress) {
  Reply reply;
  std::string content;
  // 64 pieces of 16 KiB make 1 MiB, well under the default cap of 8 MiB. The letter changes with
  // each piece, so neighbouring pieces that were swapped, or one that was lost, would show in the
  // comparison.
  for (int i = 0; i < 64; ++i) {
    reply.chunks.push_back(std::string(16 * 1024, static_cast<char>('a' + i % 26)));
    content += reply.chunks.back();
  }
  server_->Enqueue(reply);
  Request r = Get("/pack.tar.zst");
  r.answer_file = dir_ / "pack.partial";
  std::vector<Progress> seen;
  // Runs inside Send on this thread, so seen needs no lock.
  r.on_progress = [&](const Progress& p) { seen.push_back(p); };
  auto got = Send(ctx_, r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(got->body_bytes, content.size());
  EXPECT_EQ(ReadAll(r.answer_file), content);
  struct stat st{};
  ASSERT_EQ(::stat(r.answer_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_GE(seen.size(), 2u);
  // Progressed is called after Keep has counted the piece, so each report must be larger than the
  // one before and the last one equals the whole body.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].received, seen[i - 1].received);
  EXPECT_EQ(seen.back().received, content.size());
  EXPECT_EQ(seen.back().total, content.size());

  // The file is made anew: one that is there already stays as it is.
  server_->Enqueue(reply);
  // O_EXCL makes the open fail, and download_made stays false. DropDownload therefore leaves the
  // existing file alone, which the comparison of its content confirms.
  auto again = Send(ctx_, r);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), StartsWith("创建文件 " + r.answer_file.string() + " 失败: File exists"));
  EXPECT_EQ(ReadAll(r.answer_file), content);

  // An answer that is no success leaves no file; its text is the body.
  Reply missing;
  missing.status = 404;
  missing.reason = "Not Found";
  missing.chunks = {"no such pack"};
  server_->Enqueue(missing);
  // For a 404 HeadDone returns before it would create the file, Keep appends to the body instead,
  // and Progressed reports nothing.
  r.answer_file = dir_ / "missing.partial";
  seen.clear();
  auto refused = Send(ctx_, r);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, "no such pack");
  EXPECT_FALSE(std::filesystem::exists(r.answer_file));
  EXPECT_TRUE(seen.empty());
}

TEST_F(RequestTest, ABodyIsSentFromAFile) {
  std::string content;
  // The bytes run from 0 to 250 and include NUL, so the body cannot pass through as a C string. A
  // period of 251 does not line up with power-of-two buffer sizes, so a block sent twice or
  // skipped would show.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i % 251);
  const auto file = dir_ / "package.zip";
  ASSERT_TRUE(core::WriteFileAtomic(file, content));
  server_->Enqueue(Reply{});
  // The two methods take different paths in Send: POST is what CURLOPT_POST already sends, while
  // PUT also needs CURLOPT_CUSTOMREQUEST.
  for (const std::string method : {"POST", "PUT"}) {
    Request r = Get("/api/package");
    r.method = method;
    r.body_file = file;
    r.headers = {{"Content-Type", "application/zip"}, {"X-Talveron-Package-Filename", "package.zip"}};
    auto got = Send(ctx_, r);
    ASSERT_TRUE(got) << got.error().Message();
    auto sent = server_->Requests().back();
    EXPECT_EQ(sent.method, method);
    EXPECT_EQ(sent.HeaderValue("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(sent.HeaderValue("Content-Type"), "application/zip");
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 300000 bytes.
    EXPECT_TRUE(sent.body == content) << method;
  }
}

TEST_F(RequestTest, RedirectsAreFollowedOnlyWhenAsked) {
  Reply moved;
  moved.status = 302;
  moved.reason = "Found";
  // Leads back to the same server under another host name, which is enough for libcurl to treat it
  // as a different host and drop the Authorization header.
  moved.headers = {{"Location", "http://localhost:" + std::to_string(server_->Port()) + "/final"}};
  moved.chunks = {"moved"};
  Reply final_answer;
  final_answer.chunks = {"here"};

  server_->Enqueue(moved);
  Request r = Get("/start");
  r.headers = {{"Authorization", "Bearer secret"}};
  // follow_redirects is still false, so the 302 is handed back like any other answer, body
  // included.
  auto stayed = Send(ctx_, r);
  ASSERT_TRUE(stayed) << stayed.error().Message();
  EXPECT_EQ(stayed->status, 302);
  EXPECT_EQ(stayed->body, "moved");

  server_->Enqueue(moved);
  server_->Enqueue(final_answer);
  r.follow_redirects = true;
  auto followed = Send(ctx_, r);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  // Each new status line makes OnHeader reset the response, so nothing of the 302 is left in the
  // final answer.
  EXPECT_EQ(followed->body, "here");
  auto requests = server_->Requests();
  // One request from the first Send and two from the followed one, which puts the redirected
  // request at index 2.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/final");
  EXPECT_EQ(requests[2].HeaderValue("Authorization"), std::nullopt);  // another host
}

TEST_F(RequestTest, ProxyFromTheEnvironmentButNeverForLoopback) {
  EnvGuard env(
      {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  server_->Enqueue(Reply{});
  // The test server plays the proxy. A plain http request goes to a proxy with the full URL as its
  // target, so robot.example is never looked up here and the recorded target shows which way the
  // request went.
  ASSERT_TRUE(core::env::Set("http_proxy", server_->BaseURL()));
  Request r;
  r.url = "http://robot.example/api/instance";
  auto proxied = Send(ctx_, r);
  ASSERT_TRUE(proxied) << proxied.error().Message();
  EXPECT_EQ(server_->Requests().back().target, "http://robot.example/api/instance");

  // A proxy that is not there: loopback addresses go straight on.
  ASSERT_TRUE(core::env::Set("http_proxy", "http://127.0.0.1:1"));
  auto direct = Send(ctx_, Get("/direct"));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(server_->Requests().back().target, "/direct");
}

TEST(RequestTls, TheCertificateFileOfTheEnvironmentIsTrusted) {
  auto certs = httptest::MakeCertificates();
  ASSERT_TRUE(certs) << certs.error().Message();
  auto started = TestServer::Start(certs->server);
  ASSERT_TRUE(started) << started.error().Message();
  auto& server = **started;
  Reply hello;
  hello.chunks = {"secure"};
  server.Enqueue(hello);

  std::string pattern = (std::filesystem::temp_directory_path() / "httpstream-ca-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  ASSERT_TRUE(core::WriteFileAtomic(dir / "ca.pem", certs->ca_pem));

  // Both variables are cleared first, so a setting from outside cannot make the first Send
  // succeed.
  EnvGuard env({"SSL_CERT_FILE", "SSL_CERT_DIR"});
  auto ctx = core::Context::Background();
  Request r;
  r.url = server.BaseURL() + "/hello";
  auto untrusted = Send(ctx, r);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(core::Is(untrusted.error(), ErrTransport));

  // Send calls TrustFromEnvironment for every request, so the new value takes effect without
  // restarting anything.
  ASSERT_TRUE(core::env::Set("SSL_CERT_FILE", (dir / "ca.pem").string()));
  auto trusted = Send(ctx, r);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->body, "secure");

  // Redirects restricted to https: one to https is followed and the
  // Authorization header stays behind on another host; one to http fails.
  Reply to_https;
  to_https.status = 302;
  to_https.headers = {{"Location", "https://localhost:" + std::to_string(server.Port()) + "/moved"}};
  Reply to_http = to_https;
  to_http.headers = {{"Location", "http://127.0.0.1:" + std::to_string(server.Port()) + "/plain"}};
  // The next Send consumes the first two replies, the redirect and its target; the third is left
  // for the Send that must fail.
  server.Enqueue(to_https);
  server.Enqueue(hello);
  server.Enqueue(to_http);
  r.follow_redirects = true;
  r.redirect_https_only = true;
  r.headers = {{"Authorization", "Bearer secret"}};
  auto followed = Send(ctx, r);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->body, "secure");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);  // the untrusted exchange ended in the handshake
  // Index 0 is the trusted exchange, 1 the request that was redirected, and 2 the one sent to the
  // new host.
  EXPECT_EQ(requests[1].HeaderValue("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[2].target, "/moved");
  EXPECT_EQ(requests[2].HeaderValue("Authorization"), std::nullopt);
  auto refused = Send(ctx, r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), ErrTransport)) << refused.error().Message();
  // The fourth request is the one answered with the http redirect. libcurl refuses that scheme
  // itself, so no fifth request goes out.
  EXPECT_EQ(server.Requests().size(), 4u);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace talveron::httpstream
