/*
 * Exercises saving, loading and expiry of the credentials against real files in a throwaway home
 * folder. The fixture points HOME and TZ at known values before each test and puts the old ones
 * back afterwards, so paths and local times come out the same on every machine. Some tests go
 * through SaveCredentials, while others write raw JSON to reach states that saving would not
 * normally produce. A fake clock fixes the present for the expiry checks.
 */
#include "cmd/talveron/credentials.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"

namespace talveron::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// A HOME of its own and a known time zone (UTC+8, no zone database
// needed) for each test.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talveron-credentials-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    // The old values are read before either variable is changed, since TearDown restores from
    // them.
    old_home_ = core::env::Lookup("HOME");
    old_tz_ = core::env::Lookup("TZ");
    ASSERT_TRUE(core::env::Set("HOME", home_.string()));
    // POSIX offsets count westward, so -8 means eight hours ahead of UTC. tzset then makes the C
    // library take up the change.
    ASSERT_TRUE(core::env::Set("TZ", "CST-8"));
    ::tzset();
  }
  void TearDown() override {
    Restore("HOME", old_home_);
    Restore("TZ", old_tz_);
    ::tzset();
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // An empty optional means the variable was not set before, so it is removed again and not left
  // as an empty string.
  static void Restore(const char* name, const std::optional<std::string>& value) {
    // Best effort: a failed restore cannot fail a test that already ran.
    if (value) {
      (void)core::env::Set(name, *value);
    } else {
      (void)core::env::Unset(name);
    }
  }
  fs::path File() const { return home_ / ".talveron" / "credentials.json"; }
  void WriteFile(const std::string& text) {
    fs::create_directories(File().parent_path());
    std::ofstream(File(), std::ios::binary) << text;
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
    // sticky.
    return st.st_mode & 07777;
  }

  fs::path home_;
  std::optional<std::string> old_home_, old_tz_;
};

TEST_F(CredentialsTest, SavedPrivatelyInKeyOrderAndReadBack) {
  auto path = CredentialsPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, File().string());

  Credentials c{"http://127.0.0.1:8080", "tok<&>", "2030-01-02T03:04:05.123456789+08:00"};
  ASSERT_TRUE(SaveCredentials(c));
  auto text = core::ReadFile(File());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"server\": \"http://127.0.0.1:8080\",\n"
            "  \"token\": \"tok\\u003c\\u0026\\u003e\",\n"
            "  \"expires_at\": \"2030-01-02T03:04:05.123456789+08:00\"\n"
            "}");
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(File().parent_path()), 0700u);

  auto loaded = LoadCredentials();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->server, c.server);
  EXPECT_EQ(loaded->token, c.token);
  EXPECT_EQ(loaded->expires_at, c.expires_at);
}

TEST_F(CredentialsTest, AFileThatWasWorldReadableEndsPrivate) {
  WriteFile("{}");
  // Widened on purpose: the save must end at 0600 whatever mode the older file had.
  fs::permissions(File(), fs::perms(0644));
  ASSERT_TRUE(SaveCredentials(Credentials{"http://h", "t", "0001-01-01T00:00:00Z"}));
  EXPECT_EQ(Mode(File()), 0600u);
  for (const auto& entry : fs::directory_iterator(File().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "credentials.json");  // no temporary file left
  }
}

TEST_F(CredentialsTest, MissingFileOrEmptyTokenMeansNoCredentials) {
  auto none = LoadCredentials();
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrNoCredentials));
  EXPECT_EQ(none.error().Message(), "未找到登录凭据，请先执行 talveron login");

  // The expiry lies far ahead, so the empty token alone causes the refusal.
  WriteFile(R"({"server":"http://h","token":"","expires_at":"2099-01-01T00:00:00Z"})");
  auto empty = LoadCredentials();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(core::Is(empty.error(), ErrNoCredentials));
}

TEST_F(CredentialsTest, BrokenFileNamesItsPath) {
  // One case for each stage that can fail: text that is not JSON, a token of the wrong type, and
  // an expiry that is not a time.
  for (const std::string text : {"{not json", R"({"token":5})", R"({"token":"t","expires_at":"soon"})"}) {
    WriteFile(text);
    auto loaded = LoadCredentials();
    ASSERT_FALSE(loaded) << text;
    EXPECT_THAT(loaded.error().Message(), StartsWith("凭据文件损坏（" + File().string() + "）: ")) << text;
  }
}

TEST_F(CredentialsTest, ExpiryIsCheckedAgainstTheClockInLocalTime) {
  core::FakeClock clock(*core::Time::ParseRFC3339("2026-06-01T00:00:00Z"));
  // A missing key, the zero time and null all have to mean a token without expiry.
  for (const std::string text : {R"({"token":"t"})", R"({"token":"t","expires_at":"0001-01-01T00:00:00Z"})",
                                 R"({"token":"t","expires_at":null})"}) {
    WriteFile(text);
    auto valid = LoadValidCredentials(clock);
    ASSERT_TRUE(valid) << text << ": " << valid.error().Message();  // never expires
  }

  // One hour before the clock's time. In UTC+8, 23:00 on May 31 is 07:00 on June 1, which is the
  // time the message must show.
  WriteFile(R"({"server":"http://h","token":"t","expires_at":"2026-05-31T23:00:00Z"})");
  auto expired = LoadValidCredentials(clock);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "token 已过期（2026-06-01 07:00:00），请重新 talveron login");

  clock.Set(*core::Time::ParseRFC3339("2026-05-31T23:00:00Z"));  // at the expiry, not after it
  EXPECT_TRUE(LoadValidCredentials(clock));
}

TEST_F(CredentialsTest, LocalDateTimeIsZeroPadded) {
  // Eight hours are added to 01:02:03.9, and the fraction is cut off, not rounded up to 04.
  EXPECT_EQ(LocalDateTime(*core::Time::ParseRFC3339("2026-01-02T01:02:03.9Z")), "2026-01-02 09:02:03");
}

}  // namespace
}  // namespace talveron::cli
