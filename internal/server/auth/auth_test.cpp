// The authentication service, its limiter and the HTTP gate.
#include "internal/server/auth/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "internal/server/auth/context.h"
#include "internal/server/auth/limiter.h"
#include "internal/server/auth/password.h"
#include "internal/server/http/http_testing.h"
#include "internal/server/http/router.h"
#include "internal/store/enrollments.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"

namespace talveron::server::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets a variable for the test's scope and puts the old state back.
class ScopedEnv {
 public:
  // The old state is read before Set overwrites it. An unset variable is kept as an empty
  // optional, apart from one that was set to an empty text.
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), old_(core::env::Lookup(name_)) {
    (void)core::env::Set(name_, value);  // test set-up; a failure shows in the assertions
  }
  // Objects in one scope are destroyed in reverse order, so two of them on the same variable
  // unwind properly: the inner one restores the outer one's value, then the outer one restores the
  // state before the test.
  ~ScopedEnv() {
    if (old_) {
      (void)core::env::Set(name_, *old_);
    } else {
      (void)core::env::Unset(name_);
    }
  }

 private:
  // Must stay declared before old_: members are initialized in declaration order, and old_ looks
  // up name_.
  std::string name_;
  std::optional<std::string> old_;
};

// Gives tests one string to compare. An error without a Refusal yields a text in angle brackets
// with its message, which equals no refusal code and shows the internal cause when an assertion
// fails.
std::string RefusalCode(const core::Error& err) {
  const Refusal* r = AsRefusal(err);
  return r ? r->code : "<internal: " + err.Message() + ">";
}

// Runs the real service over a test store and a fake clock, so time moves only when a test
// advances it and the log can be searched afterwards.
class AuthService : public ::testing::Test {
 protected:
  AuthService()
      : ts_(store::OpenTestStore(clock_)),
        users_(*ts_),
        enrollments_(*ts_),
        service_(app::Accounts(users_, enrollments_), ts_.logger, clock_) {}

  std::string PasswordFile() const { return (ts_.dir.path() / "initial-admin-password.txt").string(); }
  // Looks at the lines logged so far, so call it after the steps under test. A failed ASSERT here
  // returns from this helper only; the calling test is marked failed but goes on.
  void AssertLogFree(const std::string& secret) {
    for (const auto& line : ts_.log->Lines()) ASSERT_THAT(line, Not(HasSubstr(secret)));
  }

  // The order of these members matters: the store is opened with clock_, the repositories are
  // built on ts_, and the service uses all of them. Destruction runs the other way, so the service
  // goes first.
  core::FakeClock clock_;
  store::TestStore ts_;
  store::Users users_;
  store::Enrollments enrollments_;
  Service service_;
};

TEST_F(AuthService, SeedsTheAdministratorFromTheEnvironmentOnce) {
  {
    // The inner scope ends this override before the second one begins, so the two seeds see
    // different passwords.
    ScopedEnv env("TALVERON_ADMIN_PASSWORD", "first-pass");
    ASSERT_TRUE(service_.SeedAdmin({PasswordFile()}));
  }
  EXPECT_EQ(ts_.log->Records("种子用户已创建").size(), 1u);
  // A password taken from the environment is already known to the operator, so no file is written
  // for it.
  EXPECT_FALSE(std::filesystem::exists(PasswordFile()));
  auto user = store::Users(*ts_).GetByUsername("admin");
  ASSERT_TRUE(user);
  EXPECT_THAT(user->id, ::testing::MatchesRegex("usr_[0-9a-f]{16}"));
  // The prefix marks a bcrypt hash of variant 2b with cost 10.
  EXPECT_THAT(user->password_hash, ::testing::StartsWith("$2b$10$"));

  // A later start with another password keeps the first.
  ScopedEnv env("TALVERON_ADMIN_PASSWORD", "second-pass");
  // Seeding again is a success, not an error. The logins below prove that the stored hash was left
  // alone: the first password works and the second is refused.
  ASSERT_TRUE(service_.SeedAdmin({PasswordFile()}));
  EXPECT_EQ(ts_.log->Records("种子用户已存在，跳过创建").size(), 1u);
  EXPECT_TRUE(service_.Login("admin", "first-pass"));
  EXPECT_EQ(RefusalCode(service_.Login("admin", "second-pass").error()), kInvalidCredentials);
  AssertLogFree("first-pass");
  AssertLogFree("second-pass");
}

