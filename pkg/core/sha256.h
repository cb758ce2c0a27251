// SHA-256 over a stream of bytes, for files too large to read whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::core {

// Feeds bytes in pieces; the digest covers all of them in order.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view bytes);
  // The digest in 64 lower-case hexadecimal characters; the hasher starts
  // over afterwards.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The SHA-256 of everything read from fd up to its end, in blocks, with
// constant memory. A read failure reads "read <name>: <system text>".
Result<std::string> Sha256HexOfFd(int fd, std::string_view name);

}  // namespace talveron::core
