/*
 * Turns heartbeat and manifest JSON into ability records, judges whether each record can be used,
 * and matches records to the roles a deployment asks for. DiscoveredAbility is the shared state:
 * WalkManifest fills its role, tasks, actions and error_text from the decoded manifest, and the
 * later steps read them. Run it before BindRoles, because selection depends on the role and on an
 * empty error_text. BindRoles then marks the chosen records as selected, so AbilityViews shows the
 * selection only when called after it.
 */
#include "internal/pilot/discovery/pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::pilot::discovery {

namespace {

// schema.config of a manifest.
struct ManifestConfig {
  core::Json open_api_v3_schema;  // object, or null
};
constexpr auto kManifestConfigFields = core::Fields<ManifestConfig>(
    "ManifestConfig", core::Field("openAPIV3Schema", &ManifestConfig::open_api_v3_schema).Object());

struct ManifestSchema {
  std::optional<ManifestConfig> config;
};
constexpr auto kManifestSchemaFields =
    core::Fields<ManifestSchema>("ManifestSchema", core::Field("config", &ManifestSchema::config));

// Mirrors the nesting of the JSON, {"schema": {"config": {"openAPIV3Schema": {...}}}, "tasks":
// [...]}, which DecodeManifest flattens into an AbilityManifest.
struct ManifestDocument {
  std::optional<ManifestSchema> schema;
  std::vector<ManifestTask> tasks;
};
constexpr auto kManifestDocumentFields =
    core::Fields<ManifestDocument>("AbilityManifest", core::Field("schema", &ManifestDocument::schema),
                                   core::Field("tasks", &ManifestDocument::tasks));

// Not called by name here. Argument-dependent lookup can find it when the nested config field is
// decoded, and the attribute silences the unused-function warning.
[[maybe_unused]] core::Status FromJson(const core::Json& value, ManifestConfig& out) {
  return kManifestConfigFields.FromJson(value, out);
}
[[maybe_unused]] core::Status FromJson(const core::Json& value, ManifestSchema& out) {
  return kManifestSchemaFields.FromJson(value, out);
}

bool Blank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// text passes through intact.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The state is compared without regard to case, so "Running" counts. Any error_text rules the
// record out, whatever its heartbeat says.
bool Serviceable(const DiscoveredAbility& record) {
  std::string state = LowerASCII(record.heartbeat.state);
  return (state == "running" || state == "standby") && record.error_text.empty();
}

// A type name of a JSON value for messages.
std::string Describe(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::null:
      return "null";
    case core::Json::value_t::boolean:
      return "布尔值";
    case core::Json::value_t::array:
      return "列表";
    case core::Json::value_t::object:
      return "对象";
    case core::Json::value_t::string:
      return "字符串";
    // Integers and floating-point values are separate kinds but read alike in a message.
    default:
      return "数字";
  }
}

}  // namespace

core::Json ToJson(const AbilityHeartbeat& rec) { return kAbilityHeartbeatFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, AbilityHeartbeat& out) {
  return kAbilityHeartbeatFields.FromJson(value, out);
}
core::Json ToJson(const ManifestTask& rec) { return kManifestTaskFields.ToJson(rec); }
core::Status FromJson(const core::Json& value, ManifestTask& out) { return kManifestTaskFields.FromJson(value, out); }

core::Result<std::vector<AbilityHeartbeat>> DecodeHeartbeats(const core::Json& value) {
  std::vector<AbilityHeartbeat> out;
  // Null means no heartbeats and succeeds with an empty list; other non-array values fail.
  if (value.is_null()) return out;
  if (!value.is_array()) return core::Fail(fmt::format("心跳应为列表，实际为{}", Describe(value)));
  for (size_t i = 0; i < value.size(); ++i) {
    const core::Json& item = value[i];
    if (!item.is_object()) return core::Fail(fmt::format("心跳第 {} 项应为对象，实际为{}", i, Describe(item)));
    AbilityHeartbeat beat;
    // One bad item fails the whole decode, and the items read before it are dropped.
    if (auto read = FromJson(item, beat); !read) return core::Fail(read.error());
    out.push_back(std::move(beat));
  }
  return out;
}

