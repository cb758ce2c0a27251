/*
 * Checks the core helpers through their public functions: errors, durations and times, text and
 * JSON, identifiers and digests, files, the environment and contexts. Many tests are tables of an
 * input and its exact expected output, so a change of format shows up as a failed row. The file
 * tests work in a uniquely named temporary folder and remove it at their end. The context tests
 * use real threads and short real waits, with much longer sleeps as the bound that must not be
 * reached.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pkg/core/context.h"
#include "pkg/core/env.h"
#include "pkg/core/error.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/sha256.h"
#include "pkg/core/text.h"
#include "pkg/core/timeutil.h"

namespace talveron::core {
namespace {

const Error ErrSentinel = Error::New("记录不存在");
const Error ErrOther = Error::New("记录不存在");  // same text, different identity

// Identity follows the wrap chain and not the text: ErrOther reads the same as ErrSentinel but
// does not match.
TEST(ErrorTest, WrapRendersChainAndKeepsIdentity) {
  Error e = Error::Wrap("读取配置文件 /a 失败", Error::Wrap("inner", ErrSentinel));
  EXPECT_EQ(e.Message(), "读取配置文件 /a 失败: inner: 记录不存在");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(e, ErrOther));
  // The check runs one way only. The wrapper contains the sentinel, but the sentinel does not
  // contain its wrapper.
  EXPECT_FALSE(Is(ErrSentinel, e));

  // WrapText uses the text as given and does not append the cause, so the caller puts the cause's
  // message in by hand.
  Error custom = Error::WrapText("map.query 必须提供至少一个过滤条件: " + ErrSentinel.Message(), ErrSentinel);
  EXPECT_TRUE(Is(custom, ErrSentinel));
}

TEST(ErrorTest, JoinRendersOnePerLineAndMatchesEach) {
  Error j = Error::Join({ErrSentinel, Error::New("b")});
  EXPECT_EQ(j.Message(), "记录不存在\nb");
  EXPECT_TRUE(Is(j, ErrSentinel));
}

TEST(ErrorTest, PayloadFoundThroughChainAndIdentityKept) {
  struct Detail {
    int code;
  };
  // WithData returns a new error and leaves ErrSentinel without a payload; the copy still counts
  // as ErrSentinel.
  Error base = ErrSentinel.WithData(Detail{7});
  EXPECT_TRUE(Is(base, ErrSentinel));
  Error wrapped = Error::Wrap("outer", base);
  // The payload sits one level down, on the cause, so As has to search past the outer error.
  ASSERT_NE(wrapped.As<Detail>(), nullptr);
  EXPECT_EQ(wrapped.As<Detail>()->code, 7);
  EXPECT_EQ(Error::New("x").As<Detail>(), nullptr);
}

// Each row is checked both ways, so the formatted text must parse back to the same duration.
// Smaller units stay once a larger one appears (1h0m0s), and hours are not turned into days (26h).
TEST(DurationTest, FormatAndParseTable) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration(0), "0s"},
      {hours(1), "1h0m0s"},
      {minutes(1) + seconds(30), "1m30s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(300), "300ms"},
      {microseconds(850), "850µs"},
      {nanoseconds(12), "12ns"},
      {-seconds(2), "-2s"},
      {hours(26) + minutes(3) + milliseconds(4), "26h3m0.004s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto p = ParseDuration(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(*p, c.d) << c.text;
  }
  EXPECT_EQ(ParseDuration("1h").value(), hours(1));
  // Zero is accepted without a unit, while the bare "1" and "1.5" below are rejected.
  EXPECT_EQ(ParseDuration("0").value(), Duration(0));
  EXPECT_EQ(ParseDuration("1h30m").value(), minutes(90));
  // The plain ASCII "us" is read as well as the "µs" that FormatDuration writes.
  EXPECT_EQ(ParseDuration("10us").value(), microseconds(10));
  for (const char* bad : {"", "1", "abc", "1x", "-", ".s", "1.5"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(TimeTest, TextForms) {
  // Half a second is 500000000 ns and prints as .5, because trailing zeros of the fraction are
  // dropped; a whole second prints no fraction at all.
  Time t = Time::FromUnix(1797422400, 500000000);  // 2026-12-16T12:00:00.5Z
  EXPECT_EQ(t.FormatRFC3339Nano(), "2026-12-16T12:00:00.5Z");
  EXPECT_EQ(t.FormatDB(), "2026-12-16 12:00:00.5 +0000 UTC");
  EXPECT_EQ(Time::FromUnix(1797422400).FormatDB(), "2026-12-16 12:00:00 +0000 UTC");
  // A default Time is the first day of year 1, not the Unix epoch, and this is the value IsZero
  // recognises.
  EXPECT_EQ(Time().FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());

  // ParseDB takes several spellings of one instant. With an offset of +08:00, 20:00:00.5 becomes
  // 12:00:00.5 UTC and must equal t; a text without a zone is read as UTC.
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2026-12-16 12:00:00.5 +0000 UTC", t},
      {"2026-12-16 12:00:00 +0000 UTC", Time::FromUnix(1797422400)},
      {"2026-12-16 12:00:00", Time::FromUnix(1797422400)},
      {"2026-12-16T12:00:00.5Z", t},
      {"2026-12-16T20:00:00.5+08:00", t},
      {"2026-12-16 20:00:00.5 +0800 CST", t},
      {"0001-01-01 00:00:00 +0000 UTC", Time()},
  };
  for (const auto& c : cases) {
    auto p = Time::ParseDB(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(*p, c.want) << c.text;
  }
  EXPECT_FALSE(Time::ParseDB("yesterday").has_value());
  // The RFC 3339 parser is stricter than ParseDB, which accepted this same text in the table
  // above.
  EXPECT_FALSE(Time::ParseRFC3339("2026-12-16 12:00:00").has_value());
  // All nine fraction digits must survive a parse and a format, which would fail if the time were
  // held in a coarser unit.
  auto r = Time::ParseRFC3339("2026-12-16T12:00:00.123456789Z");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FormatRFC3339Nano(), "2026-12-16T12:00:00.123456789Z");
}

TEST(TimeTest, Arithmetic) {
  Time a = Time::FromUnix(100, 900000000);
  // The nanoseconds carry into the seconds: 100.9s plus 0.2s is 101.1s, so 101 seconds and
  // 100000000 ns.
  Time b = a.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(200));
  EXPECT_TRUE(a.Before(b));
  // A time before the epoch must come back unchanged, not rounded towards 0.
  EXPECT_EQ(Time::FromUnixMilli(-1).UnixMilli(), -1);
}

// Printable non-ASCII text stays as it is, an invalid byte is shown in hex, and the line separator
// U+2028 is escaped although it is valid UTF-8.
TEST(TextTest, QuoteTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"abc", "\"abc\""},   {"a\"b\\c", "\"a\\\"b\\\\c\""}, {"l1\nl2\t", "\"l1\\nl2\\t\""}, {"\x01", "\"\\x01\""},
      {"中文", "\"中文\""}, {"\xff", "\"\\xff\""},          {"\u2028", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
}

// Trimming touches only the two ends and keeps inner white space as written, while splitting
// treats a run of white space as one separator and yields no empty pieces.
TEST(TextTest, UnicodeSpace) {
  struct Case {
    std::string in;
    std::string trimmed;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", "", {}},
      {" \t\n", "", {}},
      {"  a  b\n", "a  b", {"a", "b"}},
      {"\u3000中文\u3000说明\u00a0", "中文\u3000说明", {"中文", "说明"}},
      {"\u2028x\u2029\u0085y\u202f", "x\u2029\u0085y", {"x", "y"}},
      {"\ufeffa b", "\ufeffa b", {"\ufeffa", "b"}},            // a byte order mark is not white space
      {" \xff a \xe3", "\xff a \xe3", {"\xff", "a", "\xe3"}},  // nor are invalid bytes
      {"a\u200bb", "a\u200bb", {"a\u200bb"}},                  // a zero-width space is not either
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.trimmed) << Quote(c.in);
    std::vector<std::string> pieces;
    for (auto p : SplitUnicodeSpace(c.in)) pieces.emplace_back(p);
    EXPECT_EQ(pieces, c.pieces) << Quote(c.in);
  }
}

// Keys come out in the order they were inserted, so z stands before a. The characters <, > and &
// are escaped. The number 3.0 is written as 3, but raw JSON loses only its white space and keeps
// its own spelling 1.0.
TEST(JsonTest, MarshalConventions) {
  Json j;
  j["z"] = 1;
  j["a"] = "<b>&\u2028";
  j["f"] = 3.0;
  j["g"] = 0.1;
  j["small"] = 1e-7;
  j["big"] = 1e21;
  j["list"] = Json::array();
  j["raw"] = RawJSON("{ \"k\" : [1.0, 2] }");
  j["nil"] = nullptr;
  EXPECT_EQ(
      Marshal(j),
      R"({"z":1,"a":"\u003cb\u003e\u0026\u2028","f":3,"g":0.1,"small":1e-7,"big":1e+21,"list":[],"raw":{"k":[1.0,2]},"nil":null})");
  EXPECT_EQ(RawText(j["raw"]), R"({"k":[1.0,2]})");
  // Malformed raw text turns into null, so it cannot break the document it is placed in.
  EXPECT_TRUE(RawJSON("{bad").is_null());
}

TEST(JsonTest, StringEscapesBesideQuote) {
  // Marshal and Quote share the short escapes and the UTF-8 reading; JSON
  // has no \a or \v and replaces invalid bytes instead of showing them.
  struct Case {
    // Each invalid byte counts on its own: the cut two-byte sequence gives two replacement
    // characters, and the over-long pair plus the three surrogate bytes give five. DEL (0x7f)
    // stays raw in JSON, while Quote shows it in hex.
    std::string in;
    std::string json;
    std::string quoted;
  } cases[] = {
      {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
      {"\a\v\x1f\x7f",
       R"("\u0007\u000b\u001f)"
       "\x7f\"",
       R"("\a\v\x1f\x7f")"},
      {"中\xe4\xb8", R"("中\ufffd\ufffd")", R"("中\xe4\xb8")"},        // a cut sequence
      {"\xc0\xaf\xed\xa0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")",  // over-long, a surrogate
       R"("\xc0\xaf\xed\xa0\x80")"},
      {"\U0001F600\u2029", "\"\U0001F600\\u2029\"", "\"\U0001F600\\u2029\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Json(c.in)), c.json) << Quote(c.in);
    EXPECT_EQ(Quote(c.in), c.quoted) << Quote(c.in);
  }
}

// An empty string, a zero number and an empty array all count as empty, so only d is stored.
TEST(JsonTest, OmitEmptyAndStrictParse) {
  Json j = Json::object();
  SetOmitEmpty(j, "a", "");
  SetOmitEmpty(j, "b", 0);
  SetOmitEmpty(j, "c", Json::array());
  SetOmitEmpty(j, "d", "x");
  EXPECT_EQ(Marshal(j), R"({"d":"x"})");
  EXPECT_TRUE(Parse(R"({"a":1,"b":2})"));
  // Parse wants the whole text to be one value; ParseFirstValue is the one that tolerates a rest.
  EXPECT_FALSE(Parse("{} x"));
}

TEST(JsonTest, ParseFirstValueReadsTheFrontAndLeavesTheRest) {
  struct Case {
    std::string_view text;
    const char* value;  // nullptr: fails
  } cases[] = {
      {R"({"a":1} trailing words)", R"({"a":1})"},
      {" \r\n\t[1,2]{}", "[1,2]"},
      {R"("x")", R"("x")"},
      {"", nullptr},
      {"   ", nullptr},
      {"{\"a\":", nullptr},
      {"nope", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseFirstValue(c.text);
    if (!c.value) {
      ASSERT_FALSE(got) << Quote(c.text);
      // The error text after this prefix is left unchecked, so the test fixes only the part that
      // the core code promises.
      EXPECT_TRUE(got.error().Message().starts_with("解析 JSON 失败: ")) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << Quote(c.text) << ": " << got.error().Message();
    EXPECT_EQ(Marshal(*got), c.value);
  }
  // A view into a larger text stops at its own end.
  const std::string whole = R"({"a":1}{"b":2})";
  // The first five characters are {"a": and lack the value. The full string does start with a
  // valid object, so a reader that ran past the view would wrongly succeed.
  auto first = ParseFirstValue(std::string_view(whole).substr(0, 5));
  EXPECT_FALSE(first);
}

TEST(IdsTest, UuidShapeAndDigest) {
  std::string id = NewID("proj-");
  // A UUID in text form has 32 hex digits and 4 hyphens, which makes 36 characters after the 5 of
  // the prefix.
  ASSERT_EQ(id.size(), 5u + 36u);
  EXPECT_EQ(id.substr(0, 5), "proj-");
  // The version digit follows two groups and their hyphens, 8+1+4+1 = 14 characters in; 4 marks a
  // random UUID.
  EXPECT_EQ(id[5 + 14], '4');
  EXPECT_NE(NewUUID(), NewUUID());
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, StreamedDigestEqualsTheWholeOne) {
  Sha256Hasher hasher;
  // The pieces "a", "" and "bc" must hash like "abc": where the input is cut, or an empty update,
  // makes no difference.
  hasher.Update("a");
  hasher.Update("");
  hasher.Update("bc");
  EXPECT_EQ(hasher.HexDigest(), Sha256Hex("abc"));
  EXPECT_EQ(hasher.HexDigest(), Sha256Hex(""));  // starts over

  auto dir = std::filesystem::temp_directory_path() / ("core-test-" + NewUUID());
  ASSERT_TRUE(MkdirAll(dir, 0700));
  std::string big(700 * 1024 + 13, '\0');  // several read blocks and a tail
  // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two block
  // sizes and blocks read in the wrong order would change the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  ASSERT_TRUE(WriteFileAtomic(dir / "big", big, 0600));
  int fd = ::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto digest = Sha256HexOfFd(fd, "big");
  ::close(fd);
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, Sha256Hex(big));

  // A folder can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable way to reach the error path.
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto failed = Sha256HexOfFd(fd, "dir");
  ::close(fd);
  ASSERT_FALSE(failed);
  // The second argument of Sha256HexOfFd serves as the name in the error text.
  EXPECT_EQ(failed.error().Message(), "read dir: " + ErrnoText(EISDIR));
  std::filesystem::remove_all(dir);
}

TEST(FilesTest, AtomicReplaceKeepsModeAndLeavesNoTemp) {
  auto dir = std::filesystem::temp_directory_path() / ("core-test-" + NewUUID());
  ASSERT_TRUE(MkdirAll(dir / "a" / "b", 0700));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // The mode is checked on the intermediate folder a, as MkdirAll must apply it to the parents it
  // creates and not just to the last one.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto file = dir / "a" / "b" / "f.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(file, "two", 0600));
  EXPECT_EQ(ReadFile(file).value(), "two");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) ++entries;
  // Two writes leave a single entry, so each temporary file was renamed onto the target and none
  // stayed behind.
  EXPECT_EQ(entries, 1);
  // The parent folder does not exist, so the write already fails at creating its temporary file,
  // and the error is marked with that step.
  auto missing = WriteFileAtomic(dir / "missing" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrAtomicCreate));
  EXPECT_FALSE(ReadFile(dir / "nope"));
  std::filesystem::remove_all(dir);
}

TEST(FilesTest, AtomicReplaceNamesItsStepAndTemporaryFile) {
  auto dir = std::filesystem::temp_directory_path() / ("core-test-" + NewUUID());
  ASSERT_TRUE(MkdirAll(dir, 0700));
  const AtomicWriteOptions options{.mode = 0644, .temp_prefix = ".role-", .temp_suffix = ".yaml"};
  ASSERT_TRUE(WriteFileAtomic(dir / "r.yaml", "x", options));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "r.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A folder in the way of the rename leaves only the folder behind.
  ASSERT_TRUE(MkdirAll(dir / "busy" / "inside", 0700));
  // A file cannot be renamed over a folder, so this write gets as far as the last step and fails
  // there.
  auto replaced = WriteFileAtomic(dir / "busy", "x", options);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().Is(ErrAtomicReplace));
  // The message must name the temporary file by its prefix and suffix, which shows that the
  // options reached it.
  EXPECT_NE(replaced.error().Message().find("/.role-"), std::string::npos) << replaced.error().Message();
  EXPECT_NE(replaced.error().Message().find(".yaml "), std::string::npos) << replaced.error().Message();
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // Only r.yaml and busy remain, so the temporary file was removed after the failed rename.
  EXPECT_EQ(entries, 2);
  std::filesystem::remove_all(dir);
}

TEST(EnvTest, SetLookupUnset) {
  // A variable set to the empty string is still set: Lookup returns "" and not an empty optional,
  // and Snapshot lists it.
  ASSERT_TRUE(env::Set("TALVERON_CORE_TEST_VAR", ""));
  auto v = env::Lookup("TALVERON_CORE_TEST_VAR");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "");
  EXPECT_EQ(env::Snapshot().count("TALVERON_CORE_TEST_VAR"), 1u);
  ASSERT_TRUE(env::Unset("TALVERON_CORE_TEST_VAR"));
  EXPECT_FALSE(env::Lookup("TALVERON_CORE_TEST_VAR").has_value());
  // A name containing '=' could not be told apart from its value in the environment block, so Set
  // refuses it.
  EXPECT_FALSE(env::Set("A=B", "x"));
}

TEST(ContextTest, CancelPropagatesToChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // WithValue shares the parent's state and adds only the value, so a child made from it is still
  // cancelled with the parent.
  auto [child, child_cancel] = Context::WithCancel(parent.WithValue<std::string>("trace_id", "t1"));
  EXPECT_FALSE(child.Err());
  ASSERT_NE(child.Value<std::string>("trace_id"), nullptr);
  EXPECT_EQ(*child.Value<std::string>("trace_id"), "t1");
  // A value asked for under the right key but as the wrong type gives nullptr, not an exception.
  EXPECT_EQ(child.Value<int>("trace_id"), nullptr);
  cancel();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(child.StopToken().stop_requested());
  // The context has already ended, so the sleep returns at once with false and does not take its 5
  // seconds.
  EXPECT_FALSE(child.SleepFor(std::chrono::seconds(5)));
  // Cancelling again is harmless, as the state already holds its reason.
  child_cancel();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineFiresAndWakesSleepers) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  // The 30ms deadline has to wake the sleeper long before 10 seconds; false says that the sleep
  // was cut short.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  auto [child, c2] = Context::WithCancel(ctx);
  // A child of an ended context starts out ended and takes the parent's reason, so it reports the
  // deadline and not a plain cancel.
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  // A deadline in the past ends the context inside WithDeadline, so Done() holds at once without
  // waiting for the timer thread.
  auto [past, c3] = Context::WithDeadline(Context::Background(), Time::Now().Add(-std::chrono::seconds(1)));
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Context::Background().SleepFor(std::chrono::milliseconds(1)));
  auto kept = Context::WithoutCancel(ctx);
  EXPECT_FALSE(kept.Done());
}

TEST(ContextTest, OnDoneRunsOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  // The handle must be kept, because destroying it would unregister the callback. The counter is
  // atomic as the callback runs on the thread that cancels.
  auto handle = ctx.OnDone([&] { calls++; });
  std::thread t([c = cancel] { c(); });
  t.join();
  // The second cancel finds the reason already set and returns before it requests a stop, so the
  // count stays at 1.
  cancel();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace talveron::core
