/*
 * Runs the artifact store against a temporary folder and a test HTTP server, and checks both what
 * lands on disk and what goes over the wire. A test queues the server's replies first, grants
 * references or writes files, calls the store, and then reads back the returned JSON, the files
 * and the recorded requests. The fixture shares one store, one exchange folder and one list of
 * announcements within a test, so the number of requests or announcements shows whether a repeated
 * call did its work again. Refusals are matched by error identity, and for several errors the
 * exact message is pinned as well.
 */
#include "internal/pilot/artifacts/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/pilot/artifacts/errors.h"
#include "internal/pilot/skills/skills_testing.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/httpstream/request_testing.h"

namespace talveron::pilot::artifacts {
namespace {

namespace fs = std::filesystem;
using core::Json;
using httpstream::httptest::Reply;
using httpstream::httptest::TestServer;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The tests tell executions apart by id alone; robot_id has the same value throughout.
records::SkillExecution Execution(std::string id) {
  records::SkillExecution execution;
  execution.id = std::move(id);
  execution.robot_id = "robot-1";
  return execution;
}

// A failed stat gives 0, so a missing file shows up as a mode mismatch against 0440 or 0640. The
// mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of those
// fails the comparison too.
unsigned ModeOf(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Replaces a file that already exists, which the import test uses to change its source. The
// function has to return void because ASSERT_TRUE returns from it; a failed write is reported, but
// the calling test goes on.
void WriteFile(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(core::WriteFileAtomic(path, data, 0644));
}

// The whole body is sent as a single chunk. A reply has no Content-Type unless the test passes
// one, which matters where the store takes the media type from the reply.
Reply Answer(int status, std::string body, std::vector<httpstream::Header> headers = {}) {
  Reply reply;
  reply.status = status;
  reply.reason = status == 200 ? "OK" : "Status";
  reply.headers = std::move(headers);
  reply.chunks = {std::move(body)};
  return reply;
}

class ArtifactStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server comes first because its base URL goes into Configure below. A fatal failure here
    // keeps the test body from running, so the tests may use store_ and server_ unchecked.
    auto server = TestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    exchange_ = folder_.path() / "exchange";
    fs::create_directories(exchange_);
    store_ = std::make_unique<ArtifactStore>(base().string(), exchange_.string());
    // The two extra slashes are deliberate: each transfer in these tests then also depends on
    // Configure stripping all trailing slashes, not just one. The expected URLs are built from the
    // plain base URL.
    store_->Configure("pilot-7", "tok-secret", server_->BaseURL() + "//");
    // Records who was announced and reports success, which leaves a published artifact at
    // "pending". A test that needs a failing link installs its own announcer over this one.
    store_->SetAnnouncer([this](const records::SkillExecution& execution, const LocalArtifact& artifact) {
      announced_.push_back({execution.id, artifact.local_artifact_id});
      return core::Ok();
    });
  }

  fs::path base() const { return folder_.path() / "artifacts"; }
  fs::path workspace(const std::string& id) const { return base() / "executions" / id / "workspace"; }
  fs::path metadata(const std::string& local_id) const {
    return base() / "artifacts" / "metadata" / (local_id + ".json");
  }
  // The local id of a "pilot-artifact://pilot-7/<id>" reference.
  static std::string LocalId(const Json& object) {
    // The prefix is cut off by length and not compared, so its length must match the pilot id
    // given to Configure in SetUp.
    return object["local_ref"].get<std::string>().substr(std::string("pilot-artifact://pilot-7/").size());
  }

  void Grant(const std::string& execution_id, const std::string& ref, const std::string& url,
             const std::string& media_type = "") {
    Json grant = {{"ref", ref}, {"url", url}};
    if (!media_type.empty()) grant["media_type"] = media_type;
    // Each call replaces the execution's whole grant list, so a second Grant for the same
    // execution drops the first. The two extra entries, one that is no object and one with an
    // empty ref, must be skipped without spoiling the good grant before them.
    store_->Authorize(execution_id, {grant, Json("not an object"), Json{{"ref", ""}, {"url", "/x"}}});
  }

