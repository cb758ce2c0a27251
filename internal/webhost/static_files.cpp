/*
 * Answers requests from a directory tree, falling back to the root's index.html for paths that
 * look like pages rather than files. StaticFiles::Answer checks the method and path, OpenRegular
 * yields a descriptor with its stat data, and ServeFile turns both into status, headers and a byte
 * range. One StaticAnswer is passed along and gathers headers, so those set early reach the later
 * outcomes. File contents are not read into the answer: it carries the open file with offset and
 * length.
 */
#include "internal/webhost/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "internal/server/http/static_file.h"
#include "internal/webhost/request_target.h"
#include "pkg/core/html_escape.h"
#include "pkg/core/media_type.h"
#include "pkg/core/paths.h"

namespace talveron::webhost {

namespace {

constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kMethodNotAllowed = "method not allowed\n";
constexpr std::string_view kPlainType = "text/plain; charset=utf-8";
constexpr std::string_view kNoSniff = "nosniff";

// Replaces the first field of that name in place, or appends one, so a later call overrides an
// earlier one.
void Set(Fields& fields, std::string_view name, std::string_view value) {
  for (auto& field : fields) {
    if (SameName(field.first, name)) {
      field.second = std::string(value);
      return;
    }
  }
  fields.emplace_back(std::string(name), std::string(value));
}

void Del(Fields& fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& field) { return SameName(field.first, name); });
}

