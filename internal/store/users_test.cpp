/*
 * Runs the account, token, key and audit operations against a real store, with each test opening
 * its own through OpenTestStore. Each call goes through a temporary Users view over that store, so
 * nothing but the database links one step of a test to the next. Where the stored form matters,
 * ts.Raw() reads or changes the tables beside the view. Error texts are compared in full,
 * including the part that comes from SQLite, so a reworded message fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/core/ids.h"

namespace talveron::store {
namespace {

// Every log line and error text the tests see must be free of these.
void ExpectNoSecret(const std::string& text, const std::vector<std::string>& secrets) {
  // An empty string is found at position 0 of any text, so an empty secret in the list would fail
  // the check whatever the text says.
  for (const auto& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "secret " << secret << " leaked into: " << text;
  }
}

TEST(UsersTest, CreateAndFindByExactName) {
  auto ts = OpenTestStore();
  // The half second in created_at makes the comparison below fail if the column keeps whole
  // seconds only.
  User alice{"u-1", "alice", "$2a$10$hashhashhash", At(1797422400, 500000000)};
  ASSERT_TRUE(Users(*ts).CreateUser(alice));

  auto got = Users(*ts).GetByUsername("alice");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->id, "u-1");
  EXPECT_EQ(got->username, "alice");
  EXPECT_EQ(got->password_hash, "$2a$10$hashhashhash");
  EXPECT_EQ(got->created_at, alice.created_at);

  // Differs from the stored name by one capital letter, so a lookup that ignores case would
  // wrongly find alice.
  auto other_case = Users(*ts).GetByUsername("Alice");
  ASSERT_FALSE(other_case);
  EXPECT_TRUE(core::Is(other_case.error(), ErrNotFound));
  // A missing row gives the bare text of ErrNotFound, without the operation and user name that
  // database failures carry in front.
  EXPECT_EQ(other_case.error().Message(), "记录不存在");
}

TEST(UsersTest, DuplicateNameFailsAndKeepsFirstUser) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Users(*ts).CreateUser({"u-1", "alice", "$2a$10$first", At(1797422400)}));
  // The id differs from the first user's, so the name is the one value that can collide.
  auto dup = Users(*ts).CreateUser({"u-2", "alice", "$2a$10$second", At(1797422401)});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "创建用户 \"alice\" 失败: UNIQUE constraint failed: users.username");
  EXPECT_TRUE(IsConstraintError(dup.error()));
  ExpectNoSecret(dup.error().Message(), {"$2a$10$second"});

  auto got = Users(*ts).GetByUsername("alice");
  ASSERT_TRUE(got);
  // The refused insert must leave the first row as it was; an insert that replaces on conflict
  // would show u-2 here.
  EXPECT_EQ(got->id, "u-1");
  EXPECT_EQ(got->password_hash, "$2a$10$first");
}

TEST(TokensTest, StoredOnlyAsDigestAndFoundByBearer) {
  auto ts = OpenTestStore();
  const std::string bearer = "bearer-" + core::NewUUID();
  const std::string digest = core::Sha256Hex(bearer);
  // The 250 nanoseconds in created_at check that the finest part of a time survives the round
  // trip.
  Token tok{bearer, "u-1", At(1797508800), At(1797422400, 250)};
  ASSERT_TRUE(Users(*ts).CreateToken(tok));

  {
    // The block ends the raw access before the Users calls below use the store again.
    auto s = ts.Raw();
    std::vector<std::string> stored;
    ASSERT_TRUE(s.Query("SELECT token FROM tokens", {}, [&](const Row& r) {
      stored.push_back(r.Text(0));
      return core::Ok();
    }));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], digest);
    // SHA-256 gives 32 bytes, hence 64 hex digits. Length and lowercase alphabet are checked apart
    // from the digest, because the comparison above would follow a change in Sha256Hex itself.
    EXPECT_EQ(stored[0].size(), 64u);
    EXPECT_EQ(stored[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  }

  auto got = Users(*ts).GetToken(bearer);
  ASSERT_TRUE(got) << got.error().Message();
  // The column holds only the digest, so this value can only come from the argument given to
  // GetToken.
  EXPECT_EQ(got->token, bearer);
  EXPECT_EQ(got->user_id, "u-1");
  EXPECT_EQ(got->expires_at, tok.expires_at);
  EXPECT_EQ(got->created_at, tok.created_at);

  // GetToken hashes whatever it is given, so the digest is hashed once more and matches no row: a
  // value read from the table does not work as a bearer.
  auto by_digest = Users(*ts).GetToken(digest);
  ASSERT_FALSE(by_digest);
  EXPECT_TRUE(core::Is(by_digest.error(), ErrNotFound));

  // A second token with the same bearer value is refused without naming it.
  auto dup = Users(*ts).CreateToken(tok);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "写入 token 失败: UNIQUE constraint failed: tokens.token");
  ExpectNoSecret(dup.error().Message(), {bearer, digest});
}

// GetToken does not look at the expiry; whoever calls it must compare expires_at with the current
// time.
TEST(TokensTest, ExpiredTokenIsStillReturnedAndDeleteIsIdempotent) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Users(*ts).CreateToken({"old", "u-1", At(1000), At(900)}));
  auto got = Users(*ts).GetToken("old");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expires_at, At(1000));

  EXPECT_TRUE(Users(*ts).DeleteToken("old"));
  // The second call matches no row and still succeeds, unlike DeleteKey, which reports ErrNotFound
  // for an unknown name.
  EXPECT_TRUE(Users(*ts).DeleteToken("old"));
  EXPECT_TRUE(core::Is(Users(*ts).GetToken("old").error(), ErrNotFound));
}

TEST(TokensTest, DeleteExpiredRemovesOnlyStrictlyEarlierExpiries) {
  auto ts = OpenTestStore();
  // The cut-off lies within a second, so whole-second and fractional texts
  // must compare as times.
  const core::Time cut = At(1797422400, 500000000);
  struct Case {
    const char* bearer;
    core::Time expires;
    bool kept;
  };
  // The cut is at second 1797422400.5. Tokens a, b and c expire 0.6, 0.5 and 0.25 seconds before
  // it and go; d expires exactly at it and stays because the comparison is strict; e and f expire
  // 0.25 and 0.5 seconds after it.
  const std::vector<Case> cases = {
      {"a", At(1797422399, 900000000), false}, {"b", At(1797422400), false},
      {"c", At(1797422400, 250000000), false}, {"d", cut, true},
      {"e", At(1797422400, 750000000), true},  {"f", At(1797422401), true},
  };
  for (const auto& c : cases) ASSERT_TRUE(Users(*ts).CreateToken({c.bearer, "u-1", c.expires, At(1797422000)}));

  auto n = Users(*ts).DeleteExpired(cut);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  // The count of 3 would also fit the wrong three rows, so each token is looked up by itself.
  for (const auto& c : cases) {
    EXPECT_EQ(Users(*ts).GetToken(c.bearer).has_value(), c.kept) << c.bearer;
  }
  // Token d still expires exactly at the cut, so a repeated sweep with the same time finds
  // nothing.
  EXPECT_EQ(Users(*ts).DeleteExpired(cut).value(), 0);
}

TEST(KeysTest, SetTwiceKeepsOneRowWithSecondValue) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Users(*ts).SetKey("openai", "sk-first"));
  // Keeps the first updated_at for the comparison after the second write.
  auto first = Users(*ts).ListKeys();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(Users(*ts).SetKey("openai", "sk-second"));

  auto keys = Users(*ts).ListKeys();
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].name, "openai");
  EXPECT_EQ((*keys)[0].key_value, "sk-second");
  // Not strictly greater, since both writes may fall on the same clock reading.
  EXPECT_GE((*keys)[0].updated_at, (*first)[0].updated_at);
  EXPECT_EQ(Users(*ts).GetKey("openai").value(), "sk-second");
}

TEST(KeysTest, GetDeleteAndListInNameOrder) {
  auto ts = OpenTestStore();
  // An empty table is a successful empty list, while asking for a single unknown key is
  // ErrNotFound.
  auto empty = Users(*ts).ListKeys();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = Users(*ts).GetKey("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));
  auto del_missing = Users(*ts).DeleteKey("nope");
  ASSERT_FALSE(del_missing);
  EXPECT_TRUE(del_missing.error().SameIdentity(ErrNotFound));

  // Neither this order nor its reverse is alphabetical, so a list in order of insertion fails the
  // check below.
  for (const char* name : {"zhipu", "deepseek", "openai"})
    ASSERT_TRUE(Users(*ts).SetKey(name, std::string("k-") + name));
  auto keys = Users(*ts).ListKeys();
  ASSERT_TRUE(keys);
  std::vector<std::string> names;
  for (const auto& k : *keys) names.push_back(k.name);
  EXPECT_EQ(names, (std::vector<std::string>{"deepseek", "openai", "zhipu"}));
  // Each value is built from its name, which shows that sorting keeps the pairs together.
  EXPECT_EQ((*keys)[0].key_value, "k-deepseek");

  ASSERT_TRUE(Users(*ts).DeleteKey("openai"));
  EXPECT_TRUE(core::Is(Users(*ts).GetKey("openai").error(), ErrNotFound));
  EXPECT_EQ(Users(*ts).ListKeys()->size(), 2u);
}

TEST(AuditTest, NewestFirstWithinLimit) {
  auto ts = OpenTestStore();
  // A lower bound for the stamped time. The entries pass At(5), so storing the caller's created_at
  // would fall below it; storing the caller's id 99 three times would break the check for
  // descending ids.
  const core::Time before = core::Time::Now();
  for (const char* name : {"one", "two", "three"}) {
    // id and created_at of the entry are not used on insert.
    ASSERT_TRUE(Users(*ts).InsertAudit({99, "u-1", "settings.key_set", name, At(5)}));
  }
  auto two = Users(*ts).ListAudit(2);
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].detail, "three");
  EXPECT_EQ((*two)[1].detail, "two");
  // Entries made in quick succession may carry the same time, so the order is confirmed by the
  // ids.
  EXPECT_GT((*two)[0].id, (*two)[1].id);
  EXPECT_EQ((*two)[0].user_id, "u-1");
  EXPECT_EQ((*two)[0].action, "settings.key_set");
  EXPECT_GE((*two)[0].created_at, before);

  // The edges of limit with three rows: 0 gives none, -1 gives all three, and 10 gives the three
  // there are.
  EXPECT_TRUE(Users(*ts).ListAudit(0)->empty());
  EXPECT_EQ(Users(*ts).ListAudit(-1)->size(), 3u);
  EXPECT_EQ(Users(*ts).ListAudit(10)->size(), 3u);
}

// Database failures carry the operation's text and never the secret values
// involved; nothing of them reaches the log either.
TEST(UsersTest, FailuresNameNoSecrets) {
  auto ts = OpenTestStore();
  const std::string hash = "$2a$10$secret-hash";
  const std::string bearer = "bearer-secret-value";
  const std::string digest = core::Sha256Hex(bearer);
  const std::string key = "sk-secret-key-value";
  // These writes succeed while the tables still exist, so the log check at the end covers
  // successful operations too.
  ASSERT_TRUE(Users(*ts).CreateUser({"u-1", "alice", hash, At(1)}));
  ASSERT_TRUE(Users(*ts).CreateToken({bearer, "u-1", At(2), At(1)}));
  ASSERT_TRUE(Users(*ts).SetKey("openai", key));
  {
    auto s = ts.Raw();
    // With its table gone, each later call fails inside SQLite with a known message.
    ASSERT_TRUE(
        s.ExecScript("DROP TABLE users; DROP TABLE tokens; DROP TABLE settings_keys; DROP TABLE settings_audit;"));
  }
  struct Case {
    std::string got;
    std::string want;
  };
  // Accepts both Status and Result. An unexpected success becomes "<ok>", which shows as a
  // mismatch instead of asking a good result for its error.
  auto text = [](const auto& r) { return r ? std::string("<ok>") : r.error().Message(); };
  // All twelve Users operations run here, in order, while the list is being built and before the
  // first check. User and key names may appear in the texts; the token texts name no value at all.
  const std::vector<Case> cases = {
      {text(Users(*ts).CreateUser({"u-2", "bob", hash, At(1)})), "创建用户 \"bob\" 失败: no such table: users"},
      {text(Users(*ts).GetByUsername("alice")), "查询用户 \"alice\" 失败: no such table: users"},
      {text(Users(*ts).CreateToken({bearer, "u-1", At(2), At(1)})), "写入 token 失败: no such table: tokens"},
      {text(Users(*ts).GetToken(bearer)), "查询 token 失败: no such table: tokens"},
      {text(Users(*ts).DeleteToken(bearer)), "删除 token 失败: no such table: tokens"},
      {text(Users(*ts).DeleteExpired(At(3))), "清理过期 token 失败: no such table: tokens"},
      {text(Users(*ts).SetKey("openai", key)), "写入托管密钥 \"openai\" 失败: no such table: settings_keys"},
      {text(Users(*ts).GetKey("openai")), "读取托管密钥 \"openai\" 失败: no such table: settings_keys"},
      {text(Users(*ts).DeleteKey("openai")), "删除托管密钥 \"openai\" 失败: no such table: settings_keys"},
      {text(Users(*ts).ListKeys()), "查询托管密钥清单失败: no such table: settings_keys"},
      {text(Users(*ts).InsertAudit({0, "u-1", "settings.key_set", "openai", {}})),
       "写入设置审计失败: no such table: settings_audit"},
      {text(Users(*ts).ListAudit(5)), "查询设置审计失败: no such table: settings_audit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    ExpectNoSecret(c.got, {hash, bearer, digest, key});
  }
  for (const auto& line : ts.log->Lines()) ExpectNoSecret(line, {hash, bearer, digest, key});
}

}  // namespace
}  // namespace talveron::store
