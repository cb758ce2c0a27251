// The transfer table: grants, takes and the announcement of pilot artifacts.
#include <utility>

#include "internal/robot/errors.h"
#include "internal/robot/service.h"
#include "internal/store/artifacts.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::robot {

namespace {

// Returns the string under key, or "" when the key is missing or holds another type. An
// announcement with the number 7 as its summary is therefore accepted and recorded with an empty
// summary.
std::string AnnouncedString(const core::Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : "";
}

// An integer, or a number with its fraction dropped; 0 otherwise.
int64_t AnnouncedInteger(const core::Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // The cast drops the fraction toward zero, so an announced 12.7 becomes 12.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

}  // namespace

// Each of the 24 random bytes becomes two hex digits, which gives the 48 characters that
// ValidTransferToken demands. Change both together.
std::string TransferToken() { return core::HexEncode(core::RandomBytes(24)); }

// Checks the form alone: 48 characters from 0-9 and a-f. Uppercase digits are refused, and whether
// the token was ever granted is for TakeTransfer and FindTransfer to decide.
bool ValidTransferToken(std::string_view token) {
  if (token.size() != 48) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Builds the JSON shared by the device events and the project events about a mapping. The
// mapping's action_id and observation_id are not part of it.
core::Json TransferView(const store::RobotArtifactMapping& m) {
  core::Json view = {{"pilot_instance_id", m.pilot_instance_id},
                     {"local_artifact_id", m.local_artifact_id},
                     {"server_artifact_id", m.server_artifact_id},
                     {"execution_id", m.execution_id},
                     {"media_type", m.media_type},
                     {"summary", m.summary},
                     {"size_bytes", m.size_bytes},
                     {"status", m.status},
                     {"updated_at", m.updated_at.FormatRFC3339Nano()}};
  // A mapping has no server id until its upload completes, so "ref" is absent rather than empty
  // before that. Receivers can tell by the key whether the artifact can be referenced.
  if (!m.server_artifact_id.empty()) {
    view["ref"] = std::string(store::kArtifactRefPrefix) + m.server_artifact_id;
  }
  return view;
}

// Stores a grant under its own token, or under a new one if it has none, and returns that token. A
// grant already stored under the same token is replaced. The method locks mu_ itself, so it must
// not be called with the lock held.
std::string Service::AddTransfer(Transfer transfer) {
  if (transfer.token.empty()) transfer.token = TransferToken();
  // Copied before the move below, which leaves transfer's own token unspecified.
  std::string token = transfer.token;
  const core::Time now = Now();
  core::MutexLock lock(mu_);
  // Expired grants that nobody presents again are removed here, so the table shrinks when the next
  // grant arrives, not on a timer. A grant whose expiry equals now is kept, as in the lookups
  // below.
  std::erase_if(transfers_, [&](const auto& entry) { return now.After(entry.second.expires_at); });
  transfers_[token] = std::move(transfer);
  return token;
}

// Redeems a token for one mode. An unknown token, a wrong mode and an expired grant all give the
// same error, so the caller can't tell them apart.
core::Result<Transfer> Service::TakeTransfer(const std::string& token, std::string_view mode) {
  const core::Time now = Now();
  core::MutexLock lock(mu_);
  auto it = transfers_.find(token);
  if (it == transfers_.end()) return core::Fail(ErrTransferUnavailable);
  // A mismatch also removes the grant: an upload token presented as a download is gone for the
  // upload too.
  if (it->second.mode != mode || now.After(it->second.expires_at)) {
    transfers_.erase(it);
    return core::Fail(ErrTransferUnavailable);
  }
  // Copied out because the erase below destroys the entry that it points to.
  Transfer transfer = it->second;
  // An upload token works once. Grants of other modes stay and can be taken again until they
  // expire.
  if (mode == kTransferArtifactUpload) transfers_.erase(it);
  return transfer;
}

// Looks a grant up for one pilot without using it up. It holds just a reader lock, so an expired
// entry is refused but left in the table, and the mode is for the caller to check.
core::Result<Transfer> Service::FindTransfer(const std::string& token, const std::string& pilot_instance_id) const {
  const core::Time now = Now();
  core::ReaderLock lock(mu_);
  auto it = transfers_.find(token);
  if (it == transfers_.end() || it->second.pilot_instance_id != pilot_instance_id || now.After(it->second.expires_at)) {
    return core::Fail(ErrTransferUnavailable);
  }
  return it->second;
}

// Counts the entries in the table, including expired ones that have not been swept yet.
size_t Service::Transfers() const {
  core::ReaderLock lock(mu_);
  return transfers_.size();
}

// Turns the execution's artifact references into {"ref", "url"} pairs in the same order, adding
// one download grant for each. The first reference that fails ends the call with an error, and no
// list is returned.
core::Result<core::Json> Service::AuthorizeArtifactDownloads(const store::RobotExecution& execution) {
  core::Json downloads = core::Json::array();
  // Without references the project is not looked up at all, and the result is an empty array
  // rather than an error.
  if (!execution.artifact_refs || execution.artifact_refs->empty()) return downloads;
  auto project = projects_.GetProject(execution.project_id);
  if (!project) return core::Fail(project.error());
  for (const std::string& ref : *execution.artifact_refs) {
    if (!ref.starts_with(store::kArtifactRefPrefix)) return core::Fail("非法 ArtifactRef " + ref);
    const std::string artifact_id = ref.substr(store::kArtifactRefPrefix.size());
    auto meta = artifacts_.GetArtifactMeta(artifact_id);
    if (!meta) return core::Fail(meta.error());
    // An artifact with an empty owner may be used by any project; otherwise its owner must be the
    // project's owner.
    if (!meta->owner_id.empty() && meta->owner_id != project->owner_id) {
      return core::Fail("Artifact " + artifact_id + " 不属于项目所有者");
    }
    Transfer grant;
    grant.mode = kTransferArtifactDownload;
    // Ties the grant to the execution's pilot: FindTransfer refuses the token for any other pilot
    // id.
    grant.pilot_instance_id = execution.pilot_instance_id;
    grant.execution_id = execution.id;
    grant.artifact_id = artifact_id;
    grant.expires_at = Now().Add(kTransferLifetime);
    const std::string token = AddTransfer(std::move(grant));
    downloads.push_back({{"ref", ref}, {"url", std::string(kTransferPathPrefix) + token}});
  }
  return downloads;
}

// Sends the same payload to two streams. Device listeners get it under "pilot/local id" with
// device_revision, while the project's listeners get it under resource_id with the execution's own
// revision.
void Service::PublishArtifactSync(const store::RobotArtifactMapping& mapping, const store::RobotExecution& execution,
                                  const std::string& event_type, const std::string& resource_id,
                                  int64_t device_revision) {
  const core::Json payload = {{"artifact_sync", TransferView(mapping)}};
  PublishDevice("artifact_sync", mapping.pilot_instance_id + "/" + mapping.local_artifact_id, event_type,
                device_revision, payload);
  events_.PublishRobotEvent(execution.project_id, "artifact_sync", resource_id, event_type, execution.revision,
                            payload);
}

// Records an announced artifact as pending, publishes it, then grants an upload and sends the
// pilot its URL. The mapping must be saved before the command goes out, because
// CompleteArtifactUpload looks it up. If the command can't be sent, the error is returned while
// the pending mapping and the grant remain.
core::Status Service::AnnounceArtifact(const std::string& pilot_instance_id, const core::Json& payload) {
  // A payload that is not an object is read as an empty one and so ends at the missing-id error
  // below.
  const core::Json& object = payload.is_object() ? payload : core::Json::object();
  const std::string execution_id = AnnouncedString(object, "execution_id");
  const std::string local_artifact_id = AnnouncedString(object, "local_artifact_id");
  if (execution_id.empty() || local_artifact_id.empty()) {
    return core::Fail("artifact.announce 缺少 execution_id 或 local_artifact_id");
  }
  auto execution = executions_.GetRobotExecution(execution_id);
  if (!execution) return core::Fail(execution.error());
  // The execution id comes from the payload, so it must be matched against the pilot that sent the
  // event.
  if (execution->pilot_instance_id != pilot_instance_id) return core::Fail("Artifact 不属于当前 Pilot");

  store::RobotArtifactMapping mapping;
  mapping.pilot_instance_id = pilot_instance_id;
  mapping.local_artifact_id = local_artifact_id;
  mapping.execution_id = execution_id;
  mapping.action_id = AnnouncedString(object, "action_id");
  mapping.observation_id = AnnouncedString(object, "observation_id");
  mapping.media_type = AnnouncedString(object, "media_type");
  mapping.summary = AnnouncedString(object, "summary");
  mapping.size_bytes = AnnouncedInteger(object, "size_bytes");
  mapping.status = store::kArtifactPending;
  mapping.updated_at = Now();
  if (auto saved = executions_.SaveRobotArtifactMapping(mapping); !saved) return saved;
  // Device revision 1 stands for the announcement and 2 for the finished upload. The resource id
  // is the local one, as no server id exists yet.
  PublishArtifactSync(mapping, *execution, "artifact_sync.announced", local_artifact_id, 1);

  Transfer grant;
  grant.mode = kTransferArtifactUpload;
  grant.pilot_instance_id = pilot_instance_id;
  grant.execution_id = execution_id;
  grant.local_artifact_id = local_artifact_id;
  grant.media_type = mapping.media_type;
  grant.summary = mapping.summary;
  grant.expires_at = Now().Add(kTransferLifetime);
  const std::string token = AddTransfer(std::move(grant));
  auto sent = SendCommand(pilot_instance_id, "artifact.upload",
                          core::Json{{"execution_id", execution_id},
                                     {"local_artifact_id", local_artifact_id},
                                     {"upload_url", std::string(kTransferPathPrefix) + token}});
  if (!sent) return core::Fail(sent.error());
  return core::Ok();
}

// Moves the mapping found by the transfer's pilot and local artifact id to synced, then publishes
// the change. Without a mapping from an earlier announcement it fails before saving or publishing
// anything.
core::Status Service::CompleteArtifactUpload(const Transfer& transfer, const std::string& artifact_id, int64_t size) {
  auto mapping = executions_.GetRobotArtifactMapping(transfer.pilot_instance_id, transfer.local_artifact_id);
  if (!mapping) return core::Fail(mapping.error());
  mapping->server_artifact_id = artifact_id;
  mapping->status = store::kArtifactSynced;
  // The size passed in for the upload replaces the one the pilot announced.
  mapping->size_bytes = size;
  mapping->updated_at = Now();
  if (auto saved = executions_.SaveRobotArtifactMapping(*mapping); !saved) return saved;
  // The execution supplies the project and the revision that the events carry.
  auto execution = executions_.GetRobotExecution(transfer.execution_id);
  if (!execution) return core::Fail(execution.error());
  PublishArtifactSync(*mapping, *execution, "artifact_sync.synced", artifact_id, 2);
  PublishExecution("robot.artifact.synced", core::Json{{"artifact_sync", TransferView(*mapping)}}, *execution);
  return core::Ok();
}

}  // namespace talveron::robot
