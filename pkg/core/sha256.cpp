#include "pkg/core/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pkg/core/files.h"
#include "pkg/core/text.h"

namespace talveron::core {

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

// A digest context that cannot be set up means the crypto library is
// broken; no caller can go on without it.
void MustInit(EVP_MD_CTX* ctx) {
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    std::fputs("fatal: SHA-256 unavailable\n", stderr);
    std::abort();
  }
}

}  // namespace

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  MustInit(impl_->ctx);
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256Hasher::Update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256Hasher::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &size);
  MustInit(impl_->ctx);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Result<std::string> Sha256HexOfFd(int fd, std::string_view name) {
  constexpr size_t kBlock = 256 * 1024;
  std::vector<char> buffer(kBlock);
  Sha256Hasher hasher;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return Fail("read " + std::string(name) + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return hasher.HexDigest();
}

}  // namespace talveron::core
