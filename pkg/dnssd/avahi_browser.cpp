/*
 * Runs one blocking browse per call. The calling thread sets up a session, a daemon connection and
 * a service browser, starts the event loop, then sleeps until the deadline, a failure or a cancel.
 * Meanwhile the loop's thread starts a resolver for a new sighting, and a resolver that succeeds
 * adds its answer to the session's set. The resolver map belongs to the loop alone, while answers,
 * failure and cancel flag are shared between threads and sit behind the mutex. At the end the loop
 * is stopped first, then the client is freed, and only then is the result read.
 */
#include "pkg/dnssd/avahi_browser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>

#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/dnssd/answer_set.h"
#include "pkg/dnssd/avahi_support.h"

namespace talveron::dnssd {

namespace {

// One browse: what the event loop's callbacks find, handed to the thread
// waiting in Browse.
class BrowseSession {
 public:
  static void OnClient(AvahiClient* c, AvahiClientState state, void* self);
  static void OnBrowse(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                       const char* name, const char* type, const char* domain, AvahiLookupResultFlags flags,
                       void* self);
  static void OnResolve(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                        const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                        AvahiLookupResultFlags flags, void* self);

  // Waits until deadline, until the browse fails or until Cancel.
  void Wait(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  void Cancel() EXCLUDES(mu_);
  core::Result<std::vector<ResolvedService>> Result() const EXCLUDES(mu_);

  // Used by the event loop only (guarded by its lock once it runs).
  AvahiClient* client = nullptr;

 private:
  void Fail(core::Error err) EXCLUDES(mu_);

  // Holds a resolver from its creation until it reports or its service is removed. The key has
  // interface, IP family and name, so a service seen on two interfaces over both families has four
  // entries.
  std::map<AnswerKey, AvahiServiceResolver*> resolving_;  // event loop only

  mutable core::Mutex mu_;
  core::CondVar cv_;
  AnswerSet answers_ GUARDED_BY(mu_);
  std::optional<core::Error> failure_ GUARDED_BY(mu_);
  bool canceled_ GUARDED_BY(mu_) = false;
};

void BrowseSession::OnClient(AvahiClient* c, AvahiClientState state, void* self) {
  auto* s = static_cast<BrowseSession*>(self);
  // This can run inside avahi_client_new, before session.client is set, so it works on the c it is
  // given.
  if (state == AVAHI_CLIENT_FAILURE) s->Fail(avahi::DaemonError("与 mDNS 守护进程的连接中断", avahi_client_errno(c)));
}

void BrowseSession::OnBrowse(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags, void* self) {
  auto* s = static_cast<BrowseSession*>(self);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      AnswerKey key{interface, protocol == AVAHI_PROTO_INET6, name};
      // A repeated sighting while its resolver is pending is dropped. Once that resolver has
      // reported, its entry is gone and a new sighting resolves again.
      if (s->resolving_.contains(key)) return;
      // The address in the IP family the service was seen over.
      AvahiServiceResolver* r = avahi_service_resolver_new(s->client, interface, protocol, name, type, domain, protocol,
                                                           static_cast<AvahiLookupFlags>(0), OnResolve, s);
      // A service the daemon will not resolve is left out, like one that
      // does not answer.
      if (r) s->resolving_.emplace(std::move(key), r);
      return;
    }
    case AVAHI_BROWSER_REMOVE: {
      AnswerKey key{interface, protocol == AVAHI_PROTO_INET6, name};
      // The pending resolver goes first: left alive, it could still report and add an answer for a
      // service that has been removed.
      if (auto it = s->resolving_.find(key); it != s->resolving_.end()) {
        avahi_service_resolver_free(it->second);
        s->resolving_.erase(it);
      }
      core::MutexLock lock(s->mu_);
      s->answers_.Remove(key);
      return;
    }
    case AVAHI_BROWSER_FAILURE:
      s->Fail(avahi::DaemonError("浏览 DNS-SD 服务失败", avahi_client_errno(avahi_service_browser_get_client(b))));
      return;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
      // The browse lasts its full time: late answers still count.
      return;
  }
}

void BrowseSession::OnResolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                              const char*, const char* type, const char* domain, const char* host,
                              const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                              void* self) {
  auto* s = static_cast<BrowseSession*>(self);
  std::optional<AnswerKey> key;
  // The callback gets only the resolver pointer, so the map is searched by value for the key of
  // the sighting. The entry must go because r is freed below; a stale one would be freed again on
  // removal and would block later sightings of the key.
  for (auto it = s->resolving_.begin(); it != s->resolving_.end(); ++it) {
    if (it->second == r) {
      key = it->first;
      s->resolving_.erase(it);
      break;
    }
  }
  if (event == AVAHI_RESOLVER_FOUND && key && address) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    Answer answer;
    answer.key = *key;
    // A std::string cannot be built from a null pointer, so a missing text becomes an empty one.
    answer.type = type ? type : "";
    answer.domain = domain ? domain : "";
    answer.host = host ? host : "";
    answer.port = port;
    answer.address = text;
    // The family comes from the address itself, while the key keeps the family the service was
    // seen over.
    answer.address_ipv6 = address->proto == AVAHI_PROTO_INET6;
    answer.txt = avahi::TxtFromList(txt);
    core::MutexLock lock(s->mu_);
    s->answers_.Add(answer);
  }
  // A failed resolution (no answer in time) leaves the service out.
  avahi_service_resolver_free(r);
}

