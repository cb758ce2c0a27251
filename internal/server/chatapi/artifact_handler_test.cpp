// The artifact routes under /api/v1/chat over HTTP on 127.0.0.1, behind the
// real router and authentication gate, against a migrated store: image
// uploads, downloads, workspace registration, the list and deletes.
#include "internal/server/chatapi/artifact_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/artifacts.h"
#include "internal/server/api/api_testing.h"
#include "internal/store/artifacts.h"
#include "internal/store/projects.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::server::chatapi {
namespace {

namespace fs = std::filesystem;

// The bearer token SetUp stores for user-b, so that a test can send the same request as a second
// user beside the admin.
constexpr const char* kOtherToken = "token-of-user-b";
// The length is given because the bytes hold zeros: built from the bare literal, the string would
// end after 8 bytes. The 16 counts the 8-byte signature, three zeros, a carriage return and
// "IHDR", and comes back as the size in the view and as the Content-Length of a download.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kGIF = "GIF89a\x01\x00\x01\x00";

// The whole error body byte for byte, closing newline included, so that tests compare answers
// exactly instead of field by field. Code and message are pasted in without JSON escaping and so
// must hold no quote or backslash. For example, BAD_REQUEST and "x" give
// {"error":{"code":"BAD_REQUEST","message":"x"}} and a newline.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// A form of one part named name; a file part when filename is given.
std::string Form(const std::string& name, const std::optional<std::string>& filename, const std::string& type,
                 const std::string& content) {
  // Name and file name go in unescaped, so the single backslash of dir\a.jpg reaches the server as
  // it is; a quote in either would end the value early.
  std::string disposition = "form-data; name=\"" + name + "\"";
  if (filename) disposition += "; filename=\"" + *filename + "\"";
  // The boundary must stay the one named in the Content-Type that Upload and the refusal cases
  // send, or the server finds no part in the form.
  return "--BoUnDaRy\r\nContent-Disposition: " + disposition + "\r\nContent-Type: " + type + "\r\n\r\n" + content +
         "\r\n--BoUnDaRy--\r\n";
}

// Gives each test its own store, the real application object and handler over it, and a running
// server. Requests go through HTTP with Send, Upload and Register; side effects are then checked
// behind the server's back, in the store's rows, the content files and the workspace folder.
class ArtifactRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route module keeps a reference to handler_, which is therefore a member that outlives
    // the server. Starting the server here and not in an initializer lets a failed start end the
    // test with its message.
    auto started = api::TestAPIServer::Start(ts_, core::SystemClock(), {ArtifactRoutes(handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    store::Users users(*ts_);
    auto admin = users.GetByUsername("admin");
    ASSERT_TRUE(admin);
    admin_ = admin->id;
    // user-b gets its token straight from the store and never logs in, so the password hash need
    // not be a real one.
    ASSERT_TRUE(users.CreateUser({"user-b", "bob", "not-a-hash", core::Time::Now()}));
    ASSERT_TRUE(
        users.CreateToken({kOtherToken, "user-b", core::Time::Now().Add(std::chrono::hours(1)), core::Time::Now()}));
    // The workspace root of the admin's default project is a folder on disk, where the tests put
    // the files they register.
    auto project = store::Projects(*ts_).EnsureDefaultProject(admin_);
    ASSERT_TRUE(project) << project.error().Message();
    project_ = project->id;
    workspace_ = project->workspace_root;
    // A project that exists but belongs to user-b, for the case where the admin registers a file
    // from it.
    auto foreign = store::Projects(*ts_).EnsureDefaultProject("user-b");
    ASSERT_TRUE(foreign) << foreign.error().Message();
    foreign_ = foreign->id;
  }

  // Opens a new client for each request. A transport failure is recorded but does not end the
  // test: the caller gets an empty response and fails on its own status check. An empty
  // content_type sends no such header, and registration accepts its JSON body that way.
  http::ClientResponse Send(const std::string& method, const std::string& target, const std::string& body,
                            const std::string& token, const std::string& content_type = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    http::TestClient client(server_->Addr());
    http::ClientResponse out;
    std::string error;
    EXPECT_TRUE(client.Do(method, target, headers, body, &out, &error)) << error;
    return out;
  }
  // An empty token stands for the server's own, which is the admin's: uploads made with it are
  // stored with admin_ as owner.
  http::ClientResponse Upload(const std::string& form, const std::string& token = "") {
    return Send("POST", "/api/v1/chat/attachments", form, token.empty() ? server_->token() : token,
                "multipart/form-data; boundary=BoUnDaRy");
  }
  http::ClientResponse Register(const core::Json& body, const std::string& token = "") {
    return Send("POST", "/api/v1/chat/artifacts/register", core::Marshal(body),
                token.empty() ? server_->token() : token);
  }
  // A body that is not JSON fails the test and yields a null value, so a caller does not
  // dereference a failed parse.
  core::Json Parsed(const http::ClientResponse& r) {
    auto body = core::Parse(r.body);
    EXPECT_TRUE(body) << r.body;
    return body ? *body : core::Json();
  }
  // Counts rows without naming an owner, so a refused request that left a row under some other
  // user would show too. A failed listing returns 0, but by then the expectation has already
  // failed the test.
  size_t StoredCount() {
    auto all = store::Artifacts(*ts_).ListArtifacts(0, 0);
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
  // Contents are files named by the artifact's id in a folder "artifacts" beside the database.
  // Tests use the path to remove a content while its row stays, or to see whether a delete took
  // the file along.
  fs::path ContentFile(const std::string& id) { return fs::path(ts_.DatabasePath()).parent_path() / "artifacts" / id; }
  // Replaces the file when it exists, which lets a test change a source after registering it. The
  // temporary stream closes at the end of its statement, so the next request sees the full
  // content.
  void WorkspaceFile(const std::string& relative, const std::string& content) {
    fs::create_directories((fs::path(workspace_) / relative).parent_path());
    std::ofstream(fs::path(workspace_) / relative, std::ios::binary) << content;
  }

  // Limits far below the defaults (images of 20 MiB in requests of 21 MiB,
  // checked on their own): a refusal at a limit is the same answer.
  static constexpr int64_t kImageLimit = int64_t{256} << 10;
  // 262144 bytes for the image and 65536 for the form around it, 327680 in all. The gap matters:
  // an image one byte over its limit must still fit into the request, or the cap would refuse it
  // with 400 before the image check could answer 413.
  static constexpr int64_t kRequestCap = kImageLimit + (int64_t{64} << 10);

  // The order of these members counts: each object is built from ones declared above it, and
  // destruction runs backwards, so the server goes first, then the handler it calls, and the store
  // last.
  store::TestStore ts_ = store::OpenTestStore();
  store::Artifacts artifact_rows_{*ts_};
  store::Projects projects_{*ts_};
  app::Artifacts artifacts_{artifact_rows_, projects_, kImageLimit};
  ArtifactHandler handler_{artifacts_, ts_.logger, kRequestCap};
  std::unique_ptr<api::TestAPIServer> server_;
  std::string admin_, project_, workspace_, foreign_;
};

// Neither the declared type nor the extension decides the media type; the bytes do. Of the file
// name, only the part after the last separator is kept, for both kinds of slash.
TEST_F(ArtifactRoutesTest, AnImageIsStoredByItsContentUnderItsBaseName) {
  // PNG bytes under a JPEG name and type, with a Windows path: the view must say image/png and
  // a.jpg.
  auto r = Upload(Form("file", "dir\\a.jpg", "image/jpeg", kPNG));
  ASSERT_EQ(r.status, 201) << r.body;
  core::Json view = Parsed(r)["attachment"];
  const std::string id = view["id"];
  EXPECT_TRUE(id.starts_with("art-"));
  // Comparing the marshalled text, not single fields, also pins the order of the fields and fails
  // on an extra one.
  EXPECT_EQ(core::Marshal(view), R"({"id":")" + id + R"(","name":"a.jpg","media_type":"image/png","size":16,)" +
                                     R"("content_url":"/api/v1/chat/attachments/)" + id + R"("})");
  // The owner and the metadata are not part of the attachment view, so they are read from the
  // store.
  auto stored = store::Artifacts(*ts_).GetArtifact(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, kPNG);
  EXPECT_EQ(stored->meta.owner_id, admin_);
  EXPECT_EQ(stored->meta.summary, "a.jpg");
  EXPECT_EQ(stored->meta.metadata, R"({"filename":"a.jpg","source":"chat_upload"})");

  auto gif = Upload(Form("file", "photos/b.png", "image/png", kGIF));
  ASSERT_EQ(gif.status, 201) << gif.body;
  EXPECT_EQ(Parsed(gif)["attachment"]["name"], "b.png");
  EXPECT_EQ(Parsed(gif)["attachment"]["media_type"], "image/gif");
}

TEST_F(ArtifactRoutesTest, UploadRefusalsStoreNothing) {
  constexpr size_t kLimit = kImageLimit;
  // 262145 bytes with the signature counted in, one over the image limit. The form adds far less
  // than 64 KiB, so the request stays under its cap and it is the image check that answers, with
  // 413.
  const std::string too_large = kPNG + std::string(kLimit + 1 - kPNG.size(), 'x');
  // This image breaks both limits, and the request cap wins: the body is cut off before the form
  // is parsed, so the answer is the 400 for a missing file and not the 413.
  const std::string body_over_cap = Form("file", "a.png", "image/png", kPNG + std::string(kRequestCap, 'x'));
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
    std::string message;
  };
  const std::string form_type = "multipart/form-data; boundary=BoUnDaRy";
  // The text and SVG cases declare an image type and are still refused, since the content decides.
  // A file name of a slash and two backslashes leaves nothing after its last separator and so
  // counts as no file, as does a part without a file name.
  for (const Case& c : std::vector<Case>{
           {"one byte over 20 MiB", Form("file", "a.png", "image/png", too_large), form_type, 413, "图片不能超过 20MB"},
           {"body over the cap", body_over_cap, form_type, 400, "请选择图片文件"},
           {"text named x.png", Form("file", "x.png", "image/png", "just some text"), form_type, 400,
            "仅支持 JPEG、PNG、GIF、WebP 图片"},
           {"an SVG image", Form("file", "x.svg", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>"),
            form_type, 400, "仅支持 JPEG、PNG、GIF、WebP 图片"},
           {"file part without a file name", Form("file", std::nullopt, "image/png", kPNG), form_type, 400,
            "请选择图片文件"},
           {"file name of separators only", Form("file", "/\\\\", "image/png", kPNG), form_type, 400, "请选择图片文件"},
           {"no part named file", Form("image", "a.png", "image/png", kPNG), form_type, 400, "请选择图片文件"},
           {"not a form", kPNG, "image/png", 400, "请选择图片文件"},
           {"a broken form", "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"", form_type, 400,
            "请选择图片文件"},
       }) {
    // Uses Send and not Upload because the content type is part of the case: "not a form" posts
    // bare PNG bytes as image/png.
    auto r = Send("POST", "/api/v1/chat/attachments", c.body, server_->token(), c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, ErrorAnswer("BAD_REQUEST", c.message)) << c.name;
  }
  EXPECT_EQ(StoredCount(), 0u);

  // An image of exactly the limit is accepted.
  auto at_limit = Upload(Form("file", "a.png", "image/png", kPNG + std::string(kLimit - kPNG.size(), 'x')));
  ASSERT_EQ(at_limit.status, 201) << at_limit.body;
  EXPECT_EQ(Parsed(at_limit)["attachment"]["size"], kLimit);
}

// Images of 20 MiB in upload requests of 21 MiB unless told otherwise.
TEST_F(ArtifactRoutesTest, TheDefaultLimitsAre20MiBImagesIn21MiBRequests) {
  const int64_t image = int64_t{20} << 20;
  app::Artifacts defaults(artifact_rows_, projects_);
  // Calls the application object directly, so that no request cap is involved and only the image
  // limit is tested: 20971521 bytes are refused and 20971520 are accepted.
  auto over = defaults.UploadImage(admin_, "a.png", kPNG + std::string(image + 1 - kPNG.size(), 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().refusal, app::ArtifactRefusal::kImageTooLarge);
  auto at_limit = defaults.UploadImage(admin_, "a.png", kPNG + std::string(image - kPNG.size(), 'x'));
  ASSERT_TRUE(at_limit) << at_limit.error().error.Message();
  EXPECT_EQ(at_limit->artifact.size, image);
  // This second handler serves no route; it is built without a cap argument only to read the
  // default, 20971520 + 1048576 = 22020096 bytes. The running server keeps the fixture's handler
  // with its small cap.
  EXPECT_EQ(ArtifactHandler(defaults, ts_.logger).max_request_bytes(), image + (int64_t{1} << 20));
}

// The upload reads its body through the cap itself: whatever length a
// request declares, no more than the cap and a byte is read before the
// refusal, which is the route's own JSON answer.
TEST_F(ArtifactRoutesTest, TheUploadBodyIsReadOnlyUpToItsCap) {
  const uint64_t cap = kRequestCap;
  http::TestClient client(server_->Addr());
  // Raw lets the declared and the sent length differ. The header announces 1 GiB while only 327681
  // bytes follow, so the server must answer without waiting for the rest.
  const std::string answer =
      client.Raw("POST /api/v1/chat/attachments HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + server_->token() +
                 "\r\nContent-Type: multipart/form-data; boundary=BoUnDaRy\r\nContent-Length: 1073741824\r\n\r\n" +
                 std::string(cap + 1, 'x'));
  // The raw answer holds status line, headers and body in one string, so the status is checked at
  // its start and the JSON body at its end.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with(ErrorAnswer("BAD_REQUEST", "请选择图片文件"))) << answer.substr(0, 400);
  EXPECT_EQ(StoredCount(), 0u);

  // Still behind the authentication gate, and for POST only.
  auto anonymous =
      http::TestClient(server_->Addr()).Post("/api/v1/chat/attachments", Form("file", "a.png", "image/png", kPNG));
  // The form is a valid upload, so only the missing token can be the reason for this refusal.
  EXPECT_EQ(anonymous.status, 401);
  auto get = Send("GET", "/api/v1/chat/attachments", "", server_->token());
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "POST");
  EXPECT_EQ(StoredCount(), 0u);
}

TEST_F(ArtifactRoutesTest, DownloadsAreTheOwnersOnlyAndNeverRunAsPages) {
  auto uploaded = Upload(Form("file", "a.png", "image/png", kPNG));
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  const std::string id = Parsed(uploaded)["attachment"]["id"];

  // Both paths serve the same artifact by its id, so a chat upload can also be fetched through the
  // artifact path, with the same headers.
  for (const std::string path : {"/api/v1/chat/attachments/", "/api/v1/chat/artifacts/"}) {
    auto own = Send("GET", path + id, "", server_->token());
    ASSERT_EQ(own.status, 200) << path << own.body;
    EXPECT_EQ(own.body, kPNG);
    EXPECT_EQ(own.headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(own.headers.Get("Content-Length"), "16");
    EXPECT_EQ(own.headers.Get("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(own.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(own.headers.Has("Content-Disposition"));

    // Two ways to miss: the real id asked for by user-b, and an unknown id asked for by the owner.
    // Both must give the same status and body, so that the answer does not reveal whether an id
    // exists for someone else.
    for (const std::string& target : {path + id, path + "art-missing"}) {
      auto other = Send("GET", target, "", target.ends_with(id) ? kOtherToken : server_->token());
      EXPECT_EQ(other.status, 404) << target;
      EXPECT_EQ(other.body, ErrorAnswer("CHAT_SESSION_NOT_FOUND", "图片不存在")) << target;
    }
  }

  // A record whose content file is gone is no image either.
  auto lost = Upload(Form("file", "lost.png", "image/png", kPNG));
  ASSERT_EQ(lost.status, 201) << lost.body;
  const std::string lost_id = Parsed(lost)["attachment"]["id"];
  // Takes away the content only; the row stays in the store, and the download must answer 404
  // rather than an empty image or a 500.
  ASSERT_TRUE(fs::remove(ContentFile(lost_id)));
  auto gone = Send("GET", "/api/v1/chat/attachments/" + lost_id, "", server_->token());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, ErrorAnswer("CHAT_SESSION_NOT_FOUND", "图片不存在"));

  WorkspaceFile("site/page.html", "<html><script>alert(1)</script></html>");
  // No media_type is given, so it comes from the .html extension. The page is served with its real
  // type, and the attachment disposition together with nosniff is what keeps a browser from
  // showing it.
  auto page = Register({{"project_id", project_}, {"path", "site/page.html"}});
  ASSERT_EQ(page.status, 201) << page.body;
  auto served =
      Send("GET", "/api/v1/chat/artifacts/" + Parsed(page)["artifact"]["id"].get<std::string>(), "", server_->token());
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(served.headers.Get("Content-Disposition"), "attachment");
  EXPECT_EQ(served.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(ArtifactRoutesTest, RegistersAWorkspaceFile) {
  WorkspaceFile("docs/r.md", "# report\n");
  // With only the two required fields, the type comes from the .md extension and the summary from
  // the base name; the size 9 is "# report" and its newline.
  auto r = Register({{"project_id", project_}, {"path", "docs/r.md"}});
  ASSERT_EQ(r.status, 201) << r.body;
  core::Json view = Parsed(r)["artifact"];
  const std::string id = view["id"];
  // The time of creation cannot be known beforehand, so it is copied from the answer: this checks
  // that the field is there and in its place, not its value. All other text is fixed.
  EXPECT_EQ(
      core::Marshal(view),
      R"({"id":")" + id + R"(","uri":"artifact://)" + id +
          R"(","media_type":"text/markdown; charset=utf-8","summary":"r.md","size":9,"metadata":{"project_id":")" +
          project_ + R"(","source":"project_workspace","workspace_path":"docs/r.md"},"content_url":)" +
          R"("/api/v1/chat/artifacts/)" + id + R"(","created_at":")" + view["created_at"].get<std::string>() + R"("})");

  // Given type and summary are trimmed; without an extension the type is
  // sniffed; keys match without regard to case and unknown ones are
  // ignored; the copy does not follow later changes of the file.
  WorkspaceFile("shots/frame", kPNG);
  auto given = Register({{"Project_ID", project_},
                         {"path", " shots/frame "},
                         {"media_type", " application/x-frame "},
                         {"summary", " 第一帧 "},
                         {"extra", 1}});
  ASSERT_EQ(given.status, 201) << given.body;
  EXPECT_EQ(Parsed(given)["artifact"]["media_type"], "application/x-frame");
  EXPECT_EQ(Parsed(given)["artifact"]["summary"], "第一帧");
  auto sniffed = Register({{"project_id", project_}, {"path", "shots/frame"}});
  ASSERT_EQ(sniffed.status, 201) << sniffed.body;
  EXPECT_EQ(Parsed(sniffed)["artifact"]["media_type"], "image/png");
  EXPECT_EQ(Parsed(sniffed)["artifact"]["summary"], "frame");
  WorkspaceFile("shots/frame", "changed");
  auto kept = store::Artifacts(*ts_).GetArtifact(Parsed(sniffed)["artifact"]["id"]);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->content, kPNG);

  // An archived project of the user is accepted.
  auto archived = store::Projects(*ts_).CreateProject(admin_, "Old");
  ASSERT_TRUE(archived);
  ASSERT_TRUE(store::Projects(*ts_).ArchiveProject(admin_, archived->id, archived->revision));
  // Written after archiving, so the case also needs the project's workspace folder to outlive the
  // archiving.
  std::ofstream(fs::path(archived->workspace_root) / "old.txt") << "old";
  auto old = Register({{"project_id", archived->id}, {"path", "old.txt"}});
  EXPECT_EQ(old.status, 201) << old.body;
}

TEST_F(ArtifactRoutesTest, RegisterRefusals) {
  WorkspaceFile("docs/r.md", "# report\n");
  // The link itself lies inside the workspace and its path is a plain relative name, so only
  // resolving it shows that it leads out.
  ASSERT_EQ(::symlink("/etc/passwd", (fs::path(workspace_) / "passwd").c_str()), 0);
  // Opening a pipe for reading blocks until a writer appears, so its type has to be checked before
  // the file is opened; otherwise the request would hang here.
  ASSERT_EQ(::mkfifo((fs::path(workspace_) / "pipe").c_str(), 0600), 0);
  {
    // The inner block closes the stream, so that the empty file exists before it is stretched to
    // 104857601 bytes, one over the limit.
    std::ofstream big(fs::path(workspace_) / "big.bin");
  }
  fs::resize_file(fs::path(workspace_) / "big.bin", (uint64_t{100} << 20) + 1);  // sparse
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  auto body = [](const std::string& project, const std::string& path) {
    return core::Marshal(core::Json{{"project_id", project}, {"path", path}});
  };
  // The foreign project comes with a path that would be refused by itself, and the 404 shows that
  // the project is checked before the path. The last six cases share one message: a body that
  // cannot be read is answered like one whose fields are missing, and a path of blanks is trimmed
  // to an empty one.
  for (const Case& c : std::vector<Case>{
           {"climbs out", body(project_, "../x"), 400, "BAD_REQUEST", "路径必须是 Project workspace 内的相对路径"},
           {"absolute", body(project_, "/etc/passwd"), 400, "BAD_REQUEST", "路径必须是 Project workspace 内的相对路径"},
           {"link out", body(project_, "passwd"), 400, "BAD_REQUEST", "路径不能通过符号链接越出 Project workspace"},
           {"missing", body(project_, "docs/none.md"), 400, "BAD_REQUEST", "工作区路径不存在"},
           {"a folder", body(project_, "docs"), 400, "BAD_REQUEST", "只能登记 Project workspace 内的普通文件"},
           {"a pipe", body(project_, "pipe"), 400, "BAD_REQUEST", "只能登记 Project workspace 内的普通文件"},
           {"over 100 MiB", body(project_, "big.bin"), 413, "BAD_REQUEST", "Artifact 文件不能超过 100MB"},
           {"another user's project, checked first", body(foreign_, "../x"), 404, "CHAT_SESSION_NOT_FOUND",
            "Project 不存在"},
           {"no such project", body("proj-none", "docs/r.md"), 404, "CHAT_SESSION_NOT_FOUND", "Project 不存在"},
           {"empty body", "", 400, "BAD_REQUEST", "project_id 和 path 不能为空"},
           {"not JSON", "{", 400, "BAD_REQUEST", "project_id 和 path 不能为空"},
           {"not an object", "[1]", 400, "BAD_REQUEST", "project_id 和 path 不能为空"},
           {"wrong type", R"({"project_id":1,"path":"docs/r.md"})", 400, "BAD_REQUEST", "project_id 和 path 不能为空"},
           {"no project", body("", "docs/r.md"), 400, "BAD_REQUEST", "project_id 和 path 不能为空"},
           {"blank path", body(project_, " \t "), 400, "BAD_REQUEST", "project_id 和 path 不能为空"},
       }) {
    auto r = Send("POST", "/api/v1/chat/artifacts/register", c.body, server_->token());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, ErrorAnswer(c.code, c.message)) << c.name;
  }
  // One check after all cases is enough, since the test's store starts empty and none of them may
  // leave a row.
  EXPECT_EQ(StoredCount(), 0u);
}

TEST_F(ArtifactRoutesTest, ListsTheUsersArtifactsNewestFirstWithoutTotal) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = Upload(Form("file", "p" + std::to_string(i) + ".png", "image/png", kPNG));
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(Parsed(r)["attachment"]["id"]);
  }
  // An artifact of user-b, which must not show up in the admin's list: the count below stays at 3.
  ASSERT_EQ(Upload(Form("file", "b.png", "image/png", kPNG), kOtherToken).status, 201);

  // A page size over the maximum is lowered to 200 and not refused, and the answer names the size
  // in use.
  auto all = Parsed(Send("GET", "/api/v1/chat/artifacts?page_size=500", "", server_->token()));
  EXPECT_FALSE(all.contains("total"));
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["page_size"], 200);
  ASSERT_EQ(all["artifacts"].size(), 3u);
  std::vector<std::string> listed;
  for (const auto& a : all["artifacts"]) listed.push_back(a["id"]);
  // Newest first, ties by id.
  auto rows = store::Artifacts(*ts_).ListArtifactsByOwner(admin_, 0, 0);
  // The expected order is read from the store, because uploads this close together may share a
  // creation time and then sort by id, not by the order they were made in.
  ASSERT_TRUE(rows);
  std::vector<std::string> want;
  for (const auto& row : *rows) want.push_back(row.id);
  EXPECT_EQ(listed, want);
  // Shows that the listed ids are the three uploads in whatever order. This form of is_permutation
  // reads as many ids as were listed, which the size check above has fixed at 3.
  EXPECT_TRUE(std::is_permutation(listed.begin(), listed.end(), ids.begin()));
  const core::Json& first = all["artifacts"][0];
  EXPECT_EQ(first["metadata"]["source"], "chat_upload");
  EXPECT_EQ(first["content_url"], "/api/v1/chat/artifacts/" + first["id"].get<std::string>());

  // Page 2 with two per page skips the first two of three and holds only the last, listed[2].
  auto second = Parsed(Send("GET", "/api/v1/chat/artifacts?page=2&page_size=2", "", server_->token()));
  ASSERT_EQ(second["artifacts"].size(), 1u);
  EXPECT_EQ(second["artifacts"][0]["id"], listed[2]);
  // A page past the end is an empty list and not an error; the 50 is the page size used when none
  // is asked for.
  auto beyond = Parsed(Send("GET", "/api/v1/chat/artifacts?page=9", "", server_->token()));
  EXPECT_EQ(core::Marshal(beyond), R"({"artifacts":[],"page":9,"page_size":50})");
}

TEST_F(ArtifactRoutesTest, AReferencedArtifactIsDeletedOnlyWhenForced) {
  auto uploaded = Upload(Form("file", "a.png", "image/png", kPNG));
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  const std::string id = Parsed(uploaded)["attachment"]["id"];
  // Writes messages straight into the table, each with the artifact's id in a JSON array, as in
  // ["art-..."]. The three rows are the 3 that the refusal reports.
  for (int i = 0; i < 3; ++i) {
    auto conn = ts_.Raw();
    auto inserted = conn.Exec(
        "INSERT INTO chat_messages (id, session_id, message_json, artifact_refs, created_at) VALUES (?, 'cs-1', '{}', "
        "?, ?)",
        {"msg-" + std::to_string(i), R"([")" + id + R"("])", core::Time::Now()});
    ASSERT_TRUE(inserted) << inserted.error().Message();
  }
  const std::string referenced =
      ErrorAnswer("ARTIFACT_REFERENCED", "Artifact 仍被 3 条消息引用；确认强制删除后历史将显示缺失");
  // Spellings outside the accepted ones count as not forced and are not an error of their own, so
  // each gets the same 409 as a request without the parameter.
  for (const std::string query : {"", "?force=yes", "?force=0", "?force=TrUe"}) {
    auto r = Send("DELETE", "/api/v1/chat/artifacts/" + id + query, "", server_->token());
    EXPECT_EQ(r.status, 409) << query;
    EXPECT_EQ(r.body, referenced) << query;
  }
  // Being forced does not get past ownership: user-b is told that the artifact does not exist, and
  // its content file must still be there afterwards.
  auto foreign = Send("DELETE", "/api/v1/chat/artifacts/" + id + "?force=true", "", kOtherToken);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, ErrorAnswer("CHAT_SESSION_NOT_FOUND", "Artifact 不存在"));
  ASSERT_TRUE(fs::exists(ContentFile(id)));

