// The last steps of a pack installation: the pack's permanent folder, and
// the activation that puts the pack's scene catalog where the server reads
// scene catalogs and then writes the installation manifest. The manifest
// comes last, so the server never sees an installation whose pieces are not
// all in place.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace talveron::simulation {
struct RuntimeInstallation;
struct RuntimePackManifest;
}  // namespace talveron::simulation

namespace talveron::cli {

struct RuntimeInstallLayout;

// Fills target (the permanent folder <packs>/<pack id>/<version>) from the
// staging folder source. An existing target is reused when it loads as a
// pack (LoadRuntimePack's error otherwise) and nothing is copied into it.
// Otherwise the listed files and runtime-pack.yaml alone are copied
// (CopyPackFile) into a stage ".runtime-pack-stage-*" beside target, which
// must load as a pack and is then renamed to target (never over a folder
// that appeared meanwhile). The stage goes on every way out.
core::Status MaterializeRuntimePack(const std::string& source, const std::string& target);

// Activates record (whose scene_catalog_path names the installed catalog
// file in <catalog_dir>/<installation id>) from the pack in pack_dir:
// refuses an existing manifest unless replace ("Runtime installation
// 已存在；upgrade 或修复时使用 --replace"); copies the pack's scene catalog
// file and scene resources, all of which must lie in the catalog file's
// folder or below ("场景资源 <path> 必须位于 catalog 根目录 <folder>"), into
// a stage that must load as a scene catalog ("安装的场景目录无效: …");
// checks the manifest's YAML by loading a copy of it; then swaps the stage
// in for the installation's catalog folder and writes the manifest. A
// failure leaves the previous catalog and manifest as they were. Working
// copies lie in the layout's work folder, outside the folders the server
// reads whole.
core::Status ActivateRuntimeInstallation(const std::string& pack_dir, bool replace, const RuntimeInstallLayout& layout,
                                         const simulation::RuntimeInstallation& record,
                                         const simulation::RuntimePackManifest& manifest);

}  // namespace talveron::cli
