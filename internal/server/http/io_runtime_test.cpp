// The I/O threads outlive exceptions thrown on them.
#include "internal/server/http/io_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/http/io_runtime_asio.h"
#include "internal/store/store_testing.h"
#include "pkg/core/json.h"

namespace talveron::server::http {
namespace {

namespace asio = boost::asio;

TEST(IoRuntime, AnExceptionOnAnIoThreadEndsOnlyItsHandler) {
  auto capture = std::make_shared<store::CaptureWriter>();
  // One I/O thread: each case must leave it serving.
  IoRuntime rt({.io_threads = 1, .worker_threads = 1}, log::Logger::New(log::Level::kInfo, capture));
  rt.Start();
  asio::io_context& ioc = rt.impl().ioc;

  // Each case throws on the I/O thread after posting `served`, which runs
  // only when the thread has gone back to its run loop.
  struct Case {
    const char* name;
    std::function<void(std::function<void()> served)> fault;
    const char* logged;
  } cases[] = {
      {"a handler that throws",
       [&ioc](std::function<void()> served) {
         asio::post(ioc, [&ioc, served] {
           asio::post(ioc, served);
           throw std::runtime_error("handler failed");
         });
       },
       "handler failed"},
      {"a coroutine's completion handler that rethrows",
       [&ioc](std::function<void()> served) {
         asio::co_spawn(
             ioc, []() -> asio::awaitable<void> { throw std::logic_error("coroutine failed"); },
             [&ioc, served](std::exception_ptr e) {
               asio::post(ioc, served);
               if (e) std::rethrow_exception(e);
             });
       },
       "coroutine failed"},
      {"a throw of something that is no std::exception",
       [&ioc](std::function<void()> served) {
         asio::post(ioc, [&ioc, served] {
           asio::post(ioc, served);
           throw 42;
         });
       },
       "未知异常"},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> done;
    c.fault([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto logged = capture->Records("I/O 线程处理发生异常");
    ASSERT_EQ(logged.size(), ++count);
    EXPECT_EQ(logged.back()["error"], c.logged);
  }
  rt.Stop();
}

TEST(IoRuntime, EachIoThreadServesAContextOfItsOwn) {
  IoRuntime rt({.io_threads = 2, .worker_threads = 1}, log::Logger::New(log::Level::kInfo));
  auto& impl = rt.impl();
  // No more threads than the CPUs the process may use (one, say, under
  // taskset): then one context serves everything.
  ASSERT_GE(impl.contexts.size(), 1u);
  ASSERT_LE(impl.contexts.size(), 2u);
  EXPECT_EQ(&impl.ioc, impl.contexts.front().get());
  // New connections go to the contexts in turn.
  std::vector<asio::io_context*> handed;
  for (size_t i = 0; i < 2 * impl.contexts.size(); ++i) handed.push_back(&impl.NextContext());
  for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i], impl.contexts[i % impl.contexts.size()].get());

  rt.Start();
  // Each context runs on one thread, and no two on the same one.
  std::vector<std::thread::id> ids;
  for (auto& context : impl.contexts) {
    std::promise<std::thread::id> ran;
    asio::post(*context, [&ran] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ids.push_back(id.get());
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(ids[i], std::this_thread::get_id());
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  }
  rt.Stop();
}

}  // namespace
}  // namespace talveron::server::http
