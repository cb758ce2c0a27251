/*
 * Exercises artifacts end to end, checking the database rows against the content files on disk
 * after each kind of write, read, listing and delete. Each test opens its own store with
 * OpenTestStore and builds an Artifacts view on the spot, while the helpers look behind that view
 * at the folder, the file modes and the raw table. The failure tests break one half on purpose, by
 * renaming the table, removing a file or failing the source, and then check that the other half is
 * left as promised. Error texts are compared literally in many places, so rewording a message in
 * the store means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/store/artifacts.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace fs = std::filesystem;
namespace {

// Gives 0 for a path that cannot be read, which matches none of the modes expected below, so a
// missing file fails the comparison. The mask drops the file type bits and keeps the permission,
// setuid, setgid and sticky bits.
unsigned FileMode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

unsigned Umask() {
  // The mask can only be read by replacing it, so it is set to 0 and put back at once. It belongs
  // to the whole process, so a file created by another thread between the two calls would go
  // unmasked.
  mode_t old = ::umask(0);
  ::umask(old);
  return old;
}

// The names in the artifact folder (none when it does not exist).
std::vector<std::string> FolderNames(const Store& st) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code the iterator of a missing folder equals the end iterator instead of
  // throwing, so the loop simply does not run.
  for (const auto& e : fs::directory_iterator(st.ArtifactDir(), ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets two listings be compared with ==.
  std::sort(names.begin(), names.end());
  return names;
}

int64_t RowCount(TestStore& ts) {
  auto s = ts.Raw();
  // Starts at -1 so that a query that never reaches the callback cannot pass for an empty table.
  int64_t n = -1;
  EXPECT_TRUE(s.QueryRow("SELECT COUNT(*) FROM artifacts", {}, [&](const Row& r) {
    n = r.Int(0);
    return core::Ok();
  }));
  return n;
}

// A source of n bytes of 'x' that records how many bytes were asked for.
struct CountingSource {
  int64_t remaining;
  // A pointer, because std::function keeps its own copy of the source and a plain counter would be
  // updated only in that copy. It sums the buffer sizes requested, not the bytes delivered.
  int64_t* asked;
  core::Result<size_t> operator()(char* buf, size_t n) {
    *asked += static_cast<int64_t>(n);
    // With 10 bytes remaining and n = 64 this fills 10; the next call fills 0, which a ByteSource
    // uses to signal the end.
    size_t k = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(n)));
    std::fill(buf, buf + k, 'x');
    remaining -= static_cast<int64_t>(k);
    return k;
  }
};

// Follows one artifact from the returned record to its file, its row and each way of reading it
// back, then does the same more briefly for an owned, empty one.
TEST(ArtifactsTest, PutStoresRowAndFile) {
  auto ts = OpenTestStore();
  EXPECT_FALSE(fs::exists(ts->ArtifactDir()));  // created by the first write only

  auto a = Artifacts(*ts).PutArtifact("text/plain", "notes", "", "hello");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->id.starts_with("art-"));
  // The prefix has 4 characters and the text form of a UUID has 36.
  EXPECT_EQ(a->id.size(), 4u + 36u);
  EXPECT_EQ(a->uri, "artifact://" + a->id);
  EXPECT_EQ(a->owner_id, "");
  EXPECT_EQ(a->media_type, "text/plain");
  EXPECT_EQ(a->summary, "notes");
  EXPECT_EQ(a->metadata, "{}");
  EXPECT_EQ(a->size, 5);
  EXPECT_FALSE(a->created_at.IsZero());

  EXPECT_EQ(ts->ArtifactDir(), (ts.dir.path() / "artifacts").string());
  // The expected modes are computed from the current umask so that the test passes under any of
  // them: a umask of 027 turns 0755 into 0750, and the file's 0644 below into 0640.
  EXPECT_EQ(FileMode(ts->ArtifactDir()), 0755u & ~Umask());
  const fs::path file = fs::path(ts->ArtifactDir()) / a->id;
  EXPECT_EQ(FileMode(file), 0644u & ~Umask());
  EXPECT_EQ(FolderNames(*ts), (std::vector<std::string>{a->id}));  // no temporary file left

  auto got = Artifacts(*ts).GetArtifact(a->id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content, "hello");
  EXPECT_EQ(got->meta.id, a->id);
  EXPECT_EQ(got->meta.metadata, "{}");
  // Compares the time returned by the put with the one read from the row, so the stored form must
  // not lose precision.
  EXPECT_EQ(got->meta.created_at, a->created_at);
  EXPECT_EQ(got->meta.uri, a->uri);

  // Empty content is valid and gives size 0; metadata that the caller does supply is kept as it
  // was instead of becoming "{}".
  auto user = Artifacts(*ts).PutUserArtifact("u-1", "application/json", "", R"({"k":1})", "");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->owner_id, "u-1");
  EXPECT_EQ(user->metadata, R"({"k":1})");
  EXPECT_EQ(user->size, 0);
  auto meta = Artifacts(*ts).GetArtifactMeta(user->id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->owner_id, "u-1");
  EXPECT_EQ(meta->media_type, "application/json");

  auto opened = Artifacts(*ts).OpenArtifactContent(a->id);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->meta.id, a->id);
  char buf[16];
  auto n = opened->file.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  // Read does not promise a terminated string, so only the first *n bytes are taken.
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_TRUE(opened->file.Close());
  EXPECT_FALSE(opened->file.IsOpen());
}

TEST(ArtifactsTest, PutWithExistingIDKeepsTheOldContent) {
  auto ts = OpenTestStore();
  const std::string id = "art-00000000-0000-4000-8000-000000000001";
  auto first = Artifacts(*ts).PutArtifactWithID(id, "text/plain", "first", "", "original");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->id, id);
  EXPECT_EQ(first->uri, "artifact://" + id);

  auto second = Artifacts(*ts).PutArtifactWithID(id, "text/plain", "second", "", "replacement");
  ASSERT_FALSE(second);
  // The constraint text shows that the refusal comes from the insert itself. The folder must still
  // hold just the one name, so the second put may leave no file of its own behind.
  EXPECT_EQ(second.error().Message(), "写入产物元数据 \"" + id + "\" 失败: UNIQUE constraint failed: artifacts.id");
  EXPECT_EQ(FolderNames(*ts), (std::vector<std::string>{id}));

  auto got = Artifacts(*ts).GetArtifact(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "original");
  EXPECT_EQ(got->meta.summary, "first");
  // "original" has 8 bytes and "replacement" 11, so the size also tells which put the row belongs
  // to.
  EXPECT_EQ(got->meta.size, 8);
}

TEST(ArtifactsTest, PutWithIDRefusesNamesOutsideTheFolder) {
  auto ts = OpenTestStore();
  // The explicit length 3 keeps the embedded NUL; without it the string would end there and become
  // the valid name "a".
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "../talveron.db", "a/b", std::string("a\0b", 3)}) {
    auto a = Artifacts(*ts).PutArtifactWithID(id, "text/plain", "", "", "x");
    ASSERT_FALSE(a) << id;
    EXPECT_TRUE(core::Is(a.error(), ErrInvalidState)) << a.error().Message();
  }
  EXPECT_EQ(RowCount(ts), 0);
  // Since not even the folder exists, the identifier is refused before anything touches the disk.
  EXPECT_FALSE(fs::exists(ts->ArtifactDir()));
}

TEST(ArtifactsTest, FailedInsertRemovesTheContentFile) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Artifacts(*ts).PutArtifact("text/plain", "", "", "x"));  // creates the folder
  {
    auto s = ts.Raw();
    // Renaming the table makes the insert fail while the folder still accepts files, so the
    // cleanup after a failed insert has to run. The enclosing block gives the raw connection back
    // before the store is used again.
    ASSERT_TRUE(s.Exec("ALTER TABLE artifacts RENAME TO artifacts_gone"));
  }
  auto names_before = FolderNames(*ts);
  auto a = Artifacts(*ts).PutArtifactWithID("art-fixed", "text/plain", "", "", "content");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "写入产物元数据 \"art-fixed\" 失败: no such table: artifacts");
  int64_t asked = 0;
  auto streamed = Artifacts(*ts).PutUserArtifactStream("u-1", "text/plain", "", "", CountingSource{10, &asked}, 100);
  ASSERT_FALSE(streamed);
  // The streamed artifact gets a generated identifier, so only the start of the message can be
  // compared.
  EXPECT_TRUE(streamed.error().Message().starts_with("写入产物元数据 \"art-")) << streamed.error().Message();
  EXPECT_EQ(FolderNames(*ts), names_before);
  // This record would mean that the cleanup itself had failed; its absence goes with the unchanged
  // folder listing.
  EXPECT_TRUE(ts.log->Records("产物落库失败，清理内容文件失败").empty());
}

// The maximum is inclusive: 100000 bytes against a limit of 100000 must be stored whole.
TEST(ArtifactsTest, StreamOfExactlyTheMaximum) {
  auto ts = OpenTestStore();
  int64_t asked = 0;
  auto a = Artifacts(*ts).PutUserArtifactStream("u-1", "application/octet-stream", "upload", "",
                                                CountingSource{100000, &asked}, 100000);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->size, 100000);
  EXPECT_EQ(a->owner_id, "u-1");
  EXPECT_EQ(a->metadata, "{}");
  const fs::path file = fs::path(ts->ArtifactDir()) / a->id;
  // Compared without the umask, unlike the 0644 of the unstreamed put: a streamed file must end
  // with exactly this mode.
  EXPECT_EQ(FileMode(file), 0640u);
  EXPECT_EQ(fs::file_size(file), 100000u);
  EXPECT_EQ(FolderNames(*ts), (std::vector<std::string>{a->id}));  // no ".partial" left
  auto got = Artifacts(*ts).GetArtifact(a->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, std::string(100000, 'x'));
}

TEST(ArtifactsTest, StreamOverTheMaximumLeavesNothing) {
  auto ts = OpenTestStore();
  int64_t asked = 0;
  // The source offers 1048576 bytes, far over the limit, so reading on after the limit would show
  // in the counter.
  auto a = Artifacts(*ts).PutUserArtifactStream("u-1", "text/plain", "", "", CountingSource{1 << 20, &asked}, 1000);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "Artifact 超过 1000 字节");
  // One byte beyond the maximum is enough to tell an oversized stream from one that fits exactly,
  // hence 1000 + 1.
  EXPECT_EQ(asked, 1001);  // the rest of the stream is not read
  EXPECT_TRUE(FolderNames(*ts).empty());
  EXPECT_EQ(RowCount(ts), 0);

  // The smallest oversized stream, just one byte too long. The counter runs on from the first call
  // and is not checked again.
  auto one_more = Artifacts(*ts).PutUserArtifactStream("u-1", "text/plain", "", "", CountingSource{1001, &asked}, 1000);
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().Message(), "Artifact 超过 1000 字节");
  EXPECT_TRUE(FolderNames(*ts).empty());
  EXPECT_EQ(RowCount(ts), 0);
}

TEST(ArtifactsTest, StreamRefusesZeroMaximumBeforeAnything) {
  auto ts = OpenTestStore();
  for (int64_t max : {0, -5}) {
    int64_t asked = 0;
    auto a = Artifacts(*ts).PutUserArtifactStream("u-1", "text/plain", "", "", CountingSource{1, &asked}, max);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), "Artifact stream maxBytes 必须大于 0");
    // The limit is checked before the source is asked for any bytes, so a refused upload body
    // stays unread.
    EXPECT_EQ(asked, 0);
  }
  EXPECT_FALSE(fs::exists(ts->ArtifactDir()));
}

TEST(ArtifactsTest, StreamSourceErrorIsPassedOn) {
  auto ts = OpenTestStore();
  const core::Error broken = core::Error::New("connection reset");
  int calls = 0;
  // Delivers 10 bytes before failing, so the error arrives when part of the content has already
  // been taken in and must be discarded.
  ByteSource source = [&](char* buf, size_t n) -> core::Result<size_t> {
    if (calls++ == 0) {
      std::fill(buf, buf + std::min<size_t>(n, 10), 'y');
      return std::min<size_t>(n, 10);
    }
    return core::Fail(broken);
  };
  auto a = Artifacts(*ts).PutUserArtifactStream("u-1", "text/plain", "", "", source, 1000);
  ASSERT_FALSE(a);
  // The caller gets the source's own error back and can recognise it by identity.
  EXPECT_TRUE(a.error().SameIdentity(broken));
  EXPECT_TRUE(FolderNames(*ts).empty());
  EXPECT_EQ(RowCount(ts), 0);
}

TEST(ArtifactsTest, MissingContentFile) {
  auto ts = OpenTestStore();
  auto a = Artifacts(*ts).PutArtifact("text/plain", "", "", "gone soon");
  ASSERT_TRUE(a);
  // Removes the file behind the store's back, leaving a row without content. Reads that need the
  // content then report ErrNotFound, just as for a missing row, while the metadata and the listing
  // depend on the row alone.
  fs::remove(fs::path(ts->ArtifactDir()) / a->id);

  auto got = Artifacts(*ts).GetArtifact(a->id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameIdentity(ErrNotFound));
  auto opened = Artifacts(*ts).OpenArtifactContent(a->id);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().SameIdentity(ErrNotFound));
  EXPECT_TRUE(Artifacts(*ts).GetArtifactMeta(a->id));
  auto list = Artifacts(*ts).ListArtifacts(0, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, a->id);

  // The second identifier, taken as a path, would lead out of the artifact folder; having no row,
  // it is reported as not found like any unknown one.
  for (const std::string id : {"art-unknown", "../talveron.db"}) {
    auto meta = Artifacts(*ts).GetArtifactMeta(id);
    ASSERT_FALSE(meta);
    EXPECT_TRUE(meta.error().SameIdentity(ErrNotFound));
    auto content = Artifacts(*ts).GetArtifact(id);
    ASSERT_FALSE(content);
    EXPECT_TRUE(content.error().SameIdentity(ErrNotFound));
  }
}

TEST(ArtifactsTest, ListsNewestFirstWithPaging) {
  auto ts = OpenTestStore();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // Indexes 0 and 2 go to u-even, 1 and 3 to u-odd, so the two tied rows below share an owner.
    auto a = Artifacts(*ts).PutUserArtifact(i % 2 == 0 ? "u-even" : "u-odd", "text/plain", "", "", "x");
    ASSERT_TRUE(a);
    ids.push_back(a->id);
  }
  {
    // Creation times 100, 300, 200, 300: ids[1] and ids[3] tie.
    auto s = ts.Raw();
    const int64_t times[] = {100, 300, 200, 300};
    for (int i = 0; i < 4; ++i) {
      // The store stamps the creation time itself, so fixed times and a tie can only be had by
      // rewriting the rows.
      ASSERT_TRUE(s.Exec("UPDATE artifacts SET created_at = ? WHERE id = ?", {At(times[i]), ids[i]}));
    }
  }
  // The identifiers are generated, so which of the tied ones sorts first differs from run to run
  // and has to be worked out here.
  const std::string tie_first = std::min(ids[1], ids[3]);
  const std::string tie_second = std::max(ids[1], ids[3]);
  auto names = [](const std::vector<Artifact>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
  };

  auto all = Artifacts(*ts).ListArtifacts(0, 3);  // no limit: every row, offset ignored
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(names(*all), (std::vector<std::string>{tie_first, tie_second, ids[2], ids[0]}));
  // Offset 1 skips tie_first, and the limit of 2 then takes the next two rows of the full order
  // above.
  auto page = Artifacts(*ts).ListArtifacts(2, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(names(*page), (std::vector<std::string>{tie_second, ids[2]}));

  auto even = Artifacts(*ts).ListArtifactsByOwner("u-even", 0, 0);
  ASSERT_TRUE(even);
  EXPECT_EQ(names(*even), (std::vector<std::string>{ids[2], ids[0]}));
  auto odd_page = Artifacts(*ts).ListArtifactsByOwner("u-odd", 1, 1);
  ASSERT_TRUE(odd_page);
  EXPECT_EQ(names(*odd_page), (std::vector<std::string>{tie_second}));
  // An owner without artifacts gives an empty list, not ErrNotFound.
  auto nobody = Artifacts(*ts).ListArtifactsByOwner("u-none", 10, 0);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

// Writes the row directly, so that artifact_refs can hold any text, including text that is not a
// valid list.
void InsertMessage(TestStore& ts, const std::string& id, const std::string& refs) {
  auto s = ts.Raw();
  auto r = s.Exec(
      "INSERT INTO chat_messages (id, session_id, message_json, artifact_refs, created_at) "
      "VALUES (?, 'cs-1', '{}', ?, ?)",
      {id, refs, At(1)});
  ASSERT_TRUE(r) << r.error().Message();
}

TEST(ArtifactsTest, ReferenceCountCountsMessagesOnce) {
  auto ts = OpenTestStore();
  InsertMessage(ts, "msg-1", R"(["art-a","art-b"])");
  InsertMessage(ts, "msg-2", R"(["art-a","art-a"])");
  InsertMessage(ts, "msg-3", "[]");
  InsertMessage(ts, "msg-4", R"(["art-ab"])");
  struct Case {
    std::string id;
    int64_t want;
  };
  // "art-a" is named by msg-1 and msg-2, and its repetition inside msg-2 counts once, giving 2.
  // The "art-ab" of msg-4 must not count for it, so whole identifiers are compared, and "art-A"
  // shows that case matters.
  for (const auto& c : std::vector<Case>{{"art-a", 2}, {"art-b", 1}, {"art-c", 0}, {"art-A", 0}}) {
    auto n = Artifacts(*ts).ArtifactReferenceCount(c.id);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.want) << c.id;
  }

  // One unreadable list fails the whole count instead of being skipped, since a count that is too
  // low could make a referenced artifact look unused.
  InsertMessage(ts, "msg-5", "not json");
  auto bad = Artifacts(*ts).ArtifactReferenceCount("art-a");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("解析消息 Artifact 引用失败: ")) << bad.error().Message();
}

TEST(ArtifactsTest, ReferenceListsMustHoldStrings) {
  auto ts = OpenTestStore();
  // Valid JSON with an element of the wrong type; the message must name the field and the index of
  // the element.
  InsertMessage(ts, "msg-1", R"([1])");
  auto bad = Artifacts(*ts).ArtifactReferenceCount("art-a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "解析消息 Artifact 引用失败: ChatMessage.artifact_refs[0]: expected a string, got the number 1");
}

TEST(ArtifactsTest, Delete) {
  auto ts = OpenTestStore();
  auto a = Artifacts(*ts).PutArtifact("text/plain", "", "", "bye");
  auto b = Artifacts(*ts).PutArtifact("text/plain", "", "", "file already gone");
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(Artifacts(*ts).DeleteArtifact(a->id));
  EXPECT_FALSE(fs::exists(fs::path(ts->ArtifactDir()) / a->id));
  auto meta = Artifacts(*ts).GetArtifactMeta(a->id);
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().SameIdentity(ErrNotFound));

  auto again = Artifacts(*ts).DeleteArtifact(a->id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameIdentity(ErrNotFound));

  // A content file that is already gone counts as removed: the delete succeeds and logs nothing.
  fs::remove(fs::path(ts->ArtifactDir()) / b->id);
  EXPECT_TRUE(Artifacts(*ts).DeleteArtifact(b->id));
  EXPECT_TRUE(ts.log->Records("删除产物内容文件失败").empty());
}

TEST(ArtifactsTest, DeleteWhoseFileCannotBeRemovedIsLogged) {
  auto ts = OpenTestStore();
  auto a = Artifacts(*ts).PutArtifact("text/plain", "", "", "x");
  ASSERT_TRUE(a);
  // A folder in place of the content file cannot be unlinked.
  const fs::path file = fs::path(ts->ArtifactDir()) / a->id;
  fs::remove(file);
  // The inner folder keeps the outer one from being empty, so a removal that also handles empty
  // folders fails as well.
  fs::create_directories(file / "inner");

  // The row decides the outcome: the delete reports success and the row is gone, while the file
  // that stayed behind shows up only as a warning carrying the artifact's identifier.
  ASSERT_TRUE(Artifacts(*ts).DeleteArtifact(a->id));
  auto records = ts.log->Records("删除产物内容文件失败");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["artifact_id"], a->id);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_TRUE(records[0].contains("error"));
  EXPECT_FALSE(Artifacts(*ts).GetArtifactMeta(a->id));
}

}  // namespace
}  // namespace talveron::store