TEST_F(AuthService, WithoutAPasswordInTheEnvironmentAGeneratedOneIsWrittenToAPrivateFile) {
  ScopedEnv env("TALVERON_ADMIN_PASSWORD", "");
  ASSERT_TRUE(service_.SeedAdmin({PasswordFile()}));
  std::ifstream in(PasswordFile());
  std::string password;
  std::getline(in, password);
  EXPECT_THAT(password, ::testing::MatchesRegex("[A-Za-z0-9]{8}"));
  struct stat st{};
  ASSERT_EQ(::stat(PasswordFile().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. 0600 leaves reading and writing to the owner
  // and nothing to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto warn = ts_.log->Records("未设置 TALVERON_ADMIN_PASSWORD，种子用户使用默认初始密码，请尽快修改");
  ASSERT_EQ(warn.size(), 1u);
  // The warning tells the operator where the password is; the password itself must stay out of the
  // log, as the next check shows.
  EXPECT_EQ(warn[0]["password_file"], PasswordFile());
  AssertLogFree(password);
  EXPECT_TRUE(service_.Login("admin", password));

  // Two seeds never make the same password.
  EXPECT_NE(RandomPassword(8), RandomPassword(8));
}

// A password prepared ahead (beside the migrations of a new database) is the
// one seeded; with the administrator present it is not even asked for.
TEST_F(AuthService, SeedsAPasswordPreparedAhead) {
  ScopedEnv env("TALVERON_ADMIN_PASSWORD", "");
  auto prepared = PrepareSeedPassword();
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_TRUE(prepared->generated);
  EXPECT_THAT(prepared->hash, ::testing::StartsWith("$2b$10$"));
  int asked = 0;
  // The callback hands out the same prepared password and hash each time and counts its calls. The
  // second SeedAdmin finds the administrator and never calls it, so asked stays at 1.
  SeedOptions options{PasswordFile(), [&] {
                        ++asked;
                        return core::Result<SeedPassword>(*prepared);
                      }};
  ASSERT_TRUE(service_.SeedAdmin(options));
  ASSERT_TRUE(service_.SeedAdmin(options));
  EXPECT_EQ(asked, 1);
  std::ifstream in(PasswordFile());
  std::string written;
  std::getline(in, written);
  // The file must hold the plain password that belongs to the prepared hash. If the service
  // generated another one, the file and the login below would disagree.
  EXPECT_EQ(written, prepared->password);
  EXPECT_TRUE(service_.Login("admin", prepared->password));

  // A failed preparation fails the seed with its own text.
  ScopedEnv long_env("TALVERON_ADMIN_PASSWORD", std::string(73, 'x'));
  // bcrypt takes at most 72 bytes of a password, so 73 is the shortest length that must fail.
  auto failed = PrepareSeedPassword();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("生成密码哈希失败: "));
}

TEST_F(AuthService, SeedingFailsWithoutAnyPlaceForAGeneratedPassword) {
  ScopedEnv env("TALVERON_ADMIN_PASSWORD", "");
  EXPECT_FALSE(service_.SeedAdmin({""}));
  // The parent directories do not exist and seeding does not create them, so the write fails.
  ASSERT_FALSE(service_.SeedAdmin({(ts_.dir.path() / "missing" / "dir" / "pw").string()}));
  // Neither failed seed may leave an administrator behind: its password would be known to nobody,
  // and later seeds would skip the existing user.
  EXPECT_EQ(store::Users(*ts_).GetByUsername("admin").error().Message(), "记录不存在");
  // bcrypt's limit: a longer password is refused, not cut.
  ScopedEnv long_env("TALVERON_ADMIN_PASSWORD", std::string(73, 'x'));
  auto seeded = service_.SeedAdmin({PasswordFile()});
  ASSERT_FALSE(seeded);
  EXPECT_THAT(seeded.error().Message(), HasSubstr("生成密码哈希失败"));
}

TEST_F(AuthService, LoginRefusalsCannotBeToldApart) {
  ScopedEnv env("TALVERON_ADMIN_PASSWORD", "right-pass");
  ASSERT_TRUE(service_.SeedAdmin({PasswordFile()}));
  // One pair has the right user with a wrong password, the other an unknown user with a password
  // that is valid for admin. Both must give the same code and message, so a client cannot find out
  // which user names exist.
  for (auto [user, pass] : {std::pair{"admin", "wrong-pass"}, std::pair{"nobody", "right-pass"}}) {
    auto token = service_.Login(user, pass);
    ASSERT_FALSE(token);
    EXPECT_EQ(RefusalCode(token.error()), kInvalidCredentials);
    EXPECT_EQ(token.error().Message(), "用户名或密码错误");
  }
  // The log does tell the two cases apart, one record for each, for the operator's use.
  EXPECT_EQ(ts_.log->Records("登录失败：密码错误").size(), 1u);
  EXPECT_EQ(ts_.log->Records("登录失败：用户不存在").size(), 1u);
  auto token = service_.Login("admin", "right-pass");
  ASSERT_TRUE(token);
  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_THAT(*token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  AssertLogFree("wrong-pass");
  AssertLogFree("right-pass");
  AssertLogFree(*token);
}

TEST_F(AuthService, TokensExpireAfterADayAndAreThenForgotten) {
  auto token = service_.IssueToken("usr_1");
  ASSERT_TRUE(token);
  // usr_1 has no row in the users table here: issuing and validating a token do not require one.
  EXPECT_EQ(service_.ValidateToken(*token).value(), "usr_1");
  EXPECT_EQ(service_.TokenExpiry(*token).value(), clock_.Now().Add(kTokenTTL));
  // The expiry is inclusive: at issue time plus kTokenTTL the token still passes, and one
  // nanosecond later it does not.
  clock_.Advance(kTokenTTL);  // still valid at its exact expiry
  EXPECT_TRUE(service_.ValidateToken(*token));
  clock_.Advance(std::chrono::nanoseconds(1));
  // The order of these two checks matters. The first call reports the expiry and removes the
  // token, so the second finds nothing and reports it as invalid.
  EXPECT_EQ(RefusalCode(service_.ValidateToken(*token).error()), kTokenExpired);
  EXPECT_EQ(RefusalCode(service_.ValidateToken(*token).error()), kTokenInvalid);
  EXPECT_EQ(ts_.log->Records("token 已过期并剔除").size(), 1u);
  EXPECT_EQ(RefusalCode(service_.ValidateToken("").error()), kTokenRequired);
  AssertLogFree(*token);
}

TEST_F(AuthService, RefreshAndLogoutEndTheOldToken) {
  auto first = service_.IssueToken("usr_1");
  ASSERT_TRUE(first);
  // Moves time between issue and refresh, so the expiry check below can tell a full new lifetime
  // from one copied from the old token.
  clock_.Advance(std::chrono::hours(1));
  auto second = service_.Refresh(*first);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(service_.TokenExpiry(*second).value(), clock_.Now().Add(kTokenTTL));
  EXPECT_EQ(RefusalCode(service_.ValidateToken(*first).error()), kTokenInvalid);
  // A token can be refreshed once. After that it is as unknown as one that was never issued.
  EXPECT_EQ(RefusalCode(service_.Refresh(*first).error()), kTokenInvalid);

  ASSERT_TRUE(service_.Logout(*second));
  EXPECT_EQ(RefusalCode(service_.ValidateToken(*second).error()), kTokenInvalid);
  EXPECT_EQ(ts_.log->Records("用户已登出").size(), 1u);
  // Logging out with an unknown token succeeds but adds no record, so the count below stays at 1.
  EXPECT_TRUE(service_.Logout("never-issued"));
  EXPECT_EQ(ts_.log->Records("用户已登出").size(), 1u);
}

TEST_F(AuthService, KnownTokensAreCheckedWithoutTheStoreAndLeaveAtOnce) {
  auto token = service_.IssueToken("usr_1");
  ASSERT_TRUE(token);
  // IssueToken alone does not make a token known. ValidateToken does, which is why the same call
  // succeeds two lines further down.
  EXPECT_FALSE(service_.KnownValid(*token, std::chrono::seconds(1)));  // not validated yet
  EXPECT_EQ(service_.ValidateToken(*token).value(), "usr_1");
  EXPECT_TRUE(service_.KnownValid(*token, std::chrono::seconds(1)));
  // The second argument is the time the token must still have left. It has exactly kTokenTTL, so
  // asking for one second more fails.
  EXPECT_FALSE(service_.KnownValid(*token, kTokenTTL + std::chrono::seconds(1)));
  EXPECT_FALSE(service_.KnownValid("", std::chrono::seconds(0)));

  // Once known, a token is answered from memory: its row is not read.
  {
    auto raw = ts_.Raw();
    // Changes the row behind the service's back. If ValidateToken read the store again, it would
    // now return usr_other instead of usr_1.
    ASSERT_TRUE(raw.Exec("UPDATE tokens SET user_id = 'usr_other'"));
  }
  EXPECT_EQ(service_.ValidateToken(*token).value(), "usr_1");

  // Logout and refresh end a known token at once.
  ASSERT_TRUE(service_.Logout(*token));
  // Even with no time margin asked for, the token is gone from memory, so a logout takes effect on
  // the next request.
  EXPECT_FALSE(service_.KnownValid(*token, std::chrono::seconds(0)));
  EXPECT_EQ(RefusalCode(service_.ValidateToken(*token).error()), kTokenInvalid);

  auto first = service_.IssueToken("usr_1");
  ASSERT_TRUE(first);
  // Makes the first token known before the refresh, so the test covers its removal from memory and
  // not just from the store.
  ASSERT_TRUE(service_.ValidateToken(*first));
  auto second = service_.Refresh(*first);
  ASSERT_TRUE(second);
  EXPECT_EQ(RefusalCode(service_.ValidateToken(*first).error()), kTokenInvalid);
  EXPECT_EQ(service_.ValidateToken(*second).value(), "usr_1");

  // A known token past its expiry is refused as expired once, then unknown.
  clock_.Advance(kTokenTTL);
  EXPECT_TRUE(service_.ValidateToken(*second));  // valid at its exact expiry
  // No time is left at the exact expiry, so the token is valid now but not for another second. A
  // request that needs that margin must go through ValidateToken.
  EXPECT_FALSE(service_.KnownValid(*second, std::chrono::seconds(1)));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(RefusalCode(service_.ValidateToken(*second).error()), kTokenExpired);
  EXPECT_EQ(RefusalCode(service_.ValidateToken(*second).error()), kTokenInvalid);
}

TEST(BearerToken, TakesOnlyTheExactScheme) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"Bearer    abc  ", "abc"},
      {"bearer abc", ""},
      {"BEARER abc", ""},
      {"Bearer ", ""},
      {"Bearer", ""},
      {"", ""},
      {"Basic dXNlcg==", ""},
      {"Bearer\tabc", ""},
  };
  // The scheme is case-sensitive and must be followed by a space; a tab does not count. Extra
  // spaces around the token are trimmed, and any header that does not fit yields an empty token.
  for (const auto& c : cases) EXPECT_EQ(BearerToken(c.header), c.want) << c.header;
}