  // Declared first and so destroyed last: the store and the server are gone before the folder that
  // holds their files.
  skills::TestFolder folder_;
  fs::path exchange_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<ArtifactStore> store_;
  std::vector<std::pair<std::string, std::string>> announced_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(ArtifactStoreTest, WorkspacesAreOneSafeFolderPerExecution) {
  // Each separator becomes one underscore, and an id made only of dots has each dot replaced. Left
  // alone, ".." would turn executions/../workspace into a folder directly below the base. "a/b"
  // and "a\b" both give a_b, so the second of them also shows that an existing workspace is
  // accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exe-1", "exe-1"}, {"a/b", "a_b"}, {"a\\b", "a_b"}, {"..", "__"}, {".", "_"}};
  for (const auto& [id, folder] : cases) {
    auto made = store_->Workspace(Execution(id));
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(*made, workspace(folder).string()) << id;
    EXPECT_TRUE(fs::is_directory(*made)) << id;
  }
}

TEST_F(ArtifactStoreTest, ResolveDownloadsAGrantedArtifactOnceWithTheBearerToken) {
  server_->Enqueue(Answer(200, "map bytes", {{"Content-Type", "application/x-map"}}));
  // The grant names no media type, so the one in the result has to come from the reply's
  // Content-Type header.
  Grant("exe-1", "artifact://art-9", "/pilot/v1/transfers/abc123");

  auto first = store_->Resolve(ctx_, Execution("exe-1"), "artifact://art-9");
  ASSERT_TRUE(first) << first.error().Message();
  const fs::path cached = base() / "cache" / "server" / "art-9";
  EXPECT_EQ(*first, (Json{{"ref", "artifact://art-9"},
                          {"local_path", cached.string()},
                          {"media_type", "application/x-map"},
                          {"size_bytes", 9},
                          {"summary", ""}}));
  EXPECT_EQ(skills::ReadTestFile(cached), "map bytes");
  EXPECT_EQ(ModeOf(cached), 0440u);
  // The listing must hold exactly the final name, so no temporary file of the download may stay
  // beside it.
  EXPECT_EQ(skills::TreeOf(base() / "cache" / "server"), std::vector<std::string>{"art-9"});

  // No second reply is queued: this call has to be answered from the cached file, and the request
  // count below confirms it.
  auto second = store_->Resolve(ctx_, Execution("exe-1"), "artifact://art-9");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)["media_type"], "");  // the grant gave none; the cache has no header
  EXPECT_EQ((*second)["size_bytes"], 9);

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/pilot/v1/transfers/abc123");
  EXPECT_EQ(requests[0].HeaderValue("Authorization"), "Bearer tok-secret");
}

