// The API server of route tests: route modules behind the real router on a
// loopback port, the admin seeded with a password and logged in.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/api/router.h"
#include "internal/server/http/http_testing.h"
#include "pkg/core/error.h"

namespace talveron::core {
class Clock;
}
namespace talveron::store {
struct TestStore;
}

namespace talveron::server::api {

class TestAPIServer {
 public:
  static constexpr const char* kAdminPassword = "right-pass-42";

  struct Options {
    // Read and write limits of the listener.
    std::chrono::seconds io_timeout{30};
    // Threads that run the handlers.
    int worker_threads = 2;
  };

  // Seeds the admin of ts's store, serves modules and logs in as admin; ts
  // and clock outlive the server.
  static core::Result<std::unique_ptr<TestAPIServer>> Start(store::TestStore& ts, const core::Clock& clock,
                                                            std::vector<RouteModule> modules, Options options);
  static core::Result<std::unique_ptr<TestAPIServer>> Start(store::TestStore& ts, const core::Clock& clock,
                                                            std::vector<RouteModule> modules);
  // Shuts the listener down and stops its threads.
  ~TestAPIServer();
  TestAPIServer(const TestAPIServer&) = delete;
  TestAPIServer& operator=(const TestAPIServer&) = delete;

  http::TestClient& client();
  // "host:port" of the listener, for clients of a test's own.
  std::string Addr() const;
  // The admin's bearer token.
  const std::string& token() const;
  // A request with the admin's token.
  http::ClientResponse Do(const std::string& method, const std::string& target, const std::string& body = "");

 private:
  struct Impl;
  explicit TestAPIServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The projects of a route test that reads as the admin: the admin's "Own"
// and "Old" and "Foreign" of "user-b" (a user without an account), made in
// that order in the store of a started TestAPIServer, which seeded the
// admin.
struct CallerProjects {
  std::string admin_id;
  std::string own;
  std::string old;
  std::string foreign;
};
core::Result<CallerProjects> SeedCallerProjects(store::TestStore& ts);

}  // namespace talveron::server::api
