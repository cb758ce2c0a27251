#include "pkg/dnssd/avahi_announcer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/timeval.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/dnssd/avahi_support.h"
#include "pkg/dnssd/log_queue.h"

namespace talveron::dnssd {

namespace {

using namespace std::chrono_literals;

// Reconnecting after the daemon went away: the first attempt at once, then
// after 1 s, doubling up to 30 s while the system bus itself is missing
// (while only the daemon is missing, the connection waits for it instead).
constexpr std::chrono::milliseconds kFirstRetry = 1s;
constexpr std::chrono::milliseconds kLastRetry = 30s;
// Alternative names tried in a row when names keep being taken.
constexpr int kMaxRenames = 100;

class AvahiAnnouncement final : public Announcement {
 public:
  static core::Result<std::unique_ptr<Announcement>> Start(const Service& service, const LogFunc& log);

  ~AvahiAnnouncement() override { Withdraw(); }

  void Withdraw() override EXCLUDES(withdraw_mu_);
  std::string Name() const override EXCLUDES(name_mu_);

 private:
  AvahiAnnouncement(const Service& service, const LogFunc& log)
      : service_(service), txt_(avahi::TxtToList(service.txt)), name_(service.name), log_(log) {}

  static void OnClient(AvahiClient* c, AvahiClientState state, void* self);
  static void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self);
  static void OnReconnect(AvahiTimeout* t, void* self);

  // The members below are used by the event loop's callbacks; once the
  // loop runs they are guarded by its lock (callbacks hold it; Withdraw
  // stops the loop before it touches them). Before that only Start uses
  // them.
  void Register();
  void Rename();
  void Failed(core::Error err);
  void ConnectionLost(int code);
  void ScheduleReconnect(std::chrono::milliseconds delay);

  Service service_;  // name: the name announced now
  avahi::StringList txt_;
  std::unique_ptr<avahi::ThreadedPoll> poll_;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;  // freed with client_
  AvahiTimeout* reconnect_ = nullptr;
  std::chrono::milliseconds retry_ = kFirstRetry;
  bool running_ = false;                    // Start has finished: failures are logged, not returned
  bool lost_ = false;                       // the daemon went away and the warn line was written
  std::optional<core::Error> start_error_;  // a registration failure during Start

  mutable core::Mutex name_mu_;
  std::string name_ GUARDED_BY(name_mu_);  // service_.name for Name()

  core::Mutex withdraw_mu_;
  bool withdrawn_ GUARDED_BY(withdraw_mu_) = false;

  LogQueue log_;
};

core::Result<std::unique_ptr<Announcement>> AvahiAnnouncement::Start(const Service& service, const LogFunc& log) {
  if (service.port == 0) {
    return core::Fail(fmt::format("注册 DNS-SD 服务 {} 失败: 端口为 0", core::Quote(service.name)));
  }
  std::unique_ptr<AvahiAnnouncement> a(new AvahiAnnouncement(service, log));
  auto poll = avahi::ThreadedPoll::New();
  if (!poll) return core::Fail(poll.error());
  a->poll_ = std::move(*poll);

  // The daemon's state arrives in this call: Register runs from here when
  // the daemon is ready, or later from the loop once it is.
  int code = 0;
  AvahiClient* c = avahi_client_new(a->poll_->Api(), static_cast<AvahiClientFlags>(0), OnClient, a.get(), &code);
  if (!c) return core::Fail(avahi::DaemonError(avahi::kConnectFailed, code));
  a->client_ = c;
  if (a->start_error_) return core::Fail(*a->start_error_);
  a->running_ = true;
  if (auto started = a->poll_->Start(); !started) return core::Fail(started.error());
  return std::unique_ptr<Announcement>(std::move(a));
}

void AvahiAnnouncement::Withdraw() {
  core::MutexLock lock(withdraw_mu_);
  if (withdrawn_) return;
  withdrawn_ = true;
  if (poll_) {
    poll_->Stop();
    if (reconnect_) poll_->Api()->timeout_free(reconnect_);
    reconnect_ = nullptr;
    // Freeing the group asks the daemon to remove its records, which it
    // does with the goodbye; the call returns once the daemon has it.
    if (group_) avahi_entry_group_free(group_);
    group_ = nullptr;
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    poll_.reset();
  }
  log_.Close();
}

std::string AvahiAnnouncement::Name() const {
  core::MutexLock lock(name_mu_);
  return name_;
}

void AvahiAnnouncement::OnClient(AvahiClient* c, AvahiClientState state, void* self) {
  auto* a = static_cast<AvahiAnnouncement*>(self);
  a->client_ = c;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      a->Register();
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is (re)establishing its host name: the records go again
      // once it runs, under the name it settles on.
      if (a->group_) avahi_entry_group_reset(a->group_);
      break;
    case AVAHI_CLIENT_FAILURE:
      a->ConnectionLost(avahi_client_errno(c));
      break;
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

void AvahiAnnouncement::OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
  auto* a = static_cast<AvahiAnnouncement*>(self);
  a->group_ = g;
  switch (state) {
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another host announced the name while ours was being probed.
      a->Rename();
      avahi_entry_group_reset(g);
      a->Register();
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      a->Failed(avahi::DaemonError("DNS-SD 服务广播失败", avahi_client_errno(avahi_entry_group_get_client(g))));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      break;
  }
}

void AvahiAnnouncement::Register() {
  if (!group_) {
    group_ = avahi_entry_group_new(client_, OnGroup, this);
    if (!group_) {
      Failed(avahi::DaemonError("创建 DNS-SD 服务登记失败", avahi_client_errno(client_)));
      return;
    }
  }
  if (!avahi_entry_group_is_empty(group_)) return;  // registered already

  const char* host = service_.host.empty() ? nullptr : service_.host.c_str();
  int rc = 0;
  for (int renames = 0;; ++renames) {
    // No implicit cookie: the TXT record holds exactly the service's strings.
    rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_COOKIE,
                                              service_.name.c_str(), service_.type.c_str(), service_.domain.c_str(),
                                              host, service_.port, txt_.get());
    // The name is taken by another service of this host.
    if (rc != AVAHI_ERR_COLLISION || renames == kMaxRenames) break;
    Rename();
  }
  if (rc >= 0) rc = avahi_entry_group_commit(group_);
  if (rc < 0) {
    avahi_entry_group_reset(group_);
    Failed(avahi::DaemonError(fmt::format("注册 DNS-SD 服务 {} 失败", core::Quote(service_.name)), rc));
    return;
  }
  if (lost_) {
    lost_ = false;
    log_.Post(log::Level::kInfo, "mDNS 守护进程已恢复，DNS-SD 服务重新广播", {{"name", service_.name}});
  }
}

