// Artifacts: rows of artifacts and their content files.
#include "internal/store/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

// Stream uploads are copied through a buffer of this size.
constexpr size_t kCopyBufferSize = 32 * 1024;

// "<op> <path>: <system text>", the form of file errors passed on as they are.
core::Error SysError(std::string_view op, const std::string& path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)));
}

// An identifier names a file directly inside the artifact folder: it must
// not be empty, "." or "..", nor contain a separator or a NUL byte.
bool IsFileNameID(std::string_view id) {
  // The path later reaches the system through c_str(), which ends at the first NUL, so "a", NUL,
  // "b" would name the file "a". Only the exact names "." and ".." are refused; "..a" is an
  // ordinary file name.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped: of 10 bytes
// with 4 taken, the next call starts at the fifth with n = 6. Empty content succeeds without a
// call. The descriptor stays open and belongs to the caller.
core::Status WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // An interrupted write that returned -1 has taken nothing, so the same bytes are simply
      // offered again.
      if (errno == EINTR) continue;
      return core::Fail(SysError("write", path, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return core::Ok();
}

// Writes content to a new file at path (which must not exist), synced to
// disk. On failure the file is removed again.
core::Status WriteNewFile(const std::string& path, std::string_view content, mode_t mode) {
  // With O_EXCL an existing file makes the open fail, and that path returns without unlinking,
  // because the file belongs to someone else.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(SysError("open", path, errno));
  core::Status st = WriteAll(fd, content.data(), content.size(), path);
  if (st && ::fsync(fd) != 0) st = core::Fail(SysError("sync", path, errno));
  // The descriptor is closed on every path, but a close error is kept only if nothing failed
  // earlier, so the first cause is what gets reported.
  if (::close(fd) != 0 && st) st = core::Fail(SysError("close", path, errno));
  if (!st) ::unlink(path.c_str());
  return st;
}

// The columns come from kArtifactFields, which Insert and Scan also use, so the order of reading
// and writing cannot drift apart. rest must begin with a space.
std::string SelectArtifacts(std::string_view rest) {
  return "SELECT " + ColumnList(kArtifactFields) + " FROM artifacts" + std::string(rest);
}

// Builds the record that is both inserted and returned to the caller. Empty metadata becomes "{}",
// so the column holds a JSON object instead of an empty text.
Artifact NewRecord(const std::string& id, const std::string& owner_id, const std::string& media_type,
                   const std::string& summary, const std::string& metadata, int64_t size, core::Time now) {
  Artifact a;
  a.id = id;
  a.owner_id = owner_id;
  a.media_type = media_type;
  a.uri = std::string(kArtifactURIPrefix) + id;
  a.summary = summary;
  a.metadata = metadata.empty() ? "{}" : metadata;
  a.size = size;
  a.created_at = now;
  return a;
}

}  // namespace

// ---- ArtifactFile ----

ArtifactFile& ArtifactFile::operator=(ArtifactFile&& other) noexcept {
  // On self-assignment Close would set fd_ to -1 and the descriptor would be lost, hence the
  // check.
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    // The source gives up the descriptor, so that exactly one object closes it. A second close
    // could hit an unrelated file that has since been given the same number.
    other.fd_ = -1;
  }
  return *this;
}

// A destructor cannot report an error; a caller who needs the result of closing must call Close
// itself first.
ArtifactFile::~ArtifactFile() { (void)Close(); }

// Returns 0 at the end of the file and may return fewer than n bytes before it, so callers loop
// until they get 0.
core::Result<size_t> ArtifactFile::Read(char* buf, size_t n) {
  if (fd_ < 0) return core::Fail("read: file already closed");
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return core::Fail(core::Error::New("read: " + core::ErrnoText(errno)));
  }
}

core::Status ArtifactFile::Close() {
  if (fd_ < 0) return core::Ok();
  int fd = fd_;
  // The member is cleared before closing, so a second Close is a harmless Ok and a failed close is
  // not tried again. On Linux the number is released even when close reports an error and may
  // already be in use elsewhere.
  fd_ = -1;
  if (::close(fd) != 0) return core::Fail(core::Error::New("close: " + core::ErrnoText(errno)));
  return core::Ok();
}

