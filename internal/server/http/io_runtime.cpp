#include "internal/server/http/io_runtime.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>

#include "internal/server/http/io_runtime_asio.h"
#include "pkg/core/mutex.h"

namespace talveron::server::http {

namespace {

// Serves the context until it stops. An exception that leaves a handler
// (a completion handler that throws, a composed operation whose parser
// throws) ends only the operation it came from: it is logged and the thread
// goes back to serving, which Asio allows without a restart.
void RunIoThread(boost::asio::io_context& ioc, const log::Logger& logger) {
  for (;;) {
    std::string failure;
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "未知异常";
    }
    logger.Error("I/O 线程处理发生异常", {{"error", failure}});
  }
}

// The count of CPUs this process may run on (its affinity mask), or 0
// when it cannot be read.
int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace

namespace {

// The I/O threads to run: as many as asked, but no more than the CPUs the
// process may run on. More threads than that only take turns on them:
// each switch and each wake-up of a sleeping thread costs more than the
// work it hands over.
int IoThreadCount(const IoRuntime::Options& options) {
  int n = options.io_threads > 0 ? options.io_threads : 1;
  if (int cpus = AllowedCpus(); cpus > 0) n = std::min(n, cpus);
  return n;
}

std::vector<std::unique_ptr<IoContext>> MakeContexts(int n) {
  std::vector<std::unique_ptr<IoContext>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<IoContext>());
  return out;
}

}  // namespace

IoRuntime::Impl::Impl(Options o, log::Logger l)
    : options(o),
      logger(std::move(l)),
      contexts(MakeContexts(IoThreadCount(o))),
      ioc(*contexts.front()),
      workers(static_cast<size_t>(o.worker_threads > 0 ? o.worker_threads : 1)) {}

IoRuntime::Impl::~Impl() {
  workers.shutdown();
  for (auto& context : contexts) context->shutdown();
}

IoRuntime::IoRuntime(Options options, log::Logger logger) : impl_(std::make_unique<Impl>(options, std::move(logger))) {}

IoRuntime::~IoRuntime() { Stop(); }

void IoRuntime::Start() {
  core::MutexLock lock(impl_->mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  for (auto& context : impl_->contexts) {
    impl_->guards.push_back(boost::asio::make_work_guard(*context));
    boost::asio::io_context* ioc = context.get();
    impl_->threads.emplace_back([this, ioc] { RunIoThread(*ioc, impl_->logger); });
  }
}

void IoRuntime::Stop() {
  std::vector<std::thread> threads;
  {
    core::MutexLock lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->guards.clear();
    threads.swap(impl_->threads);
  }
  for (auto& context : impl_->contexts) context->stop();
  for (auto& t : threads) t.join();
  impl_->workers.stop();
  impl_->workers.join();
}

}  // namespace talveron::server::http