  auto forced = Send("DELETE", "/api/v1/chat/artifacts/" + id + "?force=true", "", server_->token());
  EXPECT_EQ(forced.status, 204) << forced.body;
  EXPECT_EQ(forced.body, "");
  // A forced delete takes both halves of the artifact, the content file and the row, so a second
  // delete finds nothing and answers 404.
  EXPECT_FALSE(fs::exists(ContentFile(id)));
  EXPECT_FALSE(store::Artifacts(*ts_).GetArtifactMeta(id));
  auto again = Send("DELETE", "/api/v1/chat/artifacts/" + id, "", server_->token());
  EXPECT_EQ(again.status, 404);

  // Without references no force is needed; each true spelling forces.
  for (const std::string spelling : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Each spelling gets a fresh artifact with its own reference, because the delete before it has
    // used up the last one. Without that reference the 204 would prove nothing about force.
    auto made = Upload(Form("file", "a.png", "image/png", kPNG));
    ASSERT_EQ(made.status, 201);
    const std::string other = Parsed(made)["attachment"]["id"];
    {
      // The inner block closes the raw connection before the server is asked to delete. The
      // message id joins the spelling and the artifact id, which keeps the rows of the six rounds
      // apart.
      auto conn = ts_.Raw();
      ASSERT_TRUE(
          conn.Exec("INSERT INTO chat_messages (id, session_id, message_json, artifact_refs, created_at) "
                    "VALUES (?, 'cs-1', '{}', ?, ?)",
                    {"msg-" + spelling + other, R"([")" + other + R"("])", core::Time::Now()}));
    }
    EXPECT_EQ(Send("DELETE", "/api/v1/chat/artifacts/" + other + "?force=" + spelling, "", server_->token()).status,
              204)
        << spelling;
  }
  auto plain = Upload(Form("file", "a.png", "image/png", kPNG));
  EXPECT_EQ(Send("DELETE", "/api/v1/chat/artifacts/" + Parsed(plain)["attachment"]["id"].get<std::string>(), "",
                 server_->token())
                .status,
            204);
}

}  // namespace
}  // namespace talveron::server::chatapi
