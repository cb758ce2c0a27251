#include "internal/server/http/io_runtime.h"

#include "internal/server/http/io_runtime_asio.h"

namespace talveron::server::http {

IoRuntime::IoRuntime(Options options) : impl_(std::make_unique<Impl>(options)) {}

IoRuntime::~IoRuntime() { Stop(); }

void IoRuntime::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  impl_->guard.emplace(impl_->ioc.get_executor());
  int n = impl_->options.io_threads > 0 ? impl_->options.io_threads : 1;
  for (int i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void IoRuntime::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->guard.reset();
    threads.swap(impl_->threads);
  }
  impl_->ioc.stop();
  for (auto& t : threads) t.join();
  impl_->workers.stop();
  impl_->workers.join();
}

}  // namespace talveron::server::http
