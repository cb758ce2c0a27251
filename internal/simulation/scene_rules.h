// The content rules of a scene document's free maps: the property keys each
// node kind may carry and the shape of their values, the scene physics
// settings, and the asset kinds and metadata with the node kinds that may
// use them. Each rule reports ValidationIssues of level "error".
#pragma once

#include <optional>
#include <vector>

#include "internal/simulation/scene_document.h"
#include "internal/simulation/wire.h"
#include "pkg/core/json_fwd.h"

namespace talveron::simulation {

// A JSON number with a finite value (a string holding digits is not one).
std::optional<double> Numeric(const core::Json& value);
// A list of finite numbers: a JSON list of numbers, a null member reading
// as 0, or null as the empty list.
std::optional<std::vector<double>> NumberVector(const core::Json& value);
// NumberVector of exactly size members, each within [minimum, maximum].
bool BoundedNumberVector(const core::Json& value, size_t size, double minimum, double maximum);
// NumberVector of exactly size members, each greater than 0.
bool PositiveNumberVector(const core::Json& value, size_t size);

// The keys the node's kind does not allow (sorted by key), then the value
// rules of the keys present. Kinds without a table get none.
std::vector<ValidationIssue> ValidateNodeProperties(const SceneNode& node);

// The physics keys other than gravity_m_s2 and timestep_seconds (sorted by
// key), then the two values.
std::vector<ValidationIssue> ValidateScenePhysics(const SceneDocument& document);

// Per asset its kind, metadata keys and model; then per node (nodes, then
// regions) the kind of the asset it uses (the last asset of that id).
std::vector<ValidationIssue> ValidateAssetKinds(const SceneDocument& document);

}  // namespace talveron::simulation