void AvahiAnnouncement::Rename() {
  std::string old_name = service_.name;
  char* alternative = avahi_alternative_service_name(old_name.c_str());
  if (!alternative) return;
  service_.name = alternative;
  avahi_free(alternative);
  {
    core::MutexLock lock(name_mu_);
    name_ = service_.name;
  }
  log_.Post(log::Level::kWarn, "DNS-SD 服务名已被占用，改用新名称", {{"name", old_name}, {"new_name", service_.name}});
}

void AvahiAnnouncement::Failed(core::Error err) {
  if (!running_) {
    if (!start_error_) start_error_ = std::move(err);
    return;
  }
  log_.Post(log::Level::kWarn, "DNS-SD 服务广播失败", {{"name", service_.name}, {"error", err}});
}

void AvahiAnnouncement::ConnectionLost(int code) {
  group_ = nullptr;  // goes with the client
  if (!running_) {
    Failed(avahi::DaemonError(avahi::kConnectFailed, code));
    return;
  }
  if (!lost_) {
    lost_ = true;
    log_.Post(log::Level::kWarn, "与 mDNS 守护进程的连接中断，守护进程恢复后重新广播",
              {{"name", service_.name}, {"error", avahi::ErrorText(code)}});
  }
  // The failed client is freed outside its own callback.
  retry_ = kFirstRetry;
  ScheduleReconnect(0ms);
}

void AvahiAnnouncement::ScheduleReconnect(std::chrono::milliseconds delay) {
  timeval when{};
  avahi_elapse_time(&when, static_cast<unsigned>(delay.count()), 0);
  const AvahiPoll* api = poll_->Api();
  if (reconnect_) {
    api->timeout_update(reconnect_, &when);
  } else {
    reconnect_ = api->timeout_new(api, &when, OnReconnect, this);
  }
}

void AvahiAnnouncement::OnReconnect(AvahiTimeout* t, void* self) {
  auto* a = static_cast<AvahiAnnouncement*>(self);
  const AvahiPoll* api = a->poll_->Api();
  api->timeout_update(t, nullptr);
  if (a->client_) avahi_client_free(a->client_);
  a->client_ = nullptr;
  a->group_ = nullptr;
  // Waits for the daemon when only the daemon is missing; fails when the
  // system bus is missing too, and then is tried again later.
  int code = 0;
  AvahiClient* c = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, OnClient, a, &code);
  if (!c) {
    a->ScheduleReconnect(a->retry_);
    a->retry_ = std::min(a->retry_ * 2, kLastRetry);
    return;
  }
  a->client_ = c;
}

class AvahiAnnouncer final : public Announcer {
 public:
  explicit AvahiAnnouncer(LogFunc log) : log_(std::move(log)) {}

  core::Result<std::unique_ptr<Announcement>> Announce(const Service& service) override {
    return AvahiAnnouncement::Start(service, log_);
  }

 private:
  const LogFunc log_;
};

}  // namespace

std::unique_ptr<Announcer> NewAvahiAnnouncer(LogFunc log) { return std::make_unique<AvahiAnnouncer>(std::move(log)); }

}  // namespace talveron::dnssd
