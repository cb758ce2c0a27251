#include "pkg/httpstream/request.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "pkg/core/files.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/httpstream/curl_setup.h"

namespace talveron::httpstream {

const core::Error ErrBadRequest = core::Error::New("HTTP 请求无效");
const core::Error ErrTransport = core::Error::New("HTTP 传输失败");
const core::Error ErrTimeout = core::Error::New("HTTP 请求超时");
const core::Error ErrAnswerTooLarge = core::Error::New("HTTP 应答超过上限");

namespace {

// The longest wait for network activity before the context is looked at
// again (its end also wakes the wait at once).
constexpr int kPollMillis = 1000;
constexpr long kMaxRedirects = 10;
// The most room a body kept in memory gets before its bytes arrive.
constexpr std::uint64_t kMostReserved = 256 << 20;
// Hosts that never go through a proxy taken from the environment.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

core::Error BadRequest(std::string text) { return core::Error::WrapText(std::move(text), ErrBadRequest); }

core::Error FileError(std::string_view what, const std::filesystem::path& path, int err) {
  return core::Error::New(fmt::format("{} {} 失败: {}", what, path.string(), core::ErrnoText(err)));
}

// Checks what can be checked before anything is set up.
core::Status Validate(const Request& request) {
  if (!IsToken(request.method))
    return core::Fail(BadRequest(fmt::format("HTTP 方法无效: {}", core::Quote(request.method))));
  for (const auto& h : request.headers) {
    if (!IsToken(h.name) || !IsFieldValue(h.value)) {
      return core::Fail(BadRequest(fmt::format("HTTP 请求头无效: {}", core::Quote(h.name))));
    }
  }
  const bool has_body = !request.body.empty() || !request.body_file.empty();
  if (!request.body.empty() && !request.body_file.empty()) {
    return core::Fail(BadRequest("请求体与请求体文件只能给出一个"));
  }
  if (has_body && (request.method == "GET" || request.method == "HEAD")) {
    return core::Fail(BadRequest(fmt::format("{} 请求不能带请求体", request.method)));
  }
  CURLU* u = curl_url();
  if (u == nullptr) return core::Fail(BadRequest("libcurl 初始化失败"));
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0);
  char* scheme = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  std::string scheme_text = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    return core::Fail(BadRequest(fmt::format("HTTP 地址无效: {}", core::Quote(SafeUrl(request.url)))));
  }
  if (!EqualFold(scheme_text, "http") && !EqualFold(scheme_text, "https")) {
    return core::Fail(
        BadRequest(fmt::format("HTTP 地址须以 http 或 https 开头: {}", core::Quote(SafeUrl(request.url)))));
  }
  return core::Ok();
}

// The header lines libcurl sends: the caller's, then what turns libcurl's
// own additions off (a 100-continue round trip, a form Content-Type).
curl_slist* HeaderList(const std::vector<Header>& headers) {
  curl_slist* list = nullptr;
  bool content_type = false;
  bool expect = false;
  for (const auto& h : headers) {
    // "Name;" is libcurl's way to send a header without a value ("Name:"
    // would remove it).
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
    content_type = content_type || EqualFold(h.name, "Content-Type");
    expect = expect || EqualFold(h.name, "Expect");
  }
  if (!expect) list = curl_slist_append(list, "Expect:");
  if (!content_type) list = curl_slist_append(list, "Content-Type:");
  return list;
}

// An open file descriptor, closed when the holder goes.
class Fd {
 public:
  Fd() = default;
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // The close's errno, or 0.
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// The state of one transfer, reached from libcurl's callbacks, which all
// run on the calling thread inside curl_multi_perform.
struct Transfer {
  explicit Transfer(const Request& r) : request(r) {}

  const Request& request;
  CURL* easy = nullptr;

  // The answer being read; a new status line (after an interim answer or
  // a redirect) starts afresh.
  Response response;
  bool head_done = false;
  bool success = false;  // a 2xx answer: its body is the one asked for
  std::optional<std::uint64_t> announced;

  Fd upload;                           // body_file, when given
  Fd download;                         // answer_file, once a successful answer began
  bool download_made = false;          // answer_file was created by this transfer
  std::optional<core::Error> failure;  // what a callback stopped the transfer for

  core::Mutex mu;
  CURLM* multi GUARDED_BY(mu) = nullptr;  // set while the transfer runs

