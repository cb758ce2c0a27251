#include "internal/webhost/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/webhost/webhost_testing.h"

namespace talveron::webhost {
namespace {

std::string Field(const StaticAnswer& answer, std::string_view name) {
  for (const auto& [field, value] : answer.headers) {
    if (SameName(field, name)) return value;
  }
  return "";
}

// The bytes a file answer would send.
std::string BodyOf(const StaticAnswer& answer) {
  if (!answer.file) return answer.body;
  std::string out(answer.length, '\0');
  ssize_t n = ::pread(answer.file->fd(), out.data(), out.size(), static_cast<off_t>(answer.offset));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("web/index.html", "<!doctype html><p>app");
    dir_.Write("web/assets/app.js", "console.log(1)");
    dir_.Write("web/assets/blob", "\x89PNG\r\n\x1a\nrest");
    dir_.Write("web/assets/notes", "plain words");
    dir_.Write("web/.env", "SECRET=1");
    dir_.Write("web/assets/.hidden/x", "hidden");
    dir_.Write("web/docs/index.html", "<p>docs");
    dir_.Write("outside.js", "outside");
    std::filesystem::create_symlink("../outside.js", dir_.path() + "/web/link.js");
  }

  StaticAnswer Get(std::string_view path, std::string_view method = "GET", server::http::Headers request = {}) {
    return StaticFiles(dir_.path() + "/web").Answer(method, path, "", request);
  }

  TempFolder dir_;
};

TEST_F(StaticFilesTest, ServesFilesAndTheApplicationForClientRoutes) {
  struct Case {
    std::string path;
    std::string body, type, cache_control;
  } cases[] = {
      {"/", "<!doctype html><p>app", "text/html; charset=utf-8", "no-cache"},
      {"/projects/42", "<!doctype html><p>app", "text/html; charset=utf-8", "no-cache"},
      {"/assets", "<!doctype html><p>app", "text/html; charset=utf-8", "no-cache"},
      {"/assets/app.js", "console.log(1)", "text/javascript; charset=utf-8", ""},
      {"/assets/blob", "\x89PNG\r\n\x1a\nrest", "image/png", ""},
      {"/assets/notes", "plain words", "text/plain; charset=utf-8", ""},
      // Links inside the folder are followed.
      {"/link.js", "outside", "text/javascript; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    StaticAnswer answer = Get(c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(BodyOf(answer), c.body) << c.path;
    EXPECT_EQ(Field(answer, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(Field(answer, "Cache-Control"), c.cache_control) << c.path;
    EXPECT_EQ(Field(answer, "X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_FALSE(Field(answer, "Last-Modified").empty()) << c.path;
  }
}

TEST_F(StaticFilesTest, RefusesHiddenMissingAndForeignPaths) {
  for (std::string path :
       std::initializer_list<std::string>{"/assets/none.js", "/.env", "/assets/.hidden/x", "/a\\b", "/c:/x", "/x:y",
                                          std::string("/index.html\0.png", 16), "/../outside.js"}) {
    StaticAnswer answer = Get(path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body, "404 page not found\n") << path;
    EXPECT_EQ(Field(answer, "Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(Field(answer, "X-Content-Type-Options"), "nosniff") << path;
  }
  // ".." at the root stays at the root: no file outside is ever reached.
  EXPECT_EQ(Get("/../../outside").status, 200);
  EXPECT_EQ(BodyOf(Get("/../../outside")), "<!doctype html><p>app");
}

TEST_F(StaticFilesTest, OnlyGetAndHead) {
  for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    StaticAnswer answer = Get("/assets/app.js", method);
    EXPECT_EQ(answer.status, 405) << method;
    EXPECT_EQ(answer.body, "method not allowed\n");
    EXPECT_EQ(Field(answer, "Content-Type"), "text/plain; charset=utf-8");
  }
  StaticAnswer head = Get("/assets/app.js", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.ContentLength(), 14u);
}

TEST_F(StaticFilesTest, IndexPagesRedirectToTheirFolder) {
  StaticAnswer root = StaticFiles(dir_.path() + "/web").Answer("GET", "/index.html", "v=1", {});
  EXPECT_EQ(root.status, 301);
  EXPECT_EQ(Field(root, "Location"), "/?v=1");
  EXPECT_EQ(Field(Get("/docs/index.html"), "Location"), "/docs/");
  // A missing index.html with an extension is simply missing.
  EXPECT_EQ(Get("/none/index.html").status, 404);
}

TEST_F(StaticFilesTest, ConditionalAndRangeRequests) {
  server::http::Headers range;
  range.Set("Range", "bytes=8-");
  StaticAnswer part = Get("/assets/app.js", "GET", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(BodyOf(part), "log(1)");
  EXPECT_EQ(Field(part, "Content-Range"), "bytes 8-13/14");

  server::http::Headers since;
  since.Set("If-Modified-Since", Field(Get("/assets/app.js"), "Last-Modified"));
  StaticAnswer same = Get("/assets/app.js", "GET", since);
  EXPECT_EQ(same.status, 304);
  EXPECT_FALSE(same.HasBody());
  EXPECT_EQ(Field(same, "Content-Type"), "");
}

TEST_F(StaticFilesTest, MissingIndexIsNotFound) {
  std::filesystem::remove(dir_.path() + "/web/index.html");
  StaticAnswer answer = Get("/projects/42");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "404 page not found\n");
}

}  // namespace
}  // namespace talveron::webhost