void BrowseSession::Fail(core::Error err) {
  {
    core::MutexLock lock(mu_);
    // The first failure is kept, so an error that follows from it does not replace the cause.
    if (!failure_) failure_ = std::move(err);
  }
  cv_.NotifyAll();
}

// Ends the wait without recording a failure, so Result still returns the answers found so far.
void BrowseSession::Cancel() {
  {
    core::MutexLock lock(mu_);
    canceled_ = true;
  }
  cv_.NotifyAll();
}

void BrowseSession::Wait(std::chrono::steady_clock::time_point deadline) {
  core::MutexLock lock(mu_);
  // The condition is also true when the failure or cancel was set before the wait began, so an
  // early one is not missed.
  cv_.WaitUntil(lock, deadline, [this]() REQUIRES(mu_) { return failure_.has_value() || canceled_; });
}

core::Result<std::vector<ResolvedService>> BrowseSession::Result() const {
  core::MutexLock lock(mu_);
  // A failure outranks the answers: what was collected before it is not returned.
  if (failure_) return core::Fail(*failure_);
  return answers_.Services();
}

class AvahiBrowser final : public Browser {
 public:
  core::Result<std::vector<ResolvedService>> Browse(const core::Context& ctx, const BrowseQuery& query) override {
    // Taken before the connection is made, so setup counts towards the duration: with 5 s asked
    // and 1 s spent connecting, 4 s of waiting remain.
    auto deadline = std::chrono::steady_clock::now() + query.duration;
    auto poll = avahi::ThreadedPoll::New();
    if (!poll) return core::Fail(poll.error());

    // The callbacks hold this object's address, so each path out of here frees the client, if
    // there is one, before the session is destroyed.
    BrowseSession session;
    int code = 0;
    AvahiClient* client =
        avahi_client_new((*poll)->Api(), static_cast<AvahiClientFlags>(0), BrowseSession::OnClient, &session, &code);
    if (!client) return core::Fail(avahi::DaemonError(avahi::kConnectFailed, code));
    // OnBrowse creates its resolvers on this client, so it must be set before the loop starts.
    session.client = client;
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, query.type.c_str(), query.domain.c_str(),
                                  static_cast<AvahiLookupFlags>(0), BrowseSession::OnBrowse, &session);
    if (!browser) {
      // The error code lives in the client and has to be read before the client is freed.
      core::Error err = avahi::DaemonError("浏览 DNS-SD 服务失败", avahi_client_errno(client));
      avahi_client_free(client);
      return core::Fail(err);
    }
    if (auto started = (*poll)->Start(); !started) {
      avahi_client_free(client);
      return core::Fail(started.error());
    }
    {
      // The callback refers to the local session, so its handle is kept only for the wait.
      auto on_done = ctx.OnDone([&session] { session.Cancel(); });
      session.Wait(deadline);
    }
    (*poll)->Stop();
    // Frees the browser and the resolvers still waiting as well.
    avahi_client_free(client);
    return session.Result();
  }
};

}  // namespace

std::unique_ptr<Browser> NewAvahiBrowser() { return std::make_unique<AvahiBrowser>(); }

}  // namespace talveron::dnssd