// The media type of an open file named name: by its extension, else by its
// first bytes.
std::string MediaTypeOf(std::string_view name, int fd) {
  if (auto by_name = core::MediaTypeByExtension(name)) return *by_name;
  std::array<char, 512> head{};
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  // A failed read is sniffed as empty content. pread takes its own offset, so the descriptor's
  // file position stays at the start.
  std::string type = core::SniffMediaType(std::string_view(head.data(), n > 0 ? static_cast<size_t>(n) : 0));
  if (type.starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
  return type;
}

// Opens path when it is a regular file (links followed); nothing when it is
// missing, not a regular file or cannot be read.
std::shared_ptr<OpenFile> OpenRegular(const std::string& path, struct stat* info) {
  // The type is looked at before the open, so that no device or pipe is
  // ever opened, and again on the open file in case it changed meanwhile.
  if (::stat(path.c_str(), info) != 0 || !S_ISREG(info->st_mode)) return nullptr;
  // Should a pipe take the file's place after the stat, O_NONBLOCK keeps the open from waiting for
  // a writer; O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  // From here the OpenFile owns the descriptor, so the early return below closes it too. The fstat
  // also refills info, so size and time belong to the file actually opened.
  auto file = std::make_shared<OpenFile>(fd);
  if (::fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) return nullptr;
  return file;
}

// A regular file's answer as a static file server gives it.
StaticAnswer ServeFile(StaticAnswer answer, std::string_view method, std::string_view name,
                       std::shared_ptr<OpenFile> file, const struct stat& info, const server::http::Headers& request) {
  const server::http::FileAnswer decided = server::http::AnswerForFile(
      method, request, static_cast<uint64_t>(info.st_size), static_cast<int64_t>(info.st_mtim.tv_sec));
  answer.status = decided.status;
  switch (decided.status) {
    case 200:
    case 206:
      // The type must be found before file is moved into the answer. The decision's fields come
      // after it and win over a field of the same name.
      Set(answer.headers, "Content-Type", MediaTypeOf(name, file->fd()));
      for (const auto& [field, value] : decided.headers.Fields()) Set(answer.headers, field, value);
      answer.file = std::move(file);
      answer.offset = decided.offset;
      answer.length = decided.length;
      break;
    case 304:
      // A 304 has no body to describe; of the decision's fields only Last-Modified is taken over.
      Del(answer.headers, "Content-Type");
      if (std::string modified = decided.headers.Get("Last-Modified"); !modified.empty()) {
        Set(answer.headers, "Last-Modified", modified);
      }
      break;
    case 416:
      for (const auto& [field, value] : decided.headers.Fields()) Set(answer.headers, field, value);
      // Set after the decision's fields, because the body is now this short text and not the file.
      Set(answer.headers, "Content-Type", kPlainType);
      answer.body = "requested range not satisfiable\n";
      break;
    default:
      break;
  }
  return answer;
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

StaticAnswer Redirect(std::string_view location, std::string_view method) {
  StaticAnswer answer;
  answer.status = 301;
  answer.headers.emplace_back("Location", std::string(location));
  if (method == "GET" || method == "HEAD") {
    answer.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    // The location may hold "&" from the query or a quote from the path, hence the HTML escaping
    // inside the attribute.
    answer.body = "<a href=\"" + core::EscapeHTML(location) + "\">Moved Permanently</a>.\n\n";
  }
  return answer;
}

StaticAnswer PlainText(int status, std::string_view text) {
  StaticAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Content-Type", std::string(kPlainType));
  answer.body = std::string(text);
  return answer;
}

StaticFiles::StaticFiles(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  // With an empty root, root_ + "/index.html" would point at the top of the file system instead of
  // the working directory.
  if (root_.empty()) root_ = ".";
}

// Tries the exact file first, then the index page. Directories, "/" included, are not regular
// files and so go on to the second step.
StaticAnswer StaticFiles::Answer(std::string_view method, std::string_view path, std::string_view raw_query,
                                 const server::http::Headers& request) const {
  StaticAnswer answer;
  answer.headers.emplace_back("X-Content-Type-Options", std::string(kNoSniff));
  // Returns a copy of answer with the headers set so far, so refusals carry nosniff as well.
  const auto refuse = [&](int status, std::string_view text) {
    Set(answer.headers, "Content-Type", kPlainType);
    answer.status = status;
    answer.body = std::string(text);
    return answer;
  };
  if (method != "GET" && method != "HEAD") return refuse(405, kMethodNotAllowed);
  // A NUL byte would cut the name short at the system call.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return refuse(404, kNotFound);

  // The leading "/" makes the path rooted before cleaning, so ".." segments stop at the root:
  // "../../x" becomes "/x".
  const std::string cleaned = core::CleanPath("/" + std::string(path));
  for (size_t start = 0; start < cleaned.size();) {
    const size_t slash = cleaned.find('/', start);
    const size_t end = slash == std::string::npos ? cleaned.size() : slash;
    // Refuses a dot name at any depth, not just the last: in "/a/.b/c" the segment starting at
    // index 3 ends the loop. Empty segments are skipped by end > start.
    if (end > start && cleaned[start] == '.') return refuse(404, kNotFound);
    start = end + 1;
  }

  const std::string relative = cleaned.substr(1);
  const std::string full = relative.empty() ? root_ : root_ + "/" + relative;
  struct stat info{};
  if (auto file = OpenRegular(full, &info)) {
    constexpr std::string_view kIndex = "/index.html";
    if (cleaned.ends_with(kIndex)) {
      StaticAnswer moved =
          Redirect(RedirectTarget(cleaned.substr(0, cleaned.size() - kIndex.size() + 1), raw_query), method);
      // Redirect builds a fresh answer, so nosniff, the only header set by now, is copied over.
      moved.headers.insert(moved.headers.begin(), answer.headers.front());
      return moved;
    }
    return ServeFile(std::move(answer), method, relative, std::move(file), info, request);
  }

  const std::string_view last = std::string_view(cleaned).substr(cleaned.find_last_of('/') + 1);
  // A missing "/app/x.js" gets 404 rather than an HTML page, while "/app/settings" gets the index.
  if (last.find('.') != std::string_view::npos) return refuse(404, kNotFound);
  // The index answers for many paths, so clients must revalidate it before reuse. ServeFile keeps
  // this header on a 304 too.
  Set(answer.headers, "Cache-Control", "no-cache");
  auto index = OpenRegular(root_ + "/index.html", &info);
  if (!index) return refuse(404, kNotFound);
  return ServeFile(std::move(answer), method, "index.html", std::move(index), info, request);
}

}  // namespace talveron::webhost
