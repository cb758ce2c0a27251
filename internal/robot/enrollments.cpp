/*
 * Issues join codes and turns them into pilot credentials. Create stores a pending enrollment
 * under a random code, Claim exchanges that code for a freshly generated credential, and
 * ValidateCredential later maps the credential back to the pilot instance. The object keeps no
 * enrollment state of its own: the store decides whether a code is taken, claimable or revoked,
 * while the clock and the random source are passed in.
 */
#include "internal/robot/enrollments.h"

#include <cstdint>
#include <utility>

#include "fmt/format.h"
#include "internal/store/errors.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::robot {

const core::Error ErrPilotCredentialInvalid = core::Error::New("Pilot credential 无效或已撤销");

namespace {

class OpenSSLRandom final : public RandomSource {
 public:
  core::Result<std::string> Bytes(size_t n) override { return core::RandomBytes(n); }
};

std::string Trimmed(const std::string& s) { return std::string(core::TrimUnicodeSpace(s)); }

}  // namespace

RandomSource& SystemRandom() {
  // Built on the first call and kept until the program ends, so the reference can serve as a
  // default argument whose target must outlive its user.
  static OpenSSLRandom source;
  return source;
}

core::Result<std::string> PilotEnrollments::DrawJoinCode(RandomSource& random) {
  // 4294 * 10^6 is the largest multiple of 10^6 within 32 bits: numbers
  // from there on are drawn again, so every code is equally likely.
  constexpr uint32_t kBound = 4294000000u;
  for (;;) {
    auto bytes = random.Bytes(4);
    if (!bytes) return core::Fail(bytes.error());
    if (bytes->size() != 4) return core::Fail("随机数来源返回的字节数不足");
    uint32_t value = 0;
    // The first byte is the highest: bytes 0, 0, 1, 2 give 258 and the code "000258". Reading them
    // as unsigned char keeps bytes from 0x80 up from being sign-extended.
    for (unsigned char b : *bytes) value = (value << 8) | b;
    if (value < kBound) return fmt::format("{:06d}", value % 1000000u);
  }
}

core::Result<store::PilotEnrollment> PilotEnrollments::Create(const std::string& created_by) {
  if (Trimmed(created_by).empty()) return core::Fail("created_by 必填");
  for (int attempt = 0;; ++attempt) {
    auto code = DrawJoinCode(random_);
    if (!code) return core::Fail(code.error());
    const core::Time t = clock_.Now();
    store::PilotEnrollment e;
    e.id = core::NewID("pen-");
    e.code = std::move(*code);
    e.status = std::string(store::kEnrollmentPending);
    e.expires_at = t.Add(kEnrollmentLifetime);
    e.created_by = created_by;
    e.created_at = t;
    auto saved = enrollments_.SavePilotEnrollment(e);
    if (saved) return e;
    // Only a taken code is tried again. attempt runs from 0 to kJoinCodeRetries, so at most six
    // saves are made, each with a new id and expiry.
    if (!store::JoinCodeTaken(saved.error()) || attempt >= kJoinCodeRetries) return core::Fail(saved.error());
  }
}

core::Result<PilotEnrollments::Claimed> PilotEnrollments::Claim(const std::string& join_code,
                                                                const std::string& pilot_id) {
  const std::string code = Trimmed(join_code);
  const std::string pilot = Trimmed(pilot_id);
  if (code.empty() || pilot.empty()) return core::Fail("join_code 和 pilot_id 必填");
  auto bytes = random_.Bytes(32);
  if (!bytes) return core::Fail(bytes.error());
  if (bytes->size() != 32) return core::Fail("随机数来源返回的字节数不足");
  Claimed out;
  out.credential = "pilot_" + core::HexEncode(*bytes);
  auto claimed = enrollments_.ClaimPilotEnrollment(code, pilot, out.credential, clock_.Now());
  if (!claimed) return core::Fail(claimed.error());
  out.enrollment = std::move(*claimed);
  return out;
}

core::Status PilotEnrollments::Revoke(const std::string& id) { return enrollments_.RevokePilotEnrollment(Trimmed(id)); }

core::Result<std::string> PilotEnrollments::ValidateCredential(const std::string& presented) {
  auto credential = enrollments_.GetPilotCredential(Trimmed(presented));
  // A failed lookup and a revoked credential give the same error, so the caller cannot tell which
  // it was.
  if (!credential || credential->revoked_at.has_value()) return core::Fail(ErrPilotCredentialInvalid);
  return credential->pilot_instance_id;
}

}  // namespace talveron::robot
