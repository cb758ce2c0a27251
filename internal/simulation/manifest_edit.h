// Changing the enabled key of a manifest file in place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::simulation {

// The bytes of the manifest's first YAML document with the value of its
// top-level "enabled" key replaced by the plain scalar true or false.
// Everything else (comments, key order, styles, indentation) stays byte for
// byte; later documents are dropped. Fails with
// "Runtime 安装清单必须只有一个 YAML 文档" for a document without content,
// "Runtime 安装清单根节点必须是对象" for a root that is not a mapping and
// "Runtime 安装清单缺少 enabled 字段" when the key is missing. A YAML
// syntax error fails with its position and the parser's text.
core::Result<std::string> SetRuntimeManifestEnabled(std::string_view data, bool enabled);

// Temporary-name prefixes of the two writers of manifests: the server when
// it changes a manifest's enabled key, talveron when it registers or
// installs one.
inline constexpr const char* kServerManifestTempPrefix = ".runtime-installation-";
inline constexpr const char* kCommandManifestTempPrefix = ".runtime-manifest-";

// Writes data to path atomically: a new temporary "<temp_prefix>*.tmp" in
// path's folder, given mode, written, flushed to disk and renamed over path
// (which may be missing or a regular file; the caller checks which). No
// temporary file is left on any way out.
core::Status WriteRuntimeManifestAtomic(const std::filesystem::path& path, std::string_view data,
                                        std::string_view temp_prefix, unsigned mode);

// The permission bits to keep when an existing manifest is rewritten (0600
// when it has none); fails unless path is a regular file, not followed when
// it is a link.
core::Result<unsigned> ExistingManifestMode(const std::filesystem::path& path);

}  // namespace talveron::simulation