  void Wake() EXCLUDES(mu) {
    core::MutexLock lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  // Ends the head of an answer; false stops the transfer.
  bool HeadDone() {
    head_done = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    if (code < 200) return true;  // an interim answer; the real one follows
    success = code <= 299;
    if (auto length = response.HeaderValue("Content-Length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) announced = n;
    }
    if (!success) {
      ReserveAnnounced();
      return true;
    }
    if (request.over_cap == OverCap::kRefuse && announced && *announced > request.max_body_bytes &&
        request.method != "HEAD") {
      failure = TooLarge();
      return false;
    }
    if (request.answer_file.empty()) ReserveAnnounced();
    if (!request.answer_file.empty() && !download_made) {
      int fd = ::open(request.answer_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        failure = FileError("创建文件", request.answer_file, errno);
        return false;
      }
      download.Reset(fd);
      download_made = true;
    }
    return true;
  }

  // Gives a body kept in memory the room its head announced at once, not a
  // copy for every doubling: never more than the answer may keep, nor more
  // than kMostReserved before the bytes arrive.
  void ReserveAnnounced() {
    if (!announced || request.method == "HEAD") return;
    const std::uint64_t limit =
        success ? request.max_body_bytes : static_cast<std::uint64_t>(request.max_error_body_bytes);
    response.body.reserve(static_cast<std::size_t>(std::min({*announced, limit, kMostReserved})));
  }

  core::Error TooLarge() const {
    return core::Error::WrapText(fmt::format("HTTP 应答超过上限 {} 字节", request.max_body_bytes), ErrAnswerTooLarge);
  }

  static size_t OnHeader(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(buf, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->response = Response{};
      t->head_done = false;
      t->success = false;
      t->announced.reset();
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::size_t sp2 = line.find(' ', sp + 1);
        if (sp2 != std::string_view::npos) t->response.reason = std::string(core::TrimSpace(line.substr(sp2 + 1)));
      }
    } else if (t->head_done) {
      // Trailer fields after a chunked body: not part of the head.
    } else if (line.empty()) {
      if (!t->HeadDone()) return 0;
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.push_back(
          Header{std::string(line.substr(0, colon)), std::string(core::TrimSpace(line.substr(colon + 1)))});
    }
    return size * n;
  }

  // Keeps data as body bytes; false stops the transfer.
  bool Keep(std::string_view data) {
    if (download.get() >= 0 && success) {
      while (!data.empty()) {
        ssize_t w = ::write(download.get(), data.data(), data.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          failure = FileError("写入文件", request.answer_file, errno);
          return false;
        }
        response.body_bytes += static_cast<std::uint64_t>(w);
        data.remove_prefix(static_cast<std::size_t>(w));
      }
      return true;
    }
    response.body.append(data);
    response.body_bytes += data.size();
    return true;
  }

  static size_t OnBody(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view data(buf, size * n);
    const std::uint64_t limit =
        t->success ? t->request.max_body_bytes : static_cast<std::uint64_t>(t->request.max_error_body_bytes);
    const std::uint64_t room = limit > t->response.body_bytes ? limit - t->response.body_bytes : 0;
    if (data.size() > room) {
      if (t->success && t->request.over_cap == OverCap::kRefuse) {
        t->failure = t->TooLarge();
        return 0;
      }
      if (!t->Keep(data.substr(0, static_cast<std::size_t>(room)))) return 0;
      t->response.cut = true;
      t->Progressed();
      return 0;  // ends the transfer; what was read is the answer
    }
    if (!t->Keep(data)) return 0;
    t->Progressed();
    return size * n;
  }

  void Progressed() {
    if (success && request.on_progress) request.on_progress(Progress{response.body_bytes, announced});
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    while (true) {
      ssize_t r = ::read(t->upload.get(), buf, size * n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      t->failure = FileError("读取请求体文件", t->request.body_file, errno);
      return CURL_READFUNC_ABORT;
    }
  }

  // Rewinds the body file when libcurl sends the body again (a redirect
  // that keeps the method, an authentication round).
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    return ::lseek(t->upload.get(), static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_CANTSEEK : CURL_SEEKFUNC_OK;
  }

  // Removes answer_file when this transfer made it.
  void DropDownload() {
    (void)download.Close();  // the file goes anyway
    if (download_made) {
      std::error_code ec;
      std::filesystem::remove(request.answer_file, ec);  // best effort: nothing more can be done
      download_made = false;
    }
  }

  // Flushes answer_file to disk and closes it.
  core::Status FinishDownload() {
    if (::fsync(download.get()) != 0) {
      int err = errno;
      DropDownload();
      return core::Fail(FileError("同步文件", request.answer_file, err));
    }
    if (int err = download.Close(); err != 0) {
      DropDownload();
      return core::Fail(FileError("关闭文件", request.answer_file, err));
    }
    return core::Ok();
  }
};

// The easy and multi handles of one transfer and its header list.
struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  bool added = false;

  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

}  // namespace

struct ConnectionCache::State {
  State() {
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~State() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->locks[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->locks[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = 8;
  CURLSH* share = nullptr;  // null when libcurl could not make one: requests then go alone
  // libcurl takes and gives back these through the callbacks above, beyond
  // any scope the analysis sees; they guard no member: plain mutexes.
  std::array<std::mutex, kLocks> locks;
};

ConnectionCache::ConnectionCache() : state_(std::make_unique<State>()) {}
ConnectionCache::~ConnectionCache() = default;

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

core::Result<Response> Send(const core::Context& ctx, const Request& request) {
  if (auto valid = Validate(request); !valid) return core::Fail(valid.error());
  if (auto err = ctx.Err()) return core::Fail(*err);

  // The time limit: the request's own, or less when the context ends sooner.
  core::Duration limit = request.timeout;
  bool deadline_bound = false;
  if (auto deadline = ctx.Deadline()) {
    core::Duration left = deadline->Sub(core::Time::Now());
    if (left <= core::Duration::zero()) return core::Fail(core::ErrDeadlineExceeded);
    if (limit <= core::Duration::zero() || left < limit) {
      limit = left;
      deadline_bound = true;
    }
  }

  Transfer t(request);
  if (!request.body_file.empty()) {
    int fd = ::open(request.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::Fail(FileError("打开请求体文件", request.body_file, errno));
    t.upload.Reset(fd);
  }
  std::uint64_t upload_size = 0;
  if (t.upload.get() >= 0) {
    struct stat st{};
    if (::fstat(t.upload.get(), &st) != 0) return core::Fail(FileError("读取请求体文件", request.body_file, errno));
    if (!S_ISREG(st.st_mode)) {
      return core::Fail(BadRequest(fmt::format("请求体文件不是普通文件: {}", request.body_file.string())));
    }
    upload_size = static_cast<std::uint64_t>(st.st_size);
  }

  Handles h;
  if (h.easy == nullptr || h.multi == nullptr) return core::Fail(BadRequest("libcurl 初始化失败"));
  t.easy = h.easy;
  h.headers = HeaderList(request.headers);

  const std::string proxy = request.proxy == ProxyUse::kEnvironment ? ProxyFor(request.url) : std::string();
  std::string no_proxy;
  if (request.proxy == ProxyUse::kEnvironment) {
    no_proxy = NoProxy();
    if (no_proxy.empty()) {
      no_proxy = kLoopback;
    } else if (core::TrimSpace(no_proxy) != "*") {  // "*" alone already exempts every host
      no_proxy += ",";
      no_proxy += kLoopback;
    }
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  EasySetup setup;
  setup.url = request.url.c_str();
  setup.headers = h.headers;
  setup.on_header = &Transfer::OnHeader;
  setup.on_body = &Transfer::OnBody;
  setup.user = &t;
  setup.errbuf = errbuf;
  setup.proxy = proxy.c_str();
  setup.no_proxy = no_proxy.c_str();
  SetUpEasy(h.easy, setup);
  SetTrust(h.easy, TrustFromEnvironment());
  if (t.upload.get() >= 0) {
    curl_easy_setopt(h.easy, CURLOPT_POST, 1L);
    curl_easy_setopt(h.easy, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(h.easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(h.easy, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(h.easy, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(h.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_size));
    if (request.method != "POST") curl_easy_setopt(h.easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    SetMethod(h.easy, request.method.c_str(), request.body);
  }
  if (limit > core::Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    curl_easy_setopt(h.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms)));
  }
  if (request.follow_redirects) {
    curl_easy_setopt(h.easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h.easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h.easy, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_https_only ? "https" : "http,https");
    curl_easy_setopt(h.easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  if (request.connections != nullptr && request.connections->state_->share != nullptr) {
    curl_easy_setopt(h.easy, CURLOPT_SHARE, request.connections->state_->share);
  }

  curl_multi_add_handle(h.multi, h.easy);
  h.added = true;
  {
    core::MutexLock lock(t.mu);
    t.multi = h.multi;
  }
  bool aborted = false;
  CURLcode result = CURLE_OK;
  {
    auto wake = ctx.OnDone([&t] { t.Wake(); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        aborted = true;
        break;
      }
      curl_multi_poll(h.multi, nullptr, 0, kPollMillis, nullptr);
    }
  }
  {
    core::MutexLock lock(t.mu);
    t.multi = nullptr;
  }

  if (aborted) {
    t.DropDownload();
    return core::Fail(ctx.Err().value_or(core::ErrCanceled));
  }
  if (t.failure) {
    t.DropDownload();
    return core::Fail(*t.failure);
  }
  if (result == CURLE_WRITE_ERROR && t.response.cut) result = CURLE_OK;  // stopped at the cap
  if (result != CURLE_OK) {
    t.DropDownload();
    if (result == CURLE_OPERATION_TIMEDOUT && deadline_bound) return core::Fail(core::ErrDeadlineExceeded);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return core::Fail(core::Error::WrapText(std::move(detail), std::vector<core::Error>{ErrTimeout, ErrTransport}));
    }
    return core::Fail(core::Error::WrapText(std::move(detail), ErrTransport));
  }
  if (t.download_made) {
    if (!t.success) {
      t.DropDownload();
    } else if (auto done = t.FinishDownload(); !done) {
      return core::Fail(done.error());
    }
  }
  return std::move(t.response);
}

}  // namespace talveron::httpstream
