// Join codes, claims and credentials over a real store.
#include "internal/robot/enrollments.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "internal/store/errors.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

// Hands out the scripted byte strings first, then real random bytes.
class ScriptedRandom final : public RandomSource {
 public:
  // Entries are handed out in the order pushed, one for each Bytes call.
  void Push(std::string bytes) { script_.push_back(std::move(bytes)); }
  // Splits v into four bytes, highest first, the order in which DrawJoinCode puts them together
  // again.
  void PushNumber(uint32_t v) {
    Push(std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)});
  }
  core::Result<std::string> Bytes(size_t n) override {
    // A scripted entry is returned whole whatever n is, so its length must suit the call that will
    // take it. Claim needs 32 bytes and therefore relies on the script being empty by then.
    if (script_.empty()) return SystemRandom().Bytes(n);
    std::string out = std::move(script_.front());
    script_.pop_front();
    return out;
  }

 private:
  std::deque<std::string> script_;
};

// The members are built in the order declared, and each later one refers to earlier ones: the
// store uses the clock, rows_ the store, and enrollments_ all it is given. Reordering them would
// hand out references to objects not yet built.
class Enrollments : public ::testing::Test {
 protected:
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  ScriptedRandom random_;
  store::Enrollments rows_{*ts_};
  PilotEnrollments enrollments_{rows_, clock_, random_};
};

TEST_F(Enrollments, JoinCodesAreSixDigitsOfAUniformDraw) {
  struct Case {
    uint32_t drawn;
    // The cases cover zero padding, the wrap at 1000000 and the largest accepted number,
    // 4293999999, whose remainder is 999999.
    const char* code;
  } cases[] = {{42, "000042"}, {0, "000000"}, {999999, "999999"}, {1000000, "000000"}, {4293999999u, "999999"}};
  for (const auto& c : cases) {
    random_.PushNumber(c.drawn);
    EXPECT_EQ(*PilotEnrollments::DrawJoinCode(random_), c.code) << c.drawn;
  }
  // Numbers from 4294000000 on are drawn again.
  random_.PushNumber(4294000000u);
  // The largest 32-bit number is refused like the bound itself, so one call uses up all three
  // entries and takes its code from 7.
  random_.PushNumber(4294967295u);
  random_.PushNumber(7);
  EXPECT_EQ(*PilotEnrollments::DrawJoinCode(random_), "000007");
}

TEST_F(Enrollments, CreateStoresAPendingCodeForFiveMinutesAndRetriesCollisions) {
  // Refused before any random number is drawn, so the script is untouched.
  EXPECT_EQ(enrollments_.Create("  ").error().Message(), "created_by 必填");

  random_.PushNumber(42);
  auto first = enrollments_.Create("user-a");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->code, "000042");
  EXPECT_EQ(first->status, "pending");
  EXPECT_TRUE(first->id.starts_with("pen-"));
  EXPECT_EQ(first->expires_at, clock_.Now().Add(std::chrono::minutes(5)));
  EXPECT_EQ(first->created_by, "user-a");

  // The same code twice, then a fresh one.
  random_.PushNumber(42);
  // With 42 already stored, the first try and the first retry collide; the second retry saves 43.
  random_.PushNumber(42);
  random_.PushNumber(43);
  auto second = enrollments_.Create("user-a");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->code, "000043");

  // Six draws of taken codes: the first and five retries, then the error.
  for (int i = 0; i < 1 + kJoinCodeRetries; ++i) random_.PushNumber(43);
  random_.PushNumber(44);  // never drawn
  auto refused = enrollments_.Create("user-a");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(store::JoinCodeTaken(refused.error())) << refused.error().Message();
  // The 44 is still first in the script, which proves that Create gave up after exactly six draws.
  EXPECT_EQ(*random_.Bytes(4), std::string({0, 0, 0, 44}));
}

TEST_F(Enrollments, ClaimHandsOutACredentialOnceAndValidationFindsIt) {
  EXPECT_EQ(enrollments_.Claim(" ", "p1").error().Message(), "join_code 和 pilot_id 必填");
  EXPECT_EQ(enrollments_.Claim("123456", "").error().Message(), "join_code 和 pilot_id 必填");
  // Nothing has been stored yet, so a well-formed code is simply unknown.
  EXPECT_TRUE(core::Is(enrollments_.Claim("123456", "p1").error(), store::ErrNotFound));

  auto e = enrollments_.Create("user-a");
  ASSERT_TRUE(e);
  auto claimed = enrollments_.Claim(" " + e->code + " ", " p1 ");
  ASSERT_TRUE(claimed) << claimed.error().Message();
  EXPECT_EQ(claimed->enrollment.status, "claimed");
  EXPECT_EQ(claimed->enrollment.pilot_instance_id, "p1");
  const std::string& credential = claimed->credential;
  // 6 characters of prefix and 64 hexadecimal digits for 32 bytes make 70.
  ASSERT_EQ(credential.size(), 70u);
  EXPECT_TRUE(credential.starts_with("pilot_"));
  EXPECT_EQ(credential.find_first_not_of("0123456789abcdef", 6), std::string::npos);

  // A used code remains known to the store, hence a conflict and not ErrNotFound.
  auto again = enrollments_.Claim(e->code, "p2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), store::ErrRevisionConflict));

  EXPECT_EQ(*enrollments_.ValidateCredential("  " + credential + "\n"), "p1");
  std::string upper = credential;
  // Index 10 lies among the hexadecimal digits. A letter becomes its capital and a digit becomes
  // 'A', so the result always differs from the lower-case original and must not validate.
  upper[10] = upper[10] >= 'a' ? static_cast<char>(upper[10] - 'a' + 'A') : 'A';
  EXPECT_TRUE(core::Is(enrollments_.ValidateCredential(upper).error(), ErrPilotCredentialInvalid));
  EXPECT_TRUE(core::Is(enrollments_.ValidateCredential("").error(), ErrPilotCredentialInvalid));

  // A new code of the same creator replaces the credential at once.
  auto next = enrollments_.Create("user-a");
  ASSERT_TRUE(next);
  // The creator has to be the same as before, since a pilot holding a valid credential cannot
  // claim another creator's code.
  auto renewed = enrollments_.Claim(next->code, "p1");
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(core::Is(enrollments_.ValidateCredential(credential).error(), ErrPilotCredentialInvalid));
  EXPECT_EQ(*enrollments_.ValidateCredential(renewed->credential), "p1");

  // Expired codes cannot be claimed.
  auto late = enrollments_.Create("user-a");
  ASSERT_TRUE(late);
  // The clock stops exactly at expires_at, so this also pins the edge: the code is already expired
  // at that instant.
  clock_.Advance(kEnrollmentLifetime);
  EXPECT_TRUE(core::Is(enrollments_.Claim(late->code, "p3").error(), store::ErrRevisionConflict));
}

TEST_F(Enrollments, RevokeMovesOnlyPendingEnrollments) {
  auto e = enrollments_.Create("user-a");
  ASSERT_TRUE(e);
  EXPECT_TRUE(enrollments_.Revoke(" " + e->id));
  // The id still exists but is no longer pending, which Revoke reports as not found.
  EXPECT_TRUE(core::Is(enrollments_.Revoke(e->id).error(), store::ErrNotFound));
  // Claiming by code, in contrast, finds the revoked enrollment and reports a conflict.
  EXPECT_TRUE(core::Is(enrollments_.Claim(e->code, "p1").error(), store::ErrRevisionConflict));
}

}  // namespace
}  // namespace talveron::robot