TEST(PublicRoutes, AreExactMethodAndPath) {
  EXPECT_TRUE(IsPublicRoute("GET", "/api/v1/system/healthz"));
  EXPECT_TRUE(IsPublicRoute("GET", "/api/v1/system/version"));
  EXPECT_TRUE(IsPublicRoute("POST", "/api/v1/auth/login"));
  EXPECT_TRUE(IsPublicRoute("POST", "/api/v1/pilot-enrollments/claim"));
  // A trailing slash makes a different path, and a public path is public for its own method only.
  // Anything not matched exactly needs a token.
  EXPECT_FALSE(IsPublicRoute("GET", "/api/v1/system/healthz/"));
  EXPECT_FALSE(IsPublicRoute("POST", "/api/v1/system/healthz"));
  EXPECT_FALSE(IsPublicRoute("GET", "/api/v1/auth/login"));
  EXPECT_FALSE(IsPublicRoute("GET", "/api/v1/system/ping"));
}

TEST(AttemptLimiter, RefusesWhileTheWindowHoldsTheLimit) {
  core::FakeClock clock;
  AttemptLimiter limiter(clock, AttemptLimiter::kLoginLimit, AttemptLimiter::kLoginWindow);
  // Blocked is asked before each failure is recorded, so the tenth pass still sees nine failures
  // and lets the attempt through.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(limiter.Blocked("10.0.0.1")) << i;
    limiter.RecordFailure("10.0.0.1");
    clock.Advance(std::chrono::seconds(1));
  }
  // Ten failures from t=0 to t=9; now t=10.
  auto wait = limiter.Blocked("10.0.0.1");
  ASSERT_TRUE(wait);
  // The oldest failure, at t=0, leaves the 60-second window at t=60. Seen from t=10 that is 50
  // seconds away.
  EXPECT_EQ(*wait, std::chrono::seconds(50));
  // Failures are counted per key, so another address is not affected.
  EXPECT_FALSE(limiter.Blocked("10.0.0.2"));
  clock.Advance(std::chrono::seconds(49));
  EXPECT_TRUE(limiter.Blocked("10.0.0.1"));
  // The first failure leaves the window: nine remain.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(limiter.Blocked("10.0.0.1"));
  // At t=60 this brings the count back to ten. The oldest failure is now the one from t=1, which
  // leaves at t=61, hence a wait of one second.
  limiter.RecordFailure("10.0.0.1");
  EXPECT_EQ(limiter.Blocked("10.0.0.1").value(), std::chrono::seconds(1));
}