// ---- storing ----

core::Result<Artifact> Artifacts::PutArtifact(const std::string& media_type, const std::string& summary,
                                              const std::string& metadata, std::string_view content) {
  return putArtifactWithOwner(core::NewID(kArtifactIDPrefix), "", media_type, summary, metadata, content);
}

core::Result<Artifact> Artifacts::PutUserArtifact(const std::string& owner_id, const std::string& media_type,
                                                  const std::string& summary, const std::string& metadata,
                                                  std::string_view content) {
  return putArtifactWithOwner(core::NewID(kArtifactIDPrefix), owner_id, media_type, summary, metadata, content);
}

// Here the caller chooses the identifier, so unlike with the generated ones a clash with a stored
// artifact is possible; it ends as a failed insert.
core::Result<Artifact> Artifacts::PutArtifactWithID(const std::string& id, const std::string& media_type,
                                                    const std::string& summary, const std::string& metadata,
                                                    std::string_view content) {
  // The identifier becomes a file name; one that would leave the artifact
  // folder (or name no file) is refused before anything is touched.
  if (!IsFileNameID(id)) {
    return core::Fail(core::Error::Wrap("产物标识 " + core::Quote(id) + " 不能用作文件名", ErrInvalidState));
  }
  return putArtifactWithOwner(id, "", media_type, summary, metadata, content);
}

// The content goes to a private temporary name first; the row is inserted
// and the file renamed into place inside one transaction, so no reader of
// the store sees the row before its file, and an identifier that already has
// a row fails the insert without touching that artifact's file.
core::Result<Artifact> Artifacts::putArtifactWithOwner(const std::string& id, const std::string& owner_id,
                                                       const std::string& media_type, const std::string& summary,
                                                       const std::string& metadata, std::string_view content) {
  if (auto st = core::MkdirAll(store_.ArtifactDir(), 0755); !st) {
    return core::Fail(core::Error::Wrap("创建产物目录 " + store_.ArtifactDir() + " 失败", st.error()));
  }
  const std::string final_path = (std::filesystem::path(store_.ArtifactDir()) / id).string();
  // The random part, 12 hex digits from 6 bytes, keeps two simultaneous writes of the same id
  // apart. The temporary file lies in the artifact folder itself because rename is atomic only
  // within one file system.
  const std::string tmp_path =
      (std::filesystem::path(store_.ArtifactDir()) / ("." + id + ".tmp-" + core::HexEncode(core::RandomBytes(6))))
          .string();
  // The content is written and synced before the transaction begins, so a large file does not keep
  // the transaction open.
  if (auto st = WriteNewFile(tmp_path, content, 0644); !st) {
    return core::Fail(core::Error::Wrap("写入产物内容 " + core::Quote(id) + " 失败", st.error()));
  }

  Artifact a = NewRecord(id, owner_id, media_type, summary, metadata, static_cast<int64_t>(content.size()),
                         store_.clock().Now());
  const std::string meta_msg = "写入产物元数据 " + core::Quote(id) + " 失败";
  // Removes a content file whose row could not be written; a failed removal
  // is only logged.
  auto discard = [&](const std::string& path) {
    // A file that is already gone is as good as removed and is not logged.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      store_.logger().Warn("产物落库失败，清理内容文件失败",
                           {{"artifact_id", id}, {"error", SysError("remove", path, errno)}});
    }
  };

  {
    auto tx = store_.db().Begin();
    if (!tx) {
      discard(tmp_path);
      return core::Fail(core::Error::Wrap(meta_msg, tx.error()));
    }
    const auto insert = Insert(kArtifactFields, "artifacts");
    // The insert must come before the rename. rename silently replaces an existing target, so in
    // the other order a duplicate id would overwrite the stored artifact's content before the
    // insert could refuse it.
    if (auto r = tx->Exec(insert.Sql(), insert.Args(a)); !r) {
      tx->Rollback();
      discard(tmp_path);
      return core::Fail(core::Error::Wrap(meta_msg, r.error()));
    }
    if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
      core::Error err = SysError("rename", tmp_path + " " + final_path, errno);
      // The error is built before the rollback and the cleanup because both may change errno.
      tx->Rollback();
      discard(tmp_path);
      return core::Fail(core::Error::Wrap("写入产物内容 " + core::Quote(id) + " 失败", err));
    }
    if (auto c = tx->Commit(); !c) {
      // No row had this identifier (the insert succeeded), so the file in
      // place is ours to remove.
      discard(final_path);
      return core::Fail(core::Error::Wrap(meta_msg, c.error()));
    }
  }
  return a;
}