TEST_F(ArtifactStoreTest, ResolveRefusesWhatWasNotGrantedToTheExecution) {
  server_->Enqueue(Answer(200, "x"));
  Grant("exe-1", "artifact://art-1", "/pilot/v1/transfers/t1", "text/plain");
  // Puts the file into the cache, so the refusals below show that the grant is checked before the
  // cache is consulted.
  ASSERT_TRUE(store_->Resolve(ctx_, Execution("exe-1"), "artifact://art-1"));

  // Granted to another execution: refused although the file is cached.
  auto other = store_->Resolve(ctx_, Execution("exe-2"), "artifact://art-1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(core::Is(other.error(), ErrArtifactNotAuthorized));
  EXPECT_EQ(other.error().Message(), "Artifact 未授权给当前 Execution");

  // A new grant list replaces the old one, also when it is empty.
  store_->Authorize("exe-1", {});
  auto revoked = store_->Resolve(ctx_, Execution("exe-1"), "artifact://art-1");
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(core::Is(revoked.error(), ErrArtifactNotAuthorized));
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(ArtifactStoreTest, FailedDownloadsLeaveNoFile) {
  server_->Enqueue(Answer(404, "传输不存在或已经失效"));
  Grant("exe-1", "artifact://gone", "/pilot/v1/transfers/t404");
  auto missing = store_->Resolve(ctx_, Execution("exe-1"), "artifact://gone");
  ASSERT_FALSE(missing);
  // The message carries the status alone; the text of the reply's body is not passed on.
  EXPECT_EQ(missing.error().Message(), "下载 Artifact 失败: HTTP 404");

  // Larger than the largest download (2 GiB unless the owner sets less).
  server_->Enqueue(Answer(200, "0123456789A"));
  store_->SetMaxDownloadBytes(10);
  Grant("exe-1", "artifact://big", "/pilot/v1/transfers/tbig");
  auto big = store_->Resolve(ctx_, Execution("exe-1"), "artifact://big");
  ASSERT_FALSE(big);
  // The size error is wrapped: its identity is still found beneath the download prefix that the
  // message starts with.
  EXPECT_TRUE(core::Is(big.error(), httpstream::ErrAnswerTooLarge));
  EXPECT_THAT(big.error().Message(), StartsWith("下载 Artifact 失败: "));

  // Covers both failures at once: neither the 404 body nor the part of the large body received
  // before the limit may remain, under the final name or another.
  EXPECT_TRUE(skills::TreeOf(base() / "cache" / "server").empty());
}

TEST_F(ArtifactStoreTest, TransfersGoOnlyToTheServersOrigin) {
  const std::string base_url = server_->BaseURL();
  struct Case {
    std::string url;
    std::string want;  // empty: refused
  };
  // No slash, one slash or two in front of a relative URL give the same address. "//pilot/..." is
  // thus a path here, although general URL rules would read "pilot" as a host. The last entry cuts
  // the four letters "http" off the base URL and puts "https" in front, so that it differs from
  // the server in the scheme alone.
  const std::vector<Case> cases = {
      {"/pilot/v1/transfers/t", base_url + "/pilot/v1/transfers/t"},
      {"//pilot/v1/transfers/t", base_url + "/pilot/v1/transfers/t"},
      {"pilot/v1/transfers/t", base_url + "/pilot/v1/transfers/t"},
      {base_url + "/pilot/v1/transfers/t", base_url + "/pilot/v1/transfers/t"},
      {"https://other:1/pilot/v1/transfers/t", ""},
      {"http://other/pilot/v1/transfers/t", ""},
      {"http://127.0.0.1:1/pilot/v1/transfers/t", ""},
      {"https" + base_url.substr(4) + "/pilot/v1/transfers/t", ""},
  };
  for (const Case& c : cases) {
    auto url = store_->TransferURL(c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(url) << c.url;
      EXPECT_TRUE(core::Is(url.error(), ErrTransferURLForeign)) << c.url;
    } else {
      ASSERT_TRUE(url) << c.url << ": " << url.error().Message();
      EXPECT_EQ(*url, c.want);
    }
  }

  // Origins are compared by meaning, not by text: the host's case does not matter, and a missing
  // port equals the scheme's default, 80 for http. The URL that comes back keeps the spelling it
  // was given.
  ArtifactStore plain(base().string(), "");
  plain.Configure("pilot-7", "", "http://server.example");
  auto with_port = plain.TransferURL("http://SERVER.example:80/pilot/v1/transfers/t");
  ASSERT_TRUE(with_port);
  EXPECT_EQ(*with_port, "http://SERVER.example:80/pilot/v1/transfers/t");

  // A download granted at another origin sends nothing, least of all the token.
  Grant("exe-1", "artifact://elsewhere", "https://other:1/pilot/v1/transfers/t");
  auto refused = store_->Resolve(ctx_, Execution("exe-1"), "artifact://elsewhere");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Transfer URL 不属于当前 Server");

  // Without a credential no Authorization header is sent.
  server_->Enqueue(Answer(200, "ok"));
  // Configure replaces all three values, so the pilot id and base URL are repeated here to change
  // just the token.
  store_->Configure("pilot-7", "", base_url);
  Grant("exe-1", "artifact://open", "/pilot/v1/transfers/open");
  ASSERT_TRUE(store_->Resolve(ctx_, Execution("exe-1"), "artifact://open"));
  auto requests = server_->Requests();
  // A count of one also proves that the refused download above sent nothing to this server.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].HeaderValue("Authorization").has_value());
}

TEST_F(ArtifactStoreTest, PublishRefusesWhatIsNotAFileOfTheWorkspace) {
  const records::SkillExecution execution = Execution("exe-1");
  ASSERT_TRUE(store_->Workspace(execution));
  // This file really exists one level above the workspace, so "../x" is refused for where it lies
  // and not because it is missing.
  WriteFile(workspace("exe-1").parent_path() / "x", "beside the workspace");
  WriteFile(folder_.path() / "outside.txt", "outside");
  // The link itself lies inside the workspace while its target does not, so a check made on the
  // unresolved path would let it through.
  fs::create_symlink(folder_.path() / "outside.txt", workspace("exe-1") / "link.txt");
  // The last two paths both name the workspace folder itself: it is not outside, but it is not a
  // regular file either, and gets the same error.
  for (const std::string& path : {std::string("../x"), (folder_.path() / "outside.txt").string(),
                                  std::string("link.txt"), workspace("exe-1").string(), std::string(".")}) {
    auto published = store_->Publish(ctx_, execution, path, "", "");
    ASSERT_FALSE(published) << path;
    EXPECT_TRUE(core::Is(published.error(), ErrArtifactPathOutsideWorkspace)) << path;
    EXPECT_EQ(published.error().Message(), "发布文件不在当前 Execution workspace") << path;
  }
  // A path that does not exist yields a file system error instead, so callers can tell a missing
  // file from a forbidden one.
  auto missing = store_->Publish(ctx_, execution, "missing.txt", "", "");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(core::Is(missing.error(), ErrArtifactPathOutsideWorkspace));
  EXPECT_TRUE(announced_.empty());
}

TEST_F(ArtifactStoreTest, PublishRegistersAFileOnceAndAnnouncesIt) {
  const records::SkillExecution execution = Execution("exe-1");
  ASSERT_TRUE(store_->Workspace(execution));
  WriteFile(workspace("exe-1") / "out" / "summary.json", R"({"ok":true})");
  WriteFile(workspace("exe-1") / "raw", "bytes");

  auto first = store_->Publish(ctx_, execution, "out/summary.json", "", "结果");
  ASSERT_TRUE(first) << first.error().Message();
  // The id is "pla-" and a random UUID of version 4: the third group starts with 4, and the fourth
  // with 8, 9, a or b.
  EXPECT_THAT((*first)["local_ref"].get<std::string>(),
              MatchesRegex("pilot-artifact://pilot-7/pla-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                           "[0-9a-f]{12}"));
  EXPECT_EQ((*first)["sync_status"], "pending");
  // A first publish leaves server_ref out, while a repeated one returns it as an empty string, so
  // readers of the result must cope with both shapes.
  EXPECT_FALSE(first->contains("server_ref"));

  // The same file by its absolute path: both spellings have to resolve to one path, or a second
  // artifact would be registered and announced.
  auto again = store_->Publish(ctx_, execution, (workspace("exe-1") / "out" / "summary.json").string(), "", "");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, (Json{{"local_ref", (*first)["local_ref"]}, {"server_ref", ""}, {"sync_status", "pending"}}));
  ASSERT_EQ(announced_.size(), 1u);
  EXPECT_EQ(announced_[0], (std::pair<std::string, std::string>{"exe-1", LocalId(*first)}));

  const fs::path meta = metadata(LocalId(*first));
  EXPECT_EQ(ModeOf(meta), 0640u);
  auto stored = core::Parse(skills::ReadTestFile(meta));
  ASSERT_TRUE(stored);
  // The metadata is read after the repeated publish, which passed an empty summary, so the first
  // summary must have survived. Comparing the whole text also rules out extra fields, such as an
  // empty server_ref. The size is 11 because {"ok":true} has eleven bytes.
  EXPECT_EQ(core::Marshal(*stored), core::Marshal(Json{{"local_artifact_id", LocalId(*first)},
                                                       {"execution_id", "exe-1"},
                                                       {"path", (workspace("exe-1") / "out/summary.json").string()},
                                                       {"media_type", "application/json"},
                                                       {"summary", "结果"},
                                                       {"size_bytes", 11},
                                                       {"sync_status", "pending"}}));

  auto raw = store_->Publish(ctx_, execution, "raw", "", "");
  ASSERT_TRUE(raw);
  // With no extension to go by and no type given, the media type falls back to the generic binary
  // one.
  EXPECT_EQ(store_->Get(LocalId(*raw))->media_type, "application/octet-stream");
  // Passing another media type does not make a new artifact: the execution and the file decide,
  // not the description.
  auto typed = store_->Publish(ctx_, execution, "out/summary.json", "text/x-given", "");
  ASSERT_TRUE(typed);
  EXPECT_EQ((*typed)["local_ref"], (*first)["local_ref"]);
}

TEST_F(ArtifactStoreTest, AFailedAnnouncementKeepsTheArtifactAsFailed) {
  const core::Error link_down = core::Error::New("server link is down");
  // Captures link_down by reference, which is fine as long as Publish is called within this test
  // body.
  store_->SetAnnouncer(
      [&](const records::SkillExecution&, const LocalArtifact&) { return core::Status(core::Fail(link_down)); });
  const records::SkillExecution execution = Execution("exe-1");
  ASSERT_TRUE(store_->Workspace(execution));
  WriteFile(workspace("exe-1") / "a.txt", "a");
  auto published = store_->Publish(ctx_, execution, "a.txt", "", "");
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().SameIdentity(link_down));

  // The announcer still fails, so this success shows that a repeated publish returns the stored
  // artifact without announcing it again. The "failed" status is how a caller learns that the
  // server was not told.
  auto again = store_->Publish(ctx_, execution, "a.txt", "", "");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["sync_status"], "failed");
  // The new status has to reach the metadata file as well as memory, so the file is written again
  // after the announcement fails.
  auto stored = core::Parse(skills::ReadTestFile(metadata(LocalId(*again))));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["sync_status"], "failed");
  EXPECT_EQ((*stored)["media_type"], "text/plain; charset=utf-8");
}

