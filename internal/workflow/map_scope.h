// The check of a plan's binding to one generation of a project's semantic
// map: when a proposal is submitted and approved, before a scheduling pass
// starts work and before a paused workflow resumes.
//
// A map scope {"map_id", "generation", "selections"} is read strictly
// (unknown members are refused). An empty scope, {} or null binds nothing.
#pragma once

#include <string>

#include "internal/store/workflows.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::store {
class SemanticMaps;
}

namespace talveron::workflow {

class MapScopeValidator {
 public:
  // maps must outlive the validator.
  explicit MapScopeValidator(store::SemanticMaps& maps) : maps_(maps) {}

  // A malformed scope, an unknown slot, a generation of 0 or less, no
  // selection, an unknown selection kind, a blank identifier or a point
  // without three finite coordinates: the store's ErrInvalidState. Then the
  // store's reference check: ErrStaleMapGeneration when the generation is
  // no longer the slot's current one, ErrNotFound for a missing or removed
  // entity (entity and region selections). Points are checked for their
  // form only.
  core::Status ValidateMapScope(const std::string& project_id, const core::Json& map_scope) const;
  // The workflow's stored binding, for its project.
  core::Status ValidateWorkflowBinding(const store::Workflow& workflow) const;

 private:
  store::SemanticMaps& maps_;
};

}  // namespace talveron::workflow
