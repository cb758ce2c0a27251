/*
 * Draws random bytes from OpenSSL for version 4 UUIDs and prefixed identifiers, and computes
 * SHA-256 digests; HexEncode turns both kinds of bytes into text.
 */
#include "pkg/core/ids.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/core/text.h"

namespace talveron::core {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10: 0xFF turns into 0x4F and 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string NewID(std::string_view prefix) { return std::string(prefix) + NewUUID(); }

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace talveron::core