// Stores content of unknown length without holding it in memory. Unlike putArtifactWithOwner it
// moves the file into place first and inserts the row afterwards. That order works because the id
// is freshly generated, so the rename meets no stored artifact, and a reader still finds no row
// before its file.
core::Result<Artifact> Artifacts::PutUserArtifactStream(const std::string& owner_id, const std::string& media_type,
                                                        const std::string& summary, const std::string& metadata,
                                                        const ByteSource& source, int64_t max_bytes) {
  if (max_bytes <= 0) return core::Fail("Artifact stream maxBytes 必须大于 0");
  if (auto st = core::MkdirAll(store_.ArtifactDir(), 0755); !st) return core::Fail(st.error());

  const std::string id = core::NewID(kArtifactIDPrefix);
  const std::string final_path = (std::filesystem::path(store_.ArtifactDir()) / id).string();
  const std::string tmp_path = final_path + ".partial";
  // Mode 0600 keeps the unfinished upload to its owner; the wider mode is set only after the
  // rename.
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::Fail(core::Error::Wrap("创建 Artifact 临时文件失败", SysError("open", tmp_path, errno)));
  }

  // Read at most one byte more than allowed: exactly max_bytes is accepted
  // and anything longer is refused without reading the rest.
  const int64_t limit = max_bytes == std::numeric_limits<int64_t>::max() ? max_bytes : max_bytes + 1;
  // Counts the bytes written so far. With max_bytes = 10 the limit is 11: a source of 10 bytes
  // ends with copied = 10 and is accepted, a longer one stops at 11 and is refused. At the largest
  // int64_t the extra byte is left out, since adding 1 would overflow.
  int64_t copied = 0;
  std::optional<core::Error> copy_err;
  std::vector<char> buf(kCopyBufferSize);
  while (copied < limit) {
    // The last request shrinks to what the limit leaves: for max_bytes = 40000 the limit is 40001,
    // so full reads ask for 32768 bytes and then 7233.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - copied));
    // A missing source counts as one that is already at its end, which stores an empty artifact.
    auto n = source ? source(buf.data(), want) : core::Result<size_t>(size_t{0});
    if (!n) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    // This must be checked before writing: a count beyond want would make WriteAll read past the
    // bytes the source was allowed to fill.
    if (*n > want) {
      copy_err = core::Error::New("Artifact 内容来源返回的字节数超过缓冲区");
      break;
    }
    if (auto st = WriteAll(fd, buf.data(), *n, tmp_path); !st) {
      copy_err = st.error();
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  std::optional<core::Error> close_err;
  // Syncing is skipped when the file is about to be thrown away, but the close below runs in every
  // case.
  if (!copy_err && copied <= max_bytes && ::fsync(fd) != 0) close_err = SysError("sync", tmp_path, errno);
  if (::close(fd) != 0 && !close_err) close_err = SysError("close", tmp_path, errno);

  if (copy_err || close_err || copied > max_bytes) {
    ::unlink(tmp_path.c_str());
    // Exceeding the limit is reported ahead of a close error, since it is the cause the uploader
    // can act on.
    if (copied > max_bytes) return core::Fail(fmt::format("Artifact 超过 {} 字节", max_bytes));
    return core::Fail(copy_err ? *copy_err : *close_err);
  }
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    core::Error err = SysError("rename", tmp_path + " " + final_path, errno);
    ::unlink(tmp_path.c_str());
    return core::Fail(err);
  }
  (void)::chmod(final_path.c_str(), 0640);  // the upload is complete either way

  Artifact a = NewRecord(id, owner_id, media_type, summary, metadata, copied, store_.clock().Now());
  {
    auto s = store_.db().Acquire();
    const auto insert = Insert(kArtifactFields, "artifacts");
    // The file is already in place here, so a failed insert has to remove it under its final name,
    // or content without a row would remain.
    if (auto r = s.Exec(insert.Sql(), insert.Args(a)); !r) {
      ::unlink(final_path.c_str());
      return core::Fail(core::Error::Wrap("写入产物元数据 " + core::Quote(id) + " 失败", r.error()));
    }
  }
  return a;
}

