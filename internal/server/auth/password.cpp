/*
 * Makes and checks bcrypt hashes through libcrypt and draws random passwords. Hashing and checking
 * both go through crypt_rn with a new crypt_data for each call, so threads share no state. The
 * hash string carries its own cost and salt, so checking passes it back as the setting and
 * compares the result.
 */
#include "internal/server/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

#include "pkg/core/ids.h"

namespace talveron::server::auth {

namespace {
constexpr size_t kMaxPasswordBytes = 72;
}  // namespace

core::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) return core::Fail("密码超过 72 字节");
  // crypt_rn reads a C string and would stop at the first NUL, so "abc\0def" would get the hash of
  // "abc".
  if (password.find('\0') != std::string_view::npos) return core::Fail("密码不能包含 NUL 字符");
  std::string salt_bytes = core::RandomBytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt_bytes.data(), static_cast<int>(salt_bytes.size()),
                       setting, sizeof setting) == nullptr) {
    return core::Fail("生成 bcrypt 盐失败");
  }
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // libcrypt can report failure as a string starting with '*', which must not be stored as a hash.
  if (hash == nullptr || hash[0] == '*') return core::Fail("计算 bcrypt 哈希失败");
  return std::string(hash);
}

bool CheckPassword(std::string_view password, const std::string& hash) {
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) return false;
  if (!hash.starts_with("$2")) return false;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  std::string_view got(out);
  // Lengths are compared first because CRYPTO_memcmp reads hash.size() bytes from both sides.
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

std::string RandomPassword(size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  // Bytes at or above the largest multiple of the alphabet's size are
  // dropped, so every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  while (out.size() < n) {
    // The alphabet has 57 characters, so kLimit is 228: byte 60 gives index 3, 'D', and byte 230
    // is dropped. If too many of the 2n bytes are dropped, the outer loop draws again.
    for (unsigned char b : core::RandomBytes(n * 2)) {
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace talveron::server::auth