TEST_F(ArtifactStoreTest, ImportCopiesFromTheExchangeFolderOnceAndPublishes) {
  const records::SkillExecution execution = Execution("exe-1");
  // Workspace is not called in this test beforehand; the import has to make the workspace and the
  // evidence folder itself.
  WriteFile(exchange_ / "cam" / "shot.png", "png bytes");
  auto first = store_->ImportAbilityArtifact(ctx_, execution, "cam/shot.png", "image/png", "证据");
  ASSERT_TRUE(first) << first.error().Message();
  // The name is the first 12 bytes of the SHA-256 of "cam/shot.png".
  const std::vector<std::string> evidence = skills::TreeOf(workspace("exe-1") / "ability-evidence");
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_THAT(evidence[0], MatchesRegex("[0-9a-f]{24}\\.png"));
  EXPECT_EQ(skills::ReadTestFile(workspace("exe-1") / "ability-evidence" / evidence[0]), "png bytes");

  // The copy is named after the exchange path and not after the content, so a changed source maps
  // to the copy that already exists. That copy is kept as it was, and the evidence of the first
  // import cannot change under its reference.
  WriteFile(exchange_ / "cam" / "shot.png", "changed");
  auto second = store_->ImportAbilityArtifact(ctx_, execution, "cam/shot.png", "image/png", "证据");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)["local_ref"], (*first)["local_ref"]);
  EXPECT_EQ(skills::ReadTestFile(workspace("exe-1") / "ability-evidence" / evidence[0]), "png bytes");
  EXPECT_EQ(announced_.size(), 1u);

  WriteFile(folder_.path() / "secret.txt", "secret");
  // The first path climbs out of the exchange folder, the second is refused for being absolute
  // although it points inside, and the third is a folder.
  for (const std::string& path :
       {std::string("../secret.txt"), (exchange_ / "cam" / "shot.png").string(), std::string("cam")}) {
    auto refused = store_->ImportAbilityArtifact(ctx_, execution, path, "", "");
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(core::Is(refused.error(), ErrArtifactPathOutsideWorkspace)) << path;
  }
  // This store shares the base folder, where the copy from the first import already lies, and
  // still refuses: an empty exchange folder setting is checked before an existing copy could be
  // used.
  ArtifactStore without(base().string(), "");
  auto disabled = without.ImportAbilityArtifact(ctx_, execution, "cam/shot.png", "", "");
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(core::Is(disabled.error(), ErrArtifactPathOutsideWorkspace));
}