// ---- reading ----

core::Result<Artifact> Artifacts::GetArtifactMeta(const std::string& id) {
  // A failed query gives a wrapped error and a missing row gives the plain ErrNotFound, so callers
  // can tell a broken store from an unknown id.
  auto s = store_.db().Acquire();
  Artifact a;
  auto found = s.QueryRow(SelectArtifacts(" WHERE id = ?"), {id}, [&](const Row& r) {
    a = Scan(kArtifactFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(core::Error::Wrap("查询产物 " + core::Quote(id) + " 失败", found.error()));
  if (!*found) return core::Fail(ErrNotFound);
  return a;
}

// The row and the file are looked up one after the other with no lock across both. A deletion in
// between shows up as a missing file and is reported as ErrNotFound, just like a missing row.
core::Result<ArtifactWithContent> Artifacts::GetArtifact(const std::string& id) {
  auto meta = GetArtifactMeta(id);
  if (!meta) return core::Fail(meta.error());
  const std::string path = (std::filesystem::path(store_.ArtifactDir()) / id).string();
  const std::string msg = "读取产物内容 " + core::Quote(id) + " 失败";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return core::Fail(ErrNotFound);
    return core::Fail(core::Error::Wrap(msg, SysError("open", path, errno)));
  }
  // From here the object owns the descriptor, so each return below closes it, including the one
  // after a failed read.
  ArtifactFile file(fd);
  ArtifactWithContent out{std::move(*meta), {}};
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    auto n = file.Read(buf.data(), buf.size());
    if (!n) return core::Fail(core::Error::Wrap(msg, n.error()));
    if (*n == 0) break;
    out.content.append(buf.data(), *n);
  }
  return out;
}

// For callers that read the content piece by piece instead of having it all in memory. The
// returned object owns the open descriptor. On POSIX systems an open file stays readable after its
// name is unlinked, so a later DeleteArtifact does not cut off a reader.
core::Result<OpenedArtifact> Artifacts::OpenArtifactContent(const std::string& id) {
  auto meta = GetArtifactMeta(id);
  if (!meta) return core::Fail(meta.error());
  const std::string path = (std::filesystem::path(store_.ArtifactDir()) / id).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return core::Fail(ErrNotFound);
    return core::Fail(SysError("open", path, errno));
  }
  return OpenedArtifact{std::move(*meta), ArtifactFile(fd)};
}

core::Result<std::vector<Artifact>> Artifacts::ListArtifacts(int64_t limit, int64_t offset) {
  // The id breaks ties between equal creation times; without it, such rows could change places
  // between two pages and be shown twice or skipped.
  std::string sql = SelectArtifacts(" ORDER BY created_at DESC, id ASC");
  std::vector<Arg> args;
  // A limit of 0 or less returns the whole list and ignores the offset. A limit of 20 with offset
  // 40 returns rows 41 to 60.
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    args = {limit, offset};
  }
  auto s = store_.db().Acquire();
  std::vector<Artifact> list;
  auto st = QueryRows(
      s, sql, args,
      [&](const Row& r) {
        list.push_back(Scan(kArtifactFields, r));
        return core::Ok();
      },
      "查询产物列表失败", "扫描产物记录失败", "遍历产物列表失败");
  if (!st) return core::Fail(st.error());
  return list;
}

