// The transfer table, download grants and the announcement of pilot
// artifacts.
#include <gtest/gtest.h>

#include "internal/robot/errors.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/artifacts.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

// Runs a Service against a test store with one fake clock for both, so advancing clock_ moves
// grant expiry and record timestamps together.
class Transfers : public ::testing::Test {
 protected:
  // The project belongs to "u1", which decides which artifacts the download tests may reference.
  void SetUp() override {
    auto project = store::Projects(*ts_).CreateProject("u1", "P");
    ASSERT_TRUE(project) << project.error().Message();
    project_id_ = project->id;
  }

  // Saves and returns a running execution. The id is always "e1", so a second call in a test saves
  // under the same id with other references. Revision 3 differs from the device revisions 1 and 2,
  // which lets the tests tell the two apart.
  store::RobotExecution Execution(const std::string& pilot, std::vector<std::string> refs = {}) {
    store::RobotExecution exec;
    exec.id = "e1";
    exec.project_id = project_id_;
    exec.robot_id = "r1";
    exec.pilot_instance_id = pilot;
    exec.request_key = "k1";
    exec.status = "running";
    exec.artifact_refs = std::move(refs);
    exec.revision = 3;
    exec.created_at = exec.updated_at = clock_.Now();
    EXPECT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(exec));
    return exec;
  }

  // Stores a small text artifact and returns its id, or "" on failure. EXPECT is used because
  // ASSERT can't return from a function that has a result.
  std::string Artifact(const std::string& owner) {
    auto a = store::Artifacts(*ts_).PutUserArtifact(owner, "text/plain", "s", "{}", "hello");
    EXPECT_TRUE(a) << a.error().Message();
    return a ? a->id : "";
  }

  // The token is left empty so that AddTransfer generates one. Expiry is counted from the fake
  // clock's current time.
  Transfer Grant(std::string mode, std::string pilot = "p1") {
    Transfer t;
    t.mode = std::move(mode);
    t.pilot_instance_id = std::move(pilot);
    t.expires_at = clock_.Now().Add(kTransferLifetime);
    return t;
  }

  // Declaration order matters: members are built from top to bottom, and the store needs the
  // clock, the areas need the store, and the service needs the areas, the sink and the clock.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  TestStoreAreas areas_{*ts_};
  Service svc_{areas_.Areas(), sink_, clock_};
  std::string project_id_;
};

// Covers the three ways a token can be used: looked up by pilot, taken repeatedly for a download,
// and taken once for an upload.
TEST_F(Transfers, TokensAreTakenByModeAndUploadsOnlyOnce) {
  const std::string download = svc_.AddTransfer(Grant(std::string(kTransferArtifactDownload)));
  const std::string upload = svc_.AddTransfer(Grant(std::string(kTransferArtifactUpload)));
  EXPECT_TRUE(ValidTransferToken(download));
  EXPECT_NE(download, upload);

  // Another pilot's lookup fails but leaves the grant in place, as the next line shows.
  EXPECT_TRUE(core::Is(svc_.FindTransfer(download, "p2").error(), ErrTransferUnavailable));
  EXPECT_TRUE(svc_.FindTransfer(download, "p1"));
  EXPECT_TRUE(svc_.TakeTransfer(download, kTransferArtifactDownload));
  EXPECT_TRUE(svc_.TakeTransfer(download, kTransferArtifactDownload));  // downloads stay

  EXPECT_TRUE(core::Is(svc_.TakeTransfer(upload, kTransferArtifactDownload).error(), ErrTransferUnavailable));
  EXPECT_FALSE(svc_.FindTransfer(upload, "p1"));  // another mode removes it

  // The first upload grant was lost to the wrong mode, so single use needs a fresh one.
  const std::string again = svc_.AddTransfer(Grant(std::string(kTransferArtifactUpload)));
  EXPECT_TRUE(svc_.TakeTransfer(again, kTransferArtifactUpload));
  EXPECT_EQ(svc_.TakeTransfer(again, kTransferArtifactUpload).error().Message(), "传输不存在或已经失效");
}