TEST_F(ArtifactStoreTest, UploadSendsTheFileAndRecordsTheServersReference) {
  const records::SkillExecution execution = Execution("exe-1");
  ASSERT_TRUE(store_->Workspace(execution));
  WriteFile(workspace("exe-1") / "clip.bin", "0123456789");
  auto published = store_->Publish(ctx_, execution, "clip.bin", "video/x-clip", "");
  ASSERT_TRUE(published);
  const std::string local_id = LocalId(*published);

  // The reply's local_ref differs on purpose. The result must carry the store's own reference, and
  // take just server_ref and sync_status from the server.
  server_->Enqueue(Answer(200, R"({"local_ref":"ignored","server_ref":"artifact://srv-1","sync_status":"synced"})"));
  auto uploaded = store_->Upload(ctx_, local_id, "/pilot/v1/transfers/up-1");
  ASSERT_TRUE(uploaded) << uploaded.error().Message();
  EXPECT_EQ(
      *uploaded,
      (Json{{"local_ref", (*published)["local_ref"]}, {"server_ref", "artifact://srv-1"}, {"sync_status", "synced"}}));
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/pilot/v1/transfers/up-1");
  EXPECT_EQ(requests[0].body, "0123456789");
  EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "video/x-clip");
  EXPECT_EQ(requests[0].HeaderValue("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(store_->Get(local_id)->server_ref, "artifact://srv-1");
  // The server's answer is recorded twice, in memory and in the metadata file, and the two must
  // agree.
  auto stored = core::Parse(skills::ReadTestFile(metadata(local_id)));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["sync_status"], "synced");
  EXPECT_EQ((*stored)["server_ref"], "artifact://srv-1");

  // A reply without server_ref stores and returns an empty one.
  server_->Enqueue(Answer(200, R"({"sync_status":"synced"})"));
  auto bare = store_->Upload(ctx_, local_id, server_->BaseURL() + "/pilot/v1/transfers/up-2");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ((*bare)["server_ref"], "");
  EXPECT_EQ(store_->Get(local_id)->server_ref, "");
  // An absolute URL of the server's own origin is used as it is, with the token.
  requests = server_->Requests();
  // The server's list keeps the earlier request, so the second upload is at index 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/pilot/v1/transfers/up-2");
  EXPECT_EQ(requests[1].HeaderValue("Authorization"), "Bearer tok-secret");
}

TEST_F(ArtifactStoreTest, UploadFailures) {
  const records::SkillExecution execution = Execution("exe-1");
  ASSERT_TRUE(store_->Workspace(execution));
  WriteFile(workspace("exe-1") / "clip.bin", "0123456789");
  auto published = store_->Publish(ctx_, execution, "clip.bin", "", "");
  ASSERT_TRUE(published);
  const std::string local_id = LocalId(*published);

  auto elsewhere = store_->Upload(ctx_, local_id, "https://other:1/pilot/v1/transfers/t");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(core::Is(elsewhere.error(), ErrTransferURLForeign));
  EXPECT_TRUE(server_->Requests().empty());

  server_->Enqueue(Answer(413, R"({"error":"Artifact 超过大小限制"})"));
  auto too_large = store_->Upload(ctx_, local_id, "/pilot/v1/transfers/t413");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().Message(), "上传 Artifact 失败: HTTP 413");
  // A refused upload leaves the record as it was before the attempt.
  EXPECT_EQ(store_->Get(local_id)->sync_status, "pending");

  auto unknown = store_->Upload(ctx_, "pla-unknown", "/pilot/v1/transfers/t");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), ErrLocalArtifactNotFound));
  EXPECT_EQ(unknown.error().Message(), "file does not exist");
}

}  // namespace
}  // namespace talveron::pilot::artifacts