core::Result<std::vector<Artifact>> Artifacts::ListArtifactsByOwner(const std::string& owner_id, int64_t limit,
                                                                    int64_t offset) {
  std::string sql = SelectArtifacts(" WHERE owner_id = ? ORDER BY created_at DESC, id ASC");
  // Placeholders are bound by position, so the owner must come first, followed by limit and offset
  // when they are used.
  std::vector<Arg> args{owner_id};
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    args.emplace_back(limit);
    args.emplace_back(offset);
  }
  auto s = store_.db().Acquire();
  std::vector<Artifact> list;
  auto st = QueryRows(
      s, sql, args,
      [&](const Row& r) {
        list.push_back(Scan(kArtifactFields, r));
        return core::Ok();
      },
      "查询用户 Artifact 列表失败", "扫描用户 Artifact 失败", "遍历用户 Artifact 失败");
  if (!st) return core::Fail(st.error());
  return list;
}

// ---- references and deletion ----

core::Result<int64_t> Artifacts::ArtifactReferenceCount(const std::string& id) {
  // Reads and parses the reference list of every chat message, so the cost grows with the whole
  // message table and not with the number of hits.
  auto s = store_.db().Acquire();
  int64_t count = 0;
  std::optional<core::Error> decode_err;
  // Stops the query after a reference list that does not decode.
  static const core::Error kStop = core::Error::New("stop");
  auto st = QueryRows(
      s, "SELECT artifact_refs FROM chat_messages", {},
      [&](const Row& r) -> core::Status {
        auto refs = core::Parse(r.Text(0));
        if (!refs) {
          decode_err = refs.error();
          return core::Fail(kStop);
        }
        // The list is read as the artifact_refs key of its message; null
        // is no list at all and so no reference.
        core::Json message = core::Json::object();
        message["artifact_refs"] = std::move(*refs);
        std::vector<std::string> list;
        if (auto read = core::JsonFields(message, "ChatMessage").TextList("artifact_refs", list).Done(); !read) {
          decode_err = read.error();
          return core::Fail(kStop);
        }
        // Whole identifiers are compared, so a search for "a1" does not count a message that names
        // "a12".
        const bool hit = std::find(list.begin(), list.end(), id) != list.end();
        if (hit) ++count;  // once per message however often it names the artifact
        return core::Ok();
      },
      "查询 Artifact 引用失败", "扫描 Artifact 引用失败", "遍历 Artifact 引用失败");
  // This is checked before st, which after such a stop carries only the "stop" marker. An
  // unreadable list fails the whole count, because skipping it could make an artifact that is
  // still in use look unreferenced.
  if (decode_err) return core::Fail(core::Error::Wrap("解析消息 Artifact 引用失败", *decode_err));
  if (!st) return core::Fail(st.error());
  return count;
}

// Does not look at references; a caller who cares must ask ArtifactReferenceCount first. The row
// goes before the file, so a failure in between leaves a stray file and not a row whose content is
// missing.
core::Status Artifacts::DeleteArtifact(const std::string& id) {
  {
    auto s = store_.db().Acquire();
    auto r = s.Exec("DELETE FROM artifacts WHERE id = ?", {id});
    if (!r) return core::Fail(core::Error::Wrap("删除产物元数据 " + core::Quote(id) + " 失败", r.error()));
    // No row was deleted, so the id is unknown and the function returns before building a path
    // from it or touching a file.
    if (*r == 0) return core::Fail(ErrNotFound);
  }
  const std::string path = (std::filesystem::path(store_.ArtifactDir()) / id).string();
  // With the row gone the artifact can no longer be reached through the store, so a file that
  // cannot be removed is logged and the deletion still succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    store_.logger().Warn("删除产物内容文件失败", {{"artifact_id", id}, {"error", SysError("remove", path, errno)}});
  }
  return core::Ok();
}

}  // namespace talveron::store