// Follows one grant across its expiry. At exactly the lifetime it is still found, since the
// comparison is strict; one second later it is refused.
TEST_F(Transfers, ExpiredGrantsAreRefusedAndSweptByTheNextGrant) {
  const std::string old = svc_.AddTransfer(Grant(std::string(kTransferArtifactDownload)));
  clock_.Advance(kTransferLifetime);
  EXPECT_TRUE(svc_.FindTransfer(old, "p1"));  // valid up to its expiry
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(svc_.FindTransfer(old, "p1"));
  // A refused lookup removes nothing, so the expired grant still counts.
  EXPECT_EQ(svc_.Transfers(), 1u);
  const std::string fresh = svc_.AddTransfer(Grant(std::string(kTransferPackageDownload)));
  // Still one entry: adding the new grant swept the old one first. Without the sweep the count
  // would be 2.
  EXPECT_EQ(svc_.Transfers(), 1u);
  EXPECT_TRUE(svc_.FindTransfer(fresh, "p1"));
}

// Two usable references must give two grants in the same order; each refused kind of reference
// must fail the whole call with its own message.
TEST_F(Transfers, DownloadGrantsFollowTheReferencesOfOwnedArtifacts) {
  const std::string a = Artifact("u1");
  // An artifact without an owner is open to every project, so this reference is accepted beside
  // the one owned by "u1".
  const std::string b = Artifact("");
  const std::string foreign = Artifact("u2");
  auto grants = svc_.AuthorizeArtifactDownloads(Execution("p1", {"artifact://" + a, "artifact://" + b}));
  ASSERT_TRUE(grants) << grants.error().Message();
  ASSERT_EQ(grants->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const core::Json& entry = (*grants)[i];
    // Exactly "ref" and "url"; nothing else from the grant appears in the list.
    EXPECT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry["ref"], "artifact://" + (i == 0 ? a : b));
    const std::string url = entry["url"];
    ASSERT_TRUE(url.starts_with(kTransferPathPrefix));
    // Cutting the path prefix off the URL leaves the token, which must lead back to the stored
    // grant.
    auto t = svc_.FindTransfer(url.substr(kTransferPathPrefix.size()), "p1");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mode, kTransferArtifactDownload);
    EXPECT_EQ(t->artifact_id, i == 0 ? a : b);
    EXPECT_EQ(t->execution_id, "e1");
  }
  // An empty reference list gives an empty array, not an error.
  EXPECT_EQ(svc_.AuthorizeArtifactDownloads(Execution("p1"))->size(), 0u);

  struct Case {
    std::string ref;
    std::string want;
  };
  // In order: a bare id without the prefix, an artifact of another owner, and a well-formed
  // reference to an unknown id, where the store's own error is passed on.
  for (const Case& c : std::vector<Case>{{a, "非法 ArtifactRef " + a},
                                         {"artifact://" + foreign, "Artifact " + foreign + " 不属于项目所有者"},
                                         {"artifact://art-missing", "记录不存在"}}) {
    auto refused = svc_.AuthorizeArtifactDownloads(Execution("p1", {c.ref}));
    ASSERT_FALSE(refused) << c.ref;
    EXPECT_EQ(refused.error().Message(), c.want);
  }
}