// Unlike the heartbeat list, a null manifest is an error.
core::Result<AbilityManifest> DecodeManifest(const core::Json& value) {
  if (!value.is_object()) return core::Fail(fmt::format("Ability Manifest 应为对象，实际为{}", Describe(value)));
  ManifestDocument doc;
  if (auto read = kManifestDocumentFields.FromJson(value, doc); !read) return core::Fail(read.error());
  AbilityManifest out;
  // Both levels are optional. When either is absent, config_schema keeps its default and the
  // decode still succeeds.
  if (doc.schema && doc.schema->config) out.config_schema = std::move(doc.schema->config->open_api_v3_schema);
  out.tasks = std::move(doc.tasks);
  return out;
}

// Returns false only when there are no tasks, or no actions and no earlier error. A true result
// can therefore still come with error_text set, so callers must check both. Errors do not stop the
// loop: a later one replaces the message, and actions already accepted stay in the record.
bool WalkManifest(DiscoveredAbility& record) {
  std::set<std::string> seen;  // action types, as written
  if (record.manifest) {
    for (const auto& task : record.manifest->tasks) {
      // Runs before the action checks, so a task without an action, or with a rejected one, is
      // still listed. A repeated name keeps the last type.
      if (!task.task_name.empty()) record.tasks[task.task_name] = task.task_type;
      if (Blank(task.action_type)) continue;
      if (Blank(task.ability_role) || task.schema_version <= 0) {
        record.error_text = fmt::format("Task {} 的语义 Action 元数据不完整", task.task_name);
      } else if (!record.role.empty() && task.ability_role != record.role) {
        record.error_text = "同一 Ability Manifest 不能声明多个语义角色";
      } else if (seen.contains(task.action_type)) {
        record.error_text = fmt::format("Ability Manifest 重复声明 Action {}", task.action_type);
      } else {
        record.role = task.ability_role;
        seen.insert(task.action_type);
        record.actions.push_back({task.action_type, task.task_name, task.schema_version, task.physical});
      }
    }
  }
  if (record.tasks.empty()) {
    record.error_text = "Ability Manifest 未声明 Task";
    return false;
  }
  // The error check preserves a more specific message. A single task with schema_version 0 leaves
  // no actions, but its metadata error stands and the function returns true.
  if (record.actions.empty() && record.error_text.empty()) {
    record.error_text = "Ability Manifest 未声明可路由的语义 Action";
    return false;
  }
  return true;
}

// Returns an index into records, or -1. A configured id must match a serviceable record of the
// role, with no fallback to another instance. Without an id the choice must be unambiguous: one
// candidate is returned, while two give -1.
int SelectRoleInstance(const std::vector<DiscoveredAbility>& records, const std::string& role,
                       const std::string& configured_id) {
  int found = -1;
  int candidates = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    if (record.role != role || !Serviceable(record)) continue;
    if (!configured_id.empty()) {
      if (record.heartbeat.id == configured_id) return static_cast<int>(i);
      continue;
    }
    ++candidates;
    found = static_cast<int>(i);
  }
  if (!configured_id.empty() || candidates != 1) return -1;
  return found;
}

