/*
 * Converts the records to and from JSON by handing each call to the field table declared beside
 * its struct, so the table alone decides which keys are read or written. Instance differs: it also
 * takes the item's own JSON text, because its table leaves out detail.
 */
#include "internal/abilityframework/records.h"

#include "pkg/core/raw_json.h"
#include "pkg/core/text.h"

namespace talveron::abilityframework {

core::Json ToJson(const TemplateMetadata& value) { return kTemplateMetadataFields.ToJson(value); }
core::Status FromJson(const core::Json& value, TemplateMetadata& out) {
  return kTemplateMetadataFields.FromJson(value, out);
}
core::Json ToJson(const TemplateSpec& value) { return kTemplateSpecFields.ToJson(value); }
core::Status FromJson(const core::Json& value, TemplateSpec& out) { return kTemplateSpecFields.FromJson(value, out); }
core::Json ToJson(const Template& value) { return kTemplateFields.ToJson(value); }
core::Status FromJson(const core::Json& value, Template& out) { return kTemplateFields.FromJson(value, out); }
core::Json ToJson(const Heartbeat& value) { return kHeartbeatFields.ToJson(value); }
core::Status FromJson(const core::Json& value, Heartbeat& out) { return kHeartbeatFields.FromJson(value, out); }
core::Status FromJson(const core::Json& value, ActivationReceipt& out) {
  return kActivationReceiptFields.FromJson(value, out);
}

core::Status FromJson(const core::Json& value, std::string_view text, Instance& out) {
  if (auto read = kInstanceFields.FromJson(value, out); !read) return read;
  // A missing key leaves out.detail as it was. The std::string owns its bytes, so the record can
  // outlive text.
  if (auto detail = core::RawMember(text, "detail")) out.detail = std::string(*detail);
  return core::Ok();
}

}  // namespace talveron::abilityframework
