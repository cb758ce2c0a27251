// Layout previews: a small top-down SVG picture (640 by 360 pixels) of a
// scene document's layout, one rectangle with curved corners per robot or
// object drawn from the nodes' positions. The same document always gives
// the same bytes. Stored inline in the document as a data URL and as the
// file "layout-previews/<layout id>/r<revision>.svg" of the project's
// simulation folder, one file per saved revision (never removed).
#pragma once

#include <string>

#include "internal/simulation/scene_document.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

class FileStore;

inline constexpr const char* kLayoutPreviewGenerator = "talveron-layout-svg/v1";
inline constexpr const char* kLayoutPreviewsFolder = "layout-previews";

// The SVG text of the document's layout: one line, no final line break.
std::string RenderLayoutPreview(const SceneDocument& document);

// "data:image/svg+xml;base64," and the standard Base64 of svg.
std::string LayoutPreviewDataURL(const std::string& svg);

// Sets only the document's preview (no file, cannot fail).
void RefreshLayoutPreview(SceneDocument& document);

// Writes the preview file of the document's layout and revision and sets
// preview and preview_artifact. Failures: "Layout 预览缺少 project、layout 或
// revision", "Layout ID 不能用于预览路径", the simulation folder's own,
// "创建 Layout 预览目录失败: …" and "保存 Layout 预览失败: …".
core::Status PersistLayoutPreview(const FileStore& store, SceneDocument& document);

}  // namespace talveron::simulation
