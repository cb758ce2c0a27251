/*
 * Tests the enrollment store against a database opened afresh in each test that needs one. Most
 * steps go through the Enrollments methods with fixed times passed as now, so expiry and claim
 * order do not depend on the clock. Raw sessions are used where the public methods give no access:
 * to read the stored credential column and to set revoked_at. Refused claims are followed by reads
 * that check the earlier state is still there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/enrollments.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

// The two times are 300 seconds apart, 08:00:00 and 08:05:00 UTC in the JSON test, so a claim at
// kCreated falls well within the valid period.
const core::Time kCreated = At(1800000000);
const core::Time kExpires = At(1800000300);

// The initializer is positional and follows the field order of PilotEnrollment. The creator is
// always "user-1", so tests about differing creators must overwrite it.
PilotEnrollment Pending(const std::string& id, const std::string& code) {
  return PilotEnrollment{id, code, "pending", kExpires, "user-1", "", kCreated, std::nullopt};
}

// 32 random bytes become 64 hex digits after the prefix. The prefix lets a test tell the plain
// text from a digest, which is also 64 hex digits.
std::string NewCredential() { return "pilot_" + core::HexEncode(core::RandomBytes(32)); }

// Reads the column directly, because GetPilotCredential returns the presented text and would hide
// what is really stored.
std::vector<std::string> StoredCredentials(const TestStore& ts) {
  auto s = ts.Raw();
  std::vector<std::string> out;
  EXPECT_TRUE(s.Query("SELECT credential FROM pilot_credentials ORDER BY pilot_instance_id", {}, [&](const Row& r) {
    out.push_back(r.Text(0));
    return core::Ok();
  }));
  return out;
}

TEST(PilotEnrollmentsTest, ClaimIsValidOnlyStrictlyBeforeExpiry) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(Pending("pen-1", "000123")));
  // Here now equals expires_at, the first moment at which the code is no longer valid.
  auto at_expiry = Enrollments(*ts).ClaimPilotEnrollment("000123", "pilot-1", NewCredential(), kExpires);
  ASSERT_FALSE(at_expiry);
  EXPECT_TRUE(core::Is(at_expiry.error(), ErrRevisionConflict));
  EXPECT_TRUE(StoredCredentials(ts).empty());
  // The refused attempt must not use up the code, since the next claim presents the same one.
  EXPECT_EQ(Enrollments(*ts).GetPilotEnrollment("pen-1")->status, "pending");

  // One nanosecond before expiry is the last valid instant at this resolution. Reading the same
  // value back below also shows that the stored time keeps its nanoseconds.
  const core::Time just_before = kExpires.Add(std::chrono::nanoseconds(-1));
  auto claimed = Enrollments(*ts).ClaimPilotEnrollment("000123", "pilot-1", NewCredential(), just_before);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  EXPECT_EQ(claimed->status, "claimed");
  EXPECT_EQ(claimed->pilot_instance_id, "pilot-1");
  ASSERT_TRUE(claimed->claimed_at.has_value());
  EXPECT_EQ(*claimed->claimed_at, just_before);
  EXPECT_EQ(claimed->created_by, "user-1");

  auto read = Enrollments(*ts).GetPilotEnrollment("pen-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "claimed");
  EXPECT_EQ(read->pilot_instance_id, "pilot-1");
  EXPECT_EQ(read->claimed_at, just_before);
  EXPECT_EQ(read->expires_at, kExpires);
}

TEST(PilotEnrollmentsTest, SecondClaimOfACodeConflictsAndFirstCredentialStays) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(Pending("pen-1", "111111")));
  const std::string first = NewCredential();
  ASSERT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("111111", "pilot-1", first, kCreated));
  const std::string second = NewCredential();
  // pilot-2 has no credential yet, so the creator rule does not apply and the conflict comes from
  // the enrollment's status alone.
  auto again = Enrollments(*ts).ClaimPilotEnrollment("111111", "pilot-2", second, kCreated);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), ErrRevisionConflict));

  auto cred = Enrollments(*ts).GetPilotCredential(first);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->pilot_instance_id, "pilot-1");
  EXPECT_EQ(cred->credential, first);
  EXPECT_FALSE(cred->revoked_at.has_value());
  // The refused claim never stored the second credential, so its digest matches no row.
  EXPECT_TRUE(core::Is(Enrollments(*ts).GetPilotCredential(second).error(), ErrNotFound));
  EXPECT_EQ(Enrollments(*ts).GetPilotEnrollment("pen-1")->pilot_instance_id, "pilot-1");

  // A code that was never saved gives ErrNotFound, unlike the used code above, which is found but
  // conflicts.
  auto unknown = Enrollments(*ts).ClaimPilotEnrollment("999999", "pilot-1", NewCredential(), kCreated);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), ErrNotFound));
}

TEST(PilotEnrollmentsTest, ReEnrollingReplacesTheCredentialAndStoresOnlyDigests) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(Pending("pen-1", "000001")));
  ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(Pending("pen-2", "000002")));
  const std::string first = NewCredential();
  const std::string second = NewCredential();
  ASSERT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("000001", "pilot-1", first, At(1800000010)));
  {
    // A revoked credential is still found (callers check revoked_at); a new claim clears it.
    auto s = ts.Raw();
    // There is no WHERE clause, which is enough because only pilot-1 has a credential at this
    // point.
    ASSERT_TRUE(s.Exec("UPDATE pilot_credentials SET revoked_at = ?", {At(1800000015)}));
  }
  auto revoked = Enrollments(*ts).GetPilotCredential(first);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->revoked_at, At(1800000015));

  // With the old credential revoked, the claim skips the creator check and reuses the pilot's row.
  ASSERT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("000002", "pilot-1", second, At(1800000020)));
  auto stored = StoredCredentials(ts);
  // Still one row, because the second claim updated the pilot's credential instead of adding
  // another.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], core::Sha256Hex(second));
  EXPECT_TRUE(core::Is(Enrollments(*ts).GetPilotCredential(first).error(), ErrNotFound));
  auto cred = Enrollments(*ts).GetPilotCredential(second);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->created_at, At(1800000020));
  EXPECT_FALSE(cred->revoked_at.has_value());

  ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(Pending("pen-3", "000003")));
  ASSERT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("000003", "pilot-2", NewCredential(), At(1800000030)));
  // A SHA-256 digest is 32 bytes, so 64 lowercase hex digits. A stored plain credential would fail
  // on its length and on its prefix.
  for (const auto& digest : StoredCredentials(ts)) {
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    EXPECT_NE(digest.rfind("pilot_", 0), 0u) << digest;
  }
}

TEST(PilotEnrollmentsTest, AValidCredentialIsReplacedOnlyThroughItsCreatorsEnrollment) {
  auto ts = OpenTestStore();
  auto pending = [](const std::string& id, const std::string& code, const std::string& creator) {
    PilotEnrollment e = Pending(id, code);
    e.created_by = creator;
    return e;
  };
  // user-a and the system instances have two codes each, one to set a credential and one to
  // replace it. user-b and user-c supply the claims from a different creator.
  for (const auto& e : {pending("pen-a1", "100001", "user-a"), pending("pen-b", "100002", "user-b"),
                        pending("pen-a2", "100003", "user-a"), pending("pen-s1", "100004", "system:inst-1"),
                        pending("pen-s2", "100005", "system:inst-2"), pending("pen-c", "100006", "user-c")}) {
    ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(e));
  }
  const std::string first = NewCredential();
  ASSERT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("100001", "pilot-1", first, At(1800000010)));

  // Another user's code for the pilot: refused, nothing changes.
  auto taken = Enrollments(*ts).ClaimPilotEnrollment("100002", "pilot-1", NewCredential(), At(1800000020));
  // pilot-1's valid credential dates from 1800000010, which matches pen-a1 of user-a, so user-b's
  // enrollment is refused.
  ASSERT_FALSE(taken);
  EXPECT_TRUE(core::Is(taken.error(), ErrRevisionConflict));
  EXPECT_EQ(Enrollments(*ts).GetPilotEnrollment("pen-b")->status, "pending");
  EXPECT_TRUE(Enrollments(*ts).GetPilotCredential(first));

  // The same creator's new code replaces it.
  const std::string second = NewCredential();
  ASSERT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("100003", "pilot-1", second, At(1800000030)));
  // Replacement overwrites the digest, so the first credential is gone rather than kept as
  // revoked.
  EXPECT_TRUE(core::Is(Enrollments(*ts).GetPilotCredential(first).error(), ErrNotFound));

  // Managed instances ("system:") count as one creator; a user is another.
  ASSERT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("100004", "pilot-2", NewCredential(), At(1800000040)));
  // pilot-2's credential came from system:inst-1 and this code from system:inst-2, which differ as
  // strings but count as the same creator.
  EXPECT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("100005", "pilot-2", NewCredential(), At(1800000050)));
  // The current credential now comes from pen-s2, so user-c is refused. pen-c stays pending, which
  // lets the last claim of this test use the same code.
  EXPECT_FALSE(Enrollments(*ts).ClaimPilotEnrollment("100006", "pilot-2", NewCredential(), At(1800000060)));
  EXPECT_TRUE(SameEnrollmentCreator("system:a", "system:b"));
  EXPECT_FALSE(SameEnrollmentCreator("system:a", "user-a"));

  // A revoked credential no longer binds the pilot to its creator.
  ASSERT_TRUE(ts.Raw().Exec("UPDATE pilot_credentials SET revoked_at = ? WHERE pilot_instance_id = ?",
                            {At(1800000065), "pilot-2"}));
  EXPECT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("100006", "pilot-2", NewCredential(), At(1800000070)));
}

TEST(PilotEnrollmentsTest, FailedClaimLeavesNothingWritten) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(Pending("pen-1", "000001")));
  ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(Pending("pen-2", "000002")));
  const std::string shared = NewCredential();
  ASSERT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("000001", "pilot-1", shared, kCreated));
  // The same credential text for another pilot breaks the unique digest: the claim rolls back as a whole.
  auto r = Enrollments(*ts).ClaimPilotEnrollment("000002", "pilot-2", shared, kCreated);
  // The enrollment is updated before the credential insert fails, so the pending status and absent
  // claimed_at checked below come from the rollback, not from an early exit.
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConstraintError(r.error()));
  // The error text must not contain the plain credential, since messages may be shown or logged.
  EXPECT_EQ(r.error().Message().find(shared), std::string::npos);
  EXPECT_EQ(Enrollments(*ts).GetPilotEnrollment("pen-2")->status, "pending");
  EXPECT_FALSE(Enrollments(*ts).GetPilotEnrollment("pen-2")->claimed_at.has_value());
  // Only pilot-1's credential remains.
  EXPECT_EQ(StoredCredentials(ts).size(), 1u);
}

TEST(PilotEnrollmentsTest, RevokeOnlyPending) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(Pending("pen-1", "000001")));
  ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(Pending("pen-2", "000002")));
  ASSERT_TRUE(Enrollments(*ts).RevokePilotEnrollment("pen-1"));
  EXPECT_EQ(Enrollments(*ts).GetPilotEnrollment("pen-1")->status, "revoked");
  // Revoking twice gives the same answer as an unknown id, because the update matches pending rows
  // only.
  EXPECT_TRUE(core::Is(Enrollments(*ts).RevokePilotEnrollment("pen-1").error(), ErrNotFound));
  EXPECT_TRUE(core::Is(Enrollments(*ts).RevokePilotEnrollment("pen-x").error(), ErrNotFound));
  auto claim_revoked = Enrollments(*ts).ClaimPilotEnrollment("000001", "pilot-1", NewCredential(), kCreated);
  ASSERT_FALSE(claim_revoked);
  // The revoked code still exists, so the claim reports a conflict rather than ErrNotFound.
  EXPECT_TRUE(core::Is(claim_revoked.error(), ErrRevisionConflict));

  ASSERT_TRUE(Enrollments(*ts).ClaimPilotEnrollment("000002", "pilot-2", NewCredential(), kCreated));
  // A claimed enrollment cannot be revoked, and the attempt leaves its status as it was.
  EXPECT_TRUE(core::Is(Enrollments(*ts).RevokePilotEnrollment("pen-2").error(), ErrNotFound));
  EXPECT_EQ(Enrollments(*ts).GetPilotEnrollment("pen-2")->status, "claimed");
}

TEST(PilotEnrollmentsTest, DuplicateIdOrCodeIsAConstraintError) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Enrollments(*ts).SavePilotEnrollment(Pending("pen-1", "000001")));
  // The first record repeats only the id and the second only the code, so each unique constraint
  // is tested by itself.
  for (const auto& e : {Pending("pen-1", "000002"), Pending("pen-2", "000001")}) {
    auto r = Enrollments(*ts).SavePilotEnrollment(e);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsConstraintError(r.error()));
  }
  // The record with the repeated code must leave no row behind under its new id.
  EXPECT_TRUE(core::Is(Enrollments(*ts).GetPilotEnrollment("pen-2").error(), ErrNotFound));
}

TEST(PilotEnrollmentsTest, JsonForm) {
  auto pending = Pending("pen-1", "000001");
  // While pending, the empty pilot_instance_id and the absent claimed_at are left out of the
  // object entirely.
  EXPECT_EQ(core::Marshal(ToJson(pending)),
            R"({"id":"pen-1","code":"000001","status":"pending","expires_at":"2027-01-15T08:05:00Z",)"
            R"("created_by":"user-1","created_at":"2027-01-15T08:00:00Z"})");
  pending.status = "claimed";
  pending.pilot_instance_id = "pilot-1";
  // 250000000 nanoseconds print as .25 with trailing zeros dropped, while whole seconds carry no
  // fraction at all.
  pending.claimed_at = At(1800000001, 250000000);
  EXPECT_EQ(core::Marshal(ToJson(pending)),
            R"({"id":"pen-1","code":"000001","status":"claimed","expires_at":"2027-01-15T08:05:00Z",)"
            R"("created_by":"user-1","pilot_instance_id":"pilot-1","created_at":"2027-01-15T08:00:00Z",)"
            R"("claimed_at":"2027-01-15T08:00:01.25Z"})");
}

TEST(RobotDesiredSkillsTest, UpsertDeleteList) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Enrollments(*ts).SaveRobotDesiredSkill({"robot-1", "pick", "1.0.0", true, At(1800000000)}));
  // Same robot and name as the row before, so this replaces version, enabled and updated_at
  // instead of adding a row.
  ASSERT_TRUE(Enrollments(*ts).SaveRobotDesiredSkill({"robot-1", "pick", "2.0.0", false, At(1800000010)}));
  ASSERT_TRUE(Enrollments(*ts).SaveRobotDesiredSkill({"robot-1", "inspect", "1.0.0", true, At(1800000020)}));
  ASSERT_TRUE(Enrollments(*ts).SaveRobotDesiredSkill({"robot-2", "pick", "1.0.0", true, At(1800000020)}));

  auto list = Enrollments(*ts).ListRobotDesiredSkills("robot-1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // "inspect" was saved after "pick" but comes first, which shows the order by name. robot-2's
  // "pick" does not appear.
  EXPECT_EQ((*list)[0].name, "inspect");
  EXPECT_EQ((*list)[1].name, "pick");
  EXPECT_EQ((*list)[1].version, "2.0.0");
  EXPECT_FALSE((*list)[1].enabled);
  EXPECT_EQ((*list)[1].updated_at, At(1800000010));
  EXPECT_EQ(core::Marshal(ToJson((*list)[1])),
            R"({"robot_id":"robot-1","name":"pick","version":"2.0.0","enabled":false,)"
            R"("updated_at":"2027-01-15T08:00:10Z"})");

  ASSERT_TRUE(Enrollments(*ts).DeleteRobotDesiredSkill("robot-1", "pick"));
  // The second delete finds nothing and must still succeed.
  ASSERT_TRUE(Enrollments(*ts).DeleteRobotDesiredSkill("robot-1", "pick"));
  EXPECT_EQ(Enrollments(*ts).ListRobotDesiredSkills("robot-1")->size(), 1u);
  EXPECT_TRUE(Enrollments(*ts).ListRobotDesiredSkills("robot-9")->empty());
}

}  // namespace
}  // namespace talveron::store
