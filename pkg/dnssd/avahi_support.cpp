#include "pkg/dnssd/avahi_support.h"

#include <avahi-common/error.h>

namespace talveron::dnssd::avahi {

std::string ErrorText(int code) {
  const char* text = avahi_strerror(code);
  return text ? text : "error " + std::to_string(code);
}

core::Error DaemonError(std::string_view what, int code) {
  return core::Error::Wrap(std::string(what), core::Error::New(ErrorText(code)));
}

StringList TxtToList(const std::vector<std::string>& txt) {
  // An avahi list holds its strings last first: each string added goes in
  // front, and the list is turned round when it is written out.
  AvahiStringList* list = nullptr;
  for (const std::string& s : txt) {
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  return StringList(list);
}

std::vector<std::string> TxtFromList(AvahiStringList* list) {
  // The client library hands over a received record's strings first first.
  std::vector<std::string> out;
  for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
    out.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)), avahi_string_list_get_size(l));
  }
  return out;
}

core::Result<std::unique_ptr<ThreadedPoll>> ThreadedPoll::New() {
  AvahiThreadedPoll* p = avahi_threaded_poll_new();
  if (!p) return core::Fail("创建 avahi 事件循环失败");
  return std::unique_ptr<ThreadedPoll>(new ThreadedPoll(p));
}

ThreadedPoll::~ThreadedPoll() {
  Stop();
  avahi_threaded_poll_free(poll_);
}

core::Status ThreadedPoll::Start() {
  if (avahi_threaded_poll_start(poll_) < 0) return core::Fail("启动 avahi 事件循环失败");
  running_ = true;
  return core::Ok();
}

void ThreadedPoll::Stop() {
  if (!running_) return;
  avahi_threaded_poll_stop(poll_);
  running_ = false;
}

}  // namespace talveron::dnssd::avahi