RoleBindings BindRoles(std::vector<DiscoveredAbility>& records,
                       const std::map<std::string, robotdeploy::AbilityDeployment>& desired) {
  RoleBindings out;
  // An empty deployment is never ready. From here on, ready can only be cleared.
  out.ready = !desired.empty();
  for (const auto& [role, deployment] : desired) {  // sorted by role name
    int chosen = SelectRoleInstance(records, role, deployment.instance_id);
    if (chosen < 0) {
      out.ready = false;
      // The remaining roles are still bound, so the result can hold bindings while ready is false.
      continue;
    }
    DiscoveredAbility& record = records[chosen];
    record.selected = true;
    // Both execution-control tasks must be declared for the role to count as complete. Their
    // absence clears ready but does not hold back the action bindings below.
    bool complete = record.error_text.empty() && record.tasks.contains(std::string(kGetExecutionTask)) &&
                    record.tasks.contains(std::string(kStopExecutionTask));
    for (const auto& declared : record.actions) {
      // WalkManifest accepts an action whose task name is empty without listing that task, so the
      // lookup can miss.
      if (!record.tasks.contains(declared.task_name)) {
        complete = false;
        continue;
      }
      bindings::AbilityBinding binding;
      binding.action = {declared.action_type, declared.schema_version};
      binding.ability_name = record.heartbeat.ability_name;
      binding.task_name = declared.task_name;
      binding.instance_id = record.heartbeat.id;
      binding.physical = declared.physical;
      // std::move is only a cast, so Key() is computed before the binding is moved from. If two
      // roles yield the same key, the later role replaces the earlier binding.
      out.bindings.insert_or_assign(binding.action.Key(), std::move(binding));
    }
    if (!complete) out.ready = false;
  }
  return out;
}

std::vector<pilotproto::AbilityView> AbilityViews(const std::vector<DiscoveredAbility>& records) {
  std::vector<pilotproto::AbilityView> views;
  views.reserve(records.size());
  for (const auto& record : records) {
    // The manifest's tasks by name; the last of a name wins.
    std::map<std::string, const ManifestTask*> declared;
    if (record.manifest) {
      for (const auto& task : record.manifest->tasks) declared[task.task_name] = &task;
    }
    // Leaves the outputs at their defaults when the manifest has no task of that name.
    auto details = [&](const std::string& name, std::string& input_model, core::Json& input_fields,
                       core::Json& returns) {
      auto it = declared.find(name);
      if (it == declared.end()) return;
      input_model = it->second->input_model;
      input_fields = it->second->input_fields;
      returns = it->second->returns;
    };

    pilotproto::AbilityView view;
    view.instance_id = record.heartbeat.id;
    view.instance_name = record.heartbeat.instance_name;
    view.ability_name = record.heartbeat.ability_name;
    view.version = record.heartbeat.version;
    view.state = record.heartbeat.state;
    view.role = record.role;
    view.healthy = Serviceable(record);
    // A running record with an error shows status "running" and health "degraded".
    view.status = view.healthy ? "ready" : LowerASCII(record.heartbeat.state);
    view.health = view.healthy ? "healthy" : "degraded";
    view.selected = record.selected;
    for (const auto& [name, type] : record.tasks) {
      view.tasks.push_back(name);
      // The control tasks appear in tasks but are not offered as debug tasks.
      if (name == kGetExecutionTask || name == kStopExecutionTask) continue;
      pilotproto::AbilityDebugTask debug;
      debug.name = name;
      debug.task_type = type;
      details(name, debug.input_model, debug.input_fields, debug.returns);
      view.debug_tasks.push_back(std::move(debug));
    }
    for (const auto& declared : record.actions) {
      view.actions.push_back(declared.action_type);
      pilotproto::AbilityActionDetail detail;
      detail.type = declared.action_type;
      detail.task_name = declared.task_name;
      detail.schema_version = declared.schema_version;
      detail.physical = declared.physical;
      details(declared.task_name, detail.input_model, detail.input_fields, detail.returns);
      view.action_details.push_back(std::move(detail));
    }
    // Both lists are ordered by action type, so equal indexes in actions and action_details
    // describe the same type.
    std::sort(view.actions.begin(), view.actions.end());
    std::stable_sort(view.action_details.begin(), view.action_details.end(),
                     [](const auto& a, const auto& b) { return a.type < b.type; });
    if (record.manifest) view.config_schema = record.manifest->config_schema;
    view.error = record.error_text;
    views.push_back(std::move(view));
  }
  std::stable_sort(views.begin(), views.end(),
                   [](const auto& a, const auto& b) { return a.instance_id < b.instance_id; });
  return views;
}

}  // namespace talveron::pilot::discovery
