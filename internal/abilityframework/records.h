// The records the launcher reads from the ability framework's answers. Keys
// not listed are ignored; a value of the wrong type fails the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"

namespace talveron::abilityframework {

// metadata of a template.
struct TemplateMetadata {
  std::string name;  // name: the template's name, the only value the launcher uses
};
inline constexpr auto kTemplateMetadataFields =
    core::Fields<TemplateMetadata>("Template.metadata", core::Field("name", &TemplateMetadata::name));

// The body of a template (key "spec").
struct TemplateSpec {
  std::string ability_name;  // abilityName: decoded, not used
};
inline constexpr auto kTemplateSpecFields =
    core::Fields<TemplateSpec>("Template.spec", core::Field("abilityName", &TemplateSpec::ability_name));

// One installed template (GET /api/cr).
struct Template {
  TemplateMetadata metadata;  // metadata
  TemplateSpec body;          // "spec"
};
inline constexpr auto kTemplateFields = core::Fields<Template>("Template", core::Field("metadata", &Template::metadata),
                                                               core::Field("spec", &Template::body));

// One ability instance (GET /api/instance).
struct Instance {
  std::string instance_id;   // instance_id: equals the id of its heartbeats
  std::string cr_name;       // cr_name: the template it was made from
  std::string ability_name;  // ability_name: the ability it runs
  std::string state;         // state: the framework's state of it
  // detail: the value's JSON text as the framework sent it (empty when the
  // key is missing); used only in messages. Read from the item's text by
  // FromJson below, not by the table.
  std::string detail;
  core::Json spec_snapshot;  // spec_snapshot: an object (null when missing); decoded, not used
};
inline constexpr auto kInstanceFields = core::Fields<Instance>(
    "Instance", core::Field("instance_id", &Instance::instance_id), core::Field("cr_name", &Instance::cr_name),
    core::Field("ability_name", &Instance::ability_name), core::Field("state", &Instance::state),
    core::Field("spec_snapshot", &Instance::spec_snapshot).Object());

// One heartbeat (GET /api/ability-heartbeat).
struct Heartbeat {
  std::string id;             // id: the reporting instance
  std::string instance_name;  // instanceName: carried, not used
  std::string ability_name;   // abilityName: the ability reporting
  std::string version;        // version: carried, not used
  std::string state;          // state: "running" (any letter case) once it runs
  int64_t ipc_port = 0;       // IPCPort: carried, not used
  int64_t ability_port = 0;   // abilityPort: carried, not used
};
inline constexpr auto kHeartbeatFields = core::Fields<Heartbeat>(
    "Heartbeat", core::Field("id", &Heartbeat::id), core::Field("instanceName", &Heartbeat::instance_name),
    core::Field("abilityName", &Heartbeat::ability_name), core::Field("version", &Heartbeat::version),
    core::Field("state", &Heartbeat::state), core::Field("IPCPort", &Heartbeat::ipc_port),
    core::Field("abilityPort", &Heartbeat::ability_port));

// The answer to an activation request (POST /api/instance).
struct ActivationReceipt {
  std::string task_id;        // taskId: must not be blank
  std::string template_name;  // template: when set, the requested template
};
inline constexpr auto kActivationReceiptFields =
    core::Fields<ActivationReceipt>("ActivationReceipt", core::Field("taskId", &ActivationReceipt::task_id),
                                    core::Field("template", &ActivationReceipt::template_name));

core::Json ToJson(const TemplateMetadata& value);
core::Status FromJson(const core::Json& value, TemplateMetadata& out);
core::Json ToJson(const TemplateSpec& value);
core::Status FromJson(const core::Json& value, TemplateSpec& out);
core::Json ToJson(const Template& value);
core::Status FromJson(const core::Json& value, Template& out);
core::Json ToJson(const Heartbeat& value);
core::Status FromJson(const core::Json& value, Heartbeat& out);
core::Status FromJson(const core::Json& value, ActivationReceipt& out);

// An instance from one item of the instance list: value is the parsed item,
// text its JSON text (for detail, kept as sent). spec_snapshot must be an
// object (or null).
core::Status FromJson(const core::Json& value, std::string_view text, Instance& out);

}  // namespace talveron::abilityframework
