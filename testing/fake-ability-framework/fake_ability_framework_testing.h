// The fake ability framework (fake_ability_framework.py beside this file)
// started as a child process for C++ tests, with its control routes. The
// script and control texts are JSON in the forms the top of the Python file
// describes.
//
// The control calls go through httpstream::Send: the test program starts
// libcurl once before its threads (it takes the main of
// talveron::httpstream_main_testing).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::fake_ability_framework {

class FakeAbilityFramework {
 public:
  // Starts the fake on a free loopback port; script is the JSON text of a
  // script file ("" for none).
  static core::Result<std::unique_ptr<FakeAbilityFramework>> Start(std::string_view script = "");
  // The control routes of a fake that another program started (a robot
  // bundle's ability framework, for example) on the loopback port; the fake
  // is not ended with this object.
  static std::unique_ptr<FakeAbilityFramework> Attach(int port);
  // Ends the fake (one this object started).
  ~FakeAbilityFramework();
  FakeAbilityFramework(const FakeAbilityFramework&) = delete;
  FakeAbilityFramework& operator=(const FakeAbilityFramework&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string endpoint() const;

  // POST /_control/script: merges a script.
  core::Status Script(std::string_view script_json) const;
  // POST /_control/reset: forgets every script and all state.
  core::Status Reset() const;
  // GET /_control/state.
  core::Result<core::Json> State() const;
  // POST /_control/instances/<id>: merges fields into the instance (made
  // when missing).
  core::Status SetInstance(std::string_view instance_id, std::string_view fields_json) const;
  // DELETE /_control/instances/<id>: the instance is gone.
  core::Status RemoveInstance(std::string_view instance_id) const;
  // POST /_control/invocations/<id>: merges status, result, error and
  // observations, appends feedback.
  core::Status SetInvocation(std::string_view invocation_id, std::string_view fields_json) const;
  // The request log: a JSON list of {method, path, query, headers, body,
  // json}, oldest first.
  core::Result<core::Json> Requests() const;
  core::Status ClearRequests() const;
  // The logged requests whose path ends with path_suffix, once there are at
  // least count of them; fails when ctx ends first.
  core::Result<core::Json> WaitForRequests(const core::Context& ctx, std::size_t count,
                                           std::string_view path_suffix) const;
  // GET /_control/process: {pid, pgid, cwd, argv, environ} of the fake.
  core::Result<core::Json> Process() const;
  // POST /_control/exit: the fake ends with the exit status code. The
  // answer may be cut short by the exit; only a refusal fails.
  core::Status Exit(int code) const;

 private:
  struct Impl;
  FakeAbilityFramework();
  core::Result<std::string> Control(std::string_view method, std::string_view path, std::string_view body) const;

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace talveron::fake_ability_framework
