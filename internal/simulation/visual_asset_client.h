// The visual files (binary glTF) a runtime serves for browsers, and the
// client interface through which the server fetches them.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

// The largest visual file accepted from a runtime: 64 MiB.
inline constexpr size_t kMaxVisualAssetBytes = 64 * 1024 * 1024;

// One visual file, held whole.
struct VisualAssetFile {
  std::string bytes;
  std::string content_type;  // "model/gltf-binary"
};

// ErrConflict "visual_id 或 version 非法" unless both are visual tokens
// (ValidVisualToken).
core::Status CheckVisualTokens(const std::string& visual_id, const std::string& version);

// A runtime client that offers visual files; found on a binding's client
// with dynamic_cast.
class RuntimeVisualAssetClient {
 public:
  virtual ~RuntimeVisualAssetClient() = default;
  // The file of a visual in one version. Both must be visual tokens
  // (ValidVisualToken), else ErrConflict "visual_id 或 version 非法" before
  // anything is sent; the runtime's 404 is ErrNotFound; an answer that is
  // not a GLB of at most max_bytes (kMaxVisualAssetBytes for the server)
  // is a plain error, and no more than max_bytes and one byte is read.
  virtual core::Result<VisualAssetFile> VisualAsset(const core::Context& ctx, const std::string& visual_id,
                                                    const std::string& version, size_t max_bytes) const = 0;
};

}  // namespace talveron::simulation