// Sends an announcement through HandlePilotEvent and follows it into the mapping, the device
// stream, the project's sink, the pilot's command queue and the grant table.
TEST_F(Transfers, AnnouncementRecordsThePendingArtifactAndGrantsItsUpload) {
  store::RobotPilot p;
  p.pilot_instance_id = "p1";
  p.robot_id = "r1";
  // The pilot must be connected, or sending the upload command fails with ErrPilotOffline. Its
  // queue is read further down.
  auto reg = svc_.Connect(p);
  ASSERT_TRUE(reg);
  Execution("p1");
  // Subscribing at the current sequence and clearing the sink separate the announcement's events
  // from those of the setup.
  auto devices = svc_.SubscribeDevices(svc_.DeviceSequence());
  ASSERT_TRUE(devices);
  sink_.Clear();

  const core::Json payload = {{"execution_id", "e1"},
                              {"local_artifact_id", "a1"},
                              {"media_type", "image/png"},
                              {"summary", 7},
                              {"size_bytes", 12.7}};
  ASSERT_TRUE(svc_.HandlePilotEvent("p1", "artifact.announce", 4, payload));

  auto mapping = store::RobotExecutions(*ts_).GetRobotArtifactMapping("p1", "a1");
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->status, "pending");
  EXPECT_EQ(mapping->size_bytes, 12);
  EXPECT_EQ(mapping->media_type, "image/png");
  EXPECT_EQ(mapping->summary, "");

  auto device = devices->events->TryReceive();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->type, "artifact_sync.announced");
  EXPECT_EQ(device->resource_id, "p1/a1");
  EXPECT_EQ(device->payload["artifact_sync"]["size_bytes"], 12);
  // No server artifact exists yet, so the view has no reference.
  EXPECT_FALSE(device->payload["artifact_sync"].contains("ref"));
  ASSERT_EQ(sink_.Events().size(), 1u);
  EXPECT_EQ(sink_.Events()[0].resource_id, "a1");
  // The project's event carries the execution's revision 3, not the device revision 1.
  EXPECT_EQ(sink_.Events()[0].revision, 3);

  auto command = reg->commands->TryReceive();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->type, "artifact.upload");
  EXPECT_EQ(command->payload["execution_id"], "e1");
  EXPECT_EQ(command->payload["local_artifact_id"], "a1");
  const std::string url = command->payload["upload_url"];
  ASSERT_TRUE(url.starts_with(kTransferPathPrefix));
  EXPECT_TRUE(ValidTransferToken(url.substr(kTransferPathPrefix.size())));
  auto upload = svc_.FindTransfer(url.substr(kTransferPathPrefix.size()), "p1");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->mode, kTransferArtifactUpload);
  EXPECT_EQ(upload->media_type, "image/png");

  // The payload is the valid one from above, but "e1" belongs to "p1", so the sender alone makes
  // it fail.
  EXPECT_EQ(svc_.HandlePilotEvent("p2", "artifact.announce", 5, payload).error().Message(),
            "Artifact 不属于当前 Pilot");
  EXPECT_EQ(svc_.HandlePilotEvent("p1", "artifact.announce", 6, core::Json{{"execution_id", "e1"}}).error().Message(),
            "artifact.announce 缺少 execution_id 或 local_artifact_id");
}

// Completes an upload whose announcement found the pilot offline, which shows that the pending
// mapping outlives the failed command.
TEST_F(Transfers, ACompletedUploadSyncsTheMappingAndIsPublishedThreeWays) {
  Execution("p1");
  // The pilot is offline: the mapping is recorded, the upload not sent.
  auto announced = svc_.AnnounceArtifact("p1", core::Json{{"execution_id", "e1"}, {"local_artifact_id", "a1"}});
  ASSERT_FALSE(announced);
  EXPECT_TRUE(core::Is(announced.error(), ErrPilotOffline));
  // Built by hand because AnnounceArtifact doesn't return its token. Completion reads just the
  // pilot, execution and local artifact ids from it.
  Transfer upload = Grant(std::string(kTransferArtifactUpload));
  upload.execution_id = "e1";
  upload.local_artifact_id = "a1";
  auto devices = svc_.SubscribeDevices(svc_.DeviceSequence());
  ASSERT_TRUE(devices);
  sink_.Clear();
  // Moves time on so that updated_at can show the completion time instead of the announcement
  // time.
  clock_.Advance(std::chrono::seconds(5));

  ASSERT_TRUE(svc_.CompleteArtifactUpload(upload, "art-1", 40));
  auto mapping = store::RobotExecutions(*ts_).GetRobotArtifactMapping("p1", "a1");
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->status, "synced");
  EXPECT_EQ(mapping->server_artifact_id, "art-1");
  EXPECT_EQ(mapping->size_bytes, 40);
  EXPECT_EQ(mapping->updated_at, clock_.Now());

  auto device = devices->events->TryReceive();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->type, "artifact_sync.synced");
  EXPECT_EQ(device->resource_revision, 2);
  EXPECT_EQ(device->payload["artifact_sync"]["ref"], "artifact://art-1");
  // The execution event reaches the device stream as well, after the sync event, so both the
  // stream and the sink see two events in the same order.
  auto published = devices->events->TryReceive();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->type, "robot.artifact.synced");
  ASSERT_EQ(sink_.Events().size(), 2u);
  EXPECT_EQ(sink_.Events()[0].resource_id, "art-1");
  EXPECT_EQ(sink_.Events()[0].type, "artifact_sync.synced");
  EXPECT_EQ(sink_.Events()[1].type, "robot.artifact.synced");

  // Without a mapping nothing is published.
  sink_.Clear();
  // "a9" was never announced, so the mapping lookup fails first.
  upload.local_artifact_id = "a9";
  EXPECT_FALSE(svc_.CompleteArtifactUpload(upload, "art-2", 1));
  EXPECT_TRUE(sink_.Events().empty());
}

}  // namespace
}  // namespace talveron::robot