TEST(AttemptLimiter, TheClaimRuleAllowsFive) {
  core::FakeClock clock;
  AttemptLimiter limiter(clock, 5, std::chrono::seconds(60));
  // The clock stands still, so all five failures fall on the same instant and the wait is the
  // whole window.
  for (int i = 0; i < 5; ++i) limiter.RecordFailure("a");
  EXPECT_EQ(limiter.Blocked("a").value(), std::chrono::seconds(60));
}

// The gate over a router of the test's own.
class Gate : public AuthService {
 protected:
  // The base class is built first, so service_ is ready when its middleware is added. The echo
  // handler writes both identities from the context, and an absent one shows as nothing after its
  // equals sign.
  Gate() {
    router_.Use(service_.Middleware());
    auto echo = [](http::ResponseWriter& w, http::Request& r) {
      w.Write("user=" + UserIDFromContext(r.ctx) + " pilot=" + PilotIDFromContext(r.ctx));
    };
    router_.Root().Any("/pilot/v1/transfers/*", echo);
    router_.Root().Get("/api/v1/system/healthz", echo);
    router_.Root().Get("/api/v1/system/ping", echo);
    router_.Root().Any("/pilot/v1/transfers", echo);
  }

  // Sends a request straight through the router without a network. An empty auth leaves the
  // Authorization header out altogether rather than sending an empty one.
  http::RecordingWriter Serve(const std::string& method, const std::string& path, const std::string& auth) {
    http::Request r;
    r.method = method;
    r.path = path;
    if (!auth.empty()) r.headers.Add("Authorization", auth);
    http::RecordingWriter w;
    router_.ServeHTTP(w, r);
    return w;
  }

