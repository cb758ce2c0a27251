#include "testing/fake-ability-framework/fake_ability_framework_testing.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/ports/process/process.h"
#include "internal/ports/process/process_testing.h"
#include "pkg/core/json.h"
#include "pkg/httpstream/path_segment.h"
#include "pkg/httpstream/request.h"

#ifndef TALVERON_FAKE_ABILITY_PYTHON3
#define TALVERON_FAKE_ABILITY_PYTHON3 "python3"
#endif
#ifndef TALVERON_FAKE_ABILITY_FRAMEWORK
// A relative path, so without a definition from the build it is found only from a working folder
// that contains testing/.
#define TALVERON_FAKE_ABILITY_FRAMEWORK "testing/fake-ability-framework/fake_ability_framework.py"
#endif

namespace talveron::fake_ability_framework {

namespace {

constexpr std::string_view kListening = "fake-ability-framework listening on ";

}  // namespace

struct FakeAbilityFramework::Impl {
  // Null after Attach, and until Start has a running child.
  std::shared_ptr<ports::process::Tree> tree;
  // The control calls keep their connection between calls: tests that ask
  // the fake many times in a loop then pay for no new connection (nor for a
  // new handler thread in the fake) each time.
  httpstream::ConnectionCache connections;
};

FakeAbilityFramework::FakeAbilityFramework() : impl_(std::make_unique<Impl>()) {}

FakeAbilityFramework::~FakeAbilityFramework() {
  // An attached fake has no tree and is left running. For a started one, Wait follows Kill so that
  // the child is gone before the destructor returns.
  if (impl_->tree) {
    (void)impl_->tree->Kill();  // the stand-in ends with the test
    (void)impl_->tree->Wait(core::Context::Background());
  }
}

core::Result<std::unique_ptr<FakeAbilityFramework>> FakeAbilityFramework::Start(std::string_view script) {
  // Made before the process, so that each failure return after the tree is stored destroys this
  // object and thereby ends the child.
  std::unique_ptr<FakeAbilityFramework> fake(new FakeAbilityFramework());
  ports::process::Command cmd;
  cmd.path = TALVERON_FAKE_ABILITY_PYTHON3;
  cmd.args = {TALVERON_FAKE_ABILITY_FRAMEWORK, "--port", "0"};
  // The first line says where it listens; it comes once the socket is bound.
  auto started = ports::process::StartReadingFirstLine(std::move(cmd));
  if (!started) return core::Fail(started.error());
  fake->impl_->tree = started->tree;
  const std::string& line = started->first_line;
  // The last colon is the one before the port, whatever colons the address holds earlier. For a
  // line ending in ":4321", atoi starts just after it and gives 4321.
  size_t colon = line.rfind(':');
  if (!line.starts_with(kListening) || colon == std::string::npos) {
    return core::Fail("the fake ability framework did not start: " + line);
  }
  fake->port_ = std::atoi(line.c_str() + colon + 1);
  if (!script.empty()) {
    if (auto scripted = fake->Script(script); !scripted) return core::Fail(scripted.error());
  }
  return fake;
}

std::unique_ptr<FakeAbilityFramework> FakeAbilityFramework::Attach(int port) {
  std::unique_ptr<FakeAbilityFramework> fake(new FakeAbilityFramework());
  fake->port_ = port;
  return fake;
}

std::string FakeAbilityFramework::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

core::Result<std::string> FakeAbilityFramework::Control(std::string_view method, std::string_view path,
                                                        std::string_view body) const {
  httpstream::Request req;
  req.method = std::string(method);
  req.url = endpoint() + std::string(path);
  req.body = std::string(body);
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.timeout = std::chrono::seconds(30);
  // The address is loopback, which a proxy configured for the machine could not reach as this
  // host.
  req.proxy = httpstream::ProxyUse::kNone;
  req.connections = &impl_->connections;
  auto answer = httpstream::Send(core::Context::Background(), req);
  // Wrapped rather than formatted into text, so that Exit can still find ErrTransport in the
  // error.
  if (!answer) return core::Fail(core::Error::Wrap(fmt::format("control {} {}", method, path), answer.error()));
  // Any other status is a failure, other 2xx codes included; the body goes into the error to show
  // the fake's reason.
  if (answer->status != 200) {
    return core::Fail(fmt::format("control {} {}: status {}: {}", method, path, answer->status, answer->body));
  }
  return std::move(answer->body);
}

core::Status FakeAbilityFramework::Script(std::string_view script_json) const {
  auto r = Control("POST", "/_control/script", script_json);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status FakeAbilityFramework::Reset() const {
  auto r = Control("POST", "/_control/reset", "");
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<core::Json> FakeAbilityFramework::State() const {
  auto r = Control("GET", "/_control/state", "");
  if (!r) return core::Fail(r.error());
  return core::Parse(*r);
}

core::Status FakeAbilityFramework::SetInstance(std::string_view instance_id, std::string_view fields_json) const {
  // Escaping keeps the id within one path segment; a "/" in it would otherwise name a different
  // route.
  auto r = Control("POST", "/_control/instances/" + httpstream::EscapePathSegment(instance_id), fields_json);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status FakeAbilityFramework::RemoveInstance(std::string_view instance_id) const {
  auto r = Control("DELETE", "/_control/instances/" + httpstream::EscapePathSegment(instance_id), "");
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status FakeAbilityFramework::SetInvocation(std::string_view invocation_id, std::string_view fields_json) const {
  auto r = Control("POST", "/_control/invocations/" + httpstream::EscapePathSegment(invocation_id), fields_json);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<core::Json> FakeAbilityFramework::Requests() const {
  auto r = Control("GET", "/_control/requests", "");
  if (!r) return core::Fail(r.error());
  return core::Parse(*r);
}

core::Status FakeAbilityFramework::ClearRequests() const {
  auto r = Control("DELETE", "/_control/requests", "");
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<core::Json> FakeAbilityFramework::Process() const {
  auto r = Control("GET", "/_control/process", "");
  if (!r) return core::Fail(r.error());
  return core::Parse(*r);
}

core::Status FakeAbilityFramework::Exit(int code) const {
  auto r = Control("POST", "/_control/exit", fmt::format(R"({{"code": {}}})", code));
  // A transport error counts as success because the process may end before it answers. An answer
  // with a status other than 200 carries no ErrTransport and is passed on as a failure.
  if (!r && !core::Is(r.error(), httpstream::ErrTransport)) return core::Fail(r.error());
  return core::Ok();
}

core::Result<core::Json> FakeAbilityFramework::WaitForRequests(const core::Context& ctx, std::size_t count,
                                                               std::string_view path_suffix) const {
  // Each round fetches the whole log again and filters it afresh, so requests logged before this
  // call count too; ClearRequests beforehand limits the count to new ones. A failed fetch ends the
  // wait at once.
  while (true) {
    auto log = Requests();
    if (!log) return core::Fail(log.error());
    core::Json matching = core::Json::array();
    for (const auto& entry : *log) {
      // An entry without a path is compared as "", and an empty path_suffix matches every entry.
      if (entry.value("path", "").ends_with(path_suffix)) matching.push_back(entry);
    }
    // Returns all matches, which may be more than count; a count of 0 returns after the first
    // fetch.
    if (matching.size() >= count) return matching;
    // ctx is consulted only here, so matches already logged are returned even if it has ended. A
    // fetch in progress is bounded by Control's own 30 seconds instead.
    if (!ctx.SleepFor(std::chrono::milliseconds(5))) return core::Fail(*ctx.Err());
  }
}

}  // namespace talveron::fake_ability_framework