  http::Router router_;
};

TEST_F(Gate, AnswersEachKindOfRequest) {
  auto token = service_.IssueToken("usr_9");
  ASSERT_TRUE(token);
  store::PilotEnrollment e;
  e.id = "pen-1";
  e.code = "123456";
  e.status = std::string(store::kEnrollmentPending);
  e.expires_at = clock_.Now().Add(std::chrono::hours(1));
  e.created_by = "usr_9";
  e.created_at = clock_.Now();
  ASSERT_TRUE(store::Enrollments(*ts_).SavePilotEnrollment(e));
  // Claiming the pending enrollment by its code binds cred-secret to pilot-7, which is the
  // identity the transfer case expects back.
  ASSERT_TRUE(store::Enrollments(*ts_).ClaimPilotEnrollment("123456", "pilot-7", "cred-secret", clock_.Now()));
  // Inserts a credential that is already revoked. The column holds the SHA-256 hex of the
  // credential, not its text, so the row matches the bearer value revoked-cred used below.
  store::sqltest::ExecSQL(ts_,
                          "INSERT INTO pilot_credentials (pilot_instance_id, credential, created_at, revoked_at) "
                          "VALUES ('pilot-8', ?, '2026-01-01 00:00:00 +0000 UTC', '2026-01-01 00:00:00 +0000 UTC')",
                          {core::Sha256Hex("revoked-cred")});

  const std::string bearer = "Bearer " + *token;
  // The table covers both kinds of caller. Paths below /pilot/v1/transfers/ take a pilot
  // credential and refuse a user's token, while the same path without the final slash takes the
  // user's token. An unknown path without a token gets 401 rather than 404, so the gate answers
  // before a missing route does.
  struct Case {
    const char* name;
    std::string method, path, auth;
    int status;
    std::string body;  // substring
  } cases[] = {
      {"public route", "GET", "/api/v1/system/healthz", "", 200, "user= pilot="},
      {"no token", "GET", "/api/v1/system/ping", "", 401, "AUTH_TOKEN_REQUIRED"},
      {"lower-case scheme", "GET", "/api/v1/system/ping", "bearer " + *token, 401, "AUTH_TOKEN_REQUIRED"},
      {"unknown token", "GET", "/api/v1/system/ping", "Bearer nope", 401, "AUTH_TOKEN_INVALID"},
      {"user token", "GET", "/api/v1/system/ping", bearer, 200, "user=usr_9 pilot="},
      {"unknown path", "GET", "/api/v1/unknown", "", 401, "AUTH_TOKEN_REQUIRED"},
      {"pilot credential", "PUT", "/pilot/v1/transfers/t", "Bearer cred-secret", 200, "user= pilot=pilot-7"},
      {"user token on a transfer", "GET", "/pilot/v1/transfers/t", bearer, 401, "PILOT_CREDENTIAL_INVALID"},
      {"revoked credential", "GET", "/pilot/v1/transfers/t", "Bearer revoked-cred", 401, "Pilot credential 无效"},
      {"no credential", "GET", "/pilot/v1/transfers/t", "", 401, "PILOT_CREDENTIAL_INVALID"},
      {"transfer prefix without slash", "GET", "/pilot/v1/transfers", bearer, 200, "user=usr_9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(c.method, c.path, c.auth);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr(c.body));
    // The content type is checked on refusals alone, since the echo handler sets none.
    if (c.status == 401) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    }
  }
  AssertLogFree("cred-secret");
}

TEST_F(Gate, AStoreFailureIsAnInternalError) {
  // With the store closed, a token that is not known in memory cannot be looked up. The gate must
  // answer 500 then, because a 401 would tell the client that its token is bad.
  ASSERT_TRUE(ts_->Close());
  auto w = Serve("GET", "/api/v1/system/ping", "Bearer abc");
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(w.body(), HasSubstr("INTERNAL_ERROR"));
  EXPECT_EQ(ts_.log->Records("token 校验内部错误").size(), 1u);
  // A pilot credential that cannot be read is refused, not an error.
  auto p = Serve("GET", "/pilot/v1/transfers/t", "Bearer x");
  EXPECT_EQ(p.status(), 401);
}

}  // namespace
}  // namespace talveron::server::auth
