/*
 * Draws a scene document as SVG text and stores it inline or as a file. Rendering sorts the nodes
 * by id, measures their bounds, then maps scene positions into a fixed drawing area and writes one
 * rectangle per drawn node. RefreshLayoutPreview stops at the data URL, while PersistLayoutPreview
 * checks the ids, writes the file and then updates the document. The text depends on neither
 * preview nor preview_artifact, so saving a preview does not change the next rendering.
 */
#include "internal/simulation/layout_preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "internal/simulation/file_store.h"
#include "pkg/core/base64.h"
#include "pkg/core/escape.h"
#include "pkg/core/html_escape.h"
#include "pkg/core/json.h"

namespace talveron::simulation {

namespace {
namespace layout_preview_detail {

// The drawing area inside the picture, in pixels.
constexpr double kAreaLeft = 32;
constexpr double kAreaTop = 62;
// 32 + 576 leaves a margin of 32 pixels on the right of the 640 wide picture, and 62 + 250 = 312
// leaves 48 below. These limits hold for the nodes' centres, not for the edges of their
// rectangles.
constexpr double kAreaWidth = 576;
constexpr double kAreaHeight = 250;

struct NodeStyle {
  const char* fill;
  double width;
  double height;
  double radius;
};

// A JSON string with backslash escapes for the quote, the backslash and
// control characters; everything else is kept as it is.
std::string QuoteJSON(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A plain char may be signed, and the bytes of UTF-8 text from 0x80 up would then be negative,
    // pass the test for control characters and be escaped.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20) {
      std::string_view short_form = core::ShortEscape(u, core::EscapeStyle::kJson);
      out += short_form.empty() ? fmt::format("\\u{:04x}", u) : std::string(short_form);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Nodes left out here still count towards the bounds in RenderLayoutPreview.
bool Drawn(const SceneNode& node) { return node.kind != "group" && node.kind != "light" && node.kind != "camera"; }

// The kind "robot" wins over the category. Properties may be null and the category may be
// something other than text; both cases fall through to the last, general style.
NodeStyle StyleOf(const SceneNode& node) {
  if (node.kind == "robot") return {"#cfd9dd", 44, 54, 18};
  std::string category;
  if (node.properties.is_object()) {
    auto it = node.properties.find("category");
    if (it != node.properties.end() && it->is_string()) category = it->get<std::string>();
  }
  if (category == "pallet") return {"#3852b4", 94, 48, 6};
  if (category == "target") return {"#58c69b", 86, 42, 20};
  if (category == "box") return {"#f0f3f5", 34, 34, 3};
  return {"#f3f6f8", 34, 34, 4};
}

}  // namespace layout_preview_detail
}  // namespace

std::string RenderLayoutPreview(const SceneDocument& document) {
  using namespace layout_preview_detail;
  std::vector<const SceneNode*> nodes;
  nodes.reserve(document.nodes.size());
  for (const auto& node : document.nodes) nodes.push_back(&node);
  // SVG paints later elements over earlier ones, so the order is part of the picture. Sorting by
  // id makes it independent of the list, and nodes with equal ids keep their list order.
  std::stable_sort(nodes.begin(), nodes.end(), [](const SceneNode* a, const SceneNode* b) { return a->id < b->id; });

  // The starting bounds are 5 wide and 4 high and can only grow, so the divisions below never
  // divide by zero, even for a document without nodes. Each node is given 0.5 of room on every
  // side.
  double min_x = -2.5, max_x = 2.5, min_y = -2, max_y = 2;
  for (const SceneNode* node : nodes) {
    const double x = node->transform.position[0];
    const double y = node->transform.position[1];
    min_x = std::min(min_x, x - 0.5);
    max_x = std::max(max_x, x + 0.5);
    min_y = std::min(min_y, y - 0.5);
    max_y = std::max(max_y, y + 0.5);
  }

  std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360" viewBox="0 0 640 360">)"
      R"(<rect width="640" height="360" rx="18" fill="#122437"/>)"
      R"(<path d="M0 60H640M0 120H640M0 180H640M0 240H640M0 300H640M80 0V360M160 0V360M240 0V360M320 0V360)"
      R"(M400 0V360M480 0V360M560 0V360" stroke="#29445b" stroke-width="1"/>)";
  // Doubled braces are fmt's way to write a single one. The layout id needs JSON quoting here,
  // unlike the texts below, which are escaped as HTML.
  svg += fmt::format(R"(<metadata>{{"layout_id":{},"revision":{},"generator":"{}"}}</metadata>)",
                     QuoteJSON(document.layout_id), document.revision, kLayoutPreviewGenerator);
  svg += R"(<text x="24" y="34" fill="#f5f7fb" font-size="20" font-family="sans-serif" font-weight="700">)";
  svg += core::EscapeHTML(document.layout_name);
  svg += "</text>";
  for (const SceneNode* node : nodes) {
    if (!Drawn(*node)) continue;
    const NodeStyle style = StyleOf(*node);
    const double x = node->transform.position[0];
    const double y = node->transform.position[1];
    const double left = (x - min_x) / (max_x - min_x) * kAreaWidth + kAreaLeft - style.width / 2;
    // Scene y points up and SVG y points down, so the distance is taken from max_y. A robot at the
    // origin with the starting bounds gets 2 / 4 * 250 + 62 - 54 / 2 = 160. Half the size is taken
    // off because a position is the node's centre while rect wants its corner.
    const double top = (max_y - y) / (max_y - min_y) * kAreaHeight + kAreaTop - style.height / 2;
    svg += fmt::format(
        R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" rx="{:.1f}" fill="{}" stroke="#0b1722" )"
        R"(stroke-width="2"><title>{}</title></rect>)",
        left, top, style.width, style.height, style.radius, style.fill, core::EscapeHTML(node->name));
  }
  svg += "</svg>";
  return svg;
}

std::string LayoutPreviewDataURL(const std::string& svg) {
  return "data:image/svg+xml;base64," + core::Base64Encode(svg);
}

void RefreshLayoutPreview(SceneDocument& document) {
  document.preview = LayoutPreviewDataURL(RenderLayoutPreview(document));
}

core::Status PersistLayoutPreview(const FileStore& store, SceneDocument& document) {
  // These checks come before the store is touched, so a refused document leaves no folder behind.
  if (document.project_id.empty() || document.layout_id.empty() || document.revision <= 0) {
    return core::Fail(core::Error::New("Layout 预览缺少 project、layout 或 revision"));
  }
  const std::string& layout_id = document.layout_id;
  // The id becomes a folder name, so it must be a single path component. The NUL needs a search of
  // its own because the literal given to find_first_of ends at its first NUL.
  if (layout_id.find_first_of("/\\") != std::string::npos || layout_id.find('\0') != std::string::npos ||
      layout_id == "." || layout_id == "..") {
    return core::Fail(core::Error::New("Layout ID 不能用于预览路径"));
  }
  auto root = store.OpenSimulationRoot(document.project_id);
  if (!root) return core::Fail(root.error());
  auto previews = OpenSubfolder(*root, kLayoutPreviewsFolder);
  if (!previews) return core::Fail(core::Error::Wrap("创建 Layout 预览目录失败", previews.error()));
  auto layout = OpenSubfolder(*previews, layout_id);
  if (!layout) return core::Fail(core::Error::Wrap("创建 Layout 预览目录失败", layout.error()));
  const std::string file = "r" + std::to_string(document.revision) + ".svg";
  // Rendered once, so the file and the data URL hold the same picture.
  const std::string svg = RenderLayoutPreview(document);
  if (auto written = WriteBytesAtomicAt(*layout, file, svg, ".layout-preview-"); !written) {
    return core::Fail(core::Error::Wrap("保存 Layout 预览失败", written.error()));
  }
  // The document is changed only after the write succeeded; on a failure its preview and artifact
  // stay as they were.
  document.preview = LayoutPreviewDataURL(svg);
  LayoutPreviewArtifact artifact;
  artifact.layout_id = layout_id;
  artifact.revision = document.revision;
  // A missing authoring block and an empty profile id both lead to the default profile.
  artifact.runtime_profile = document.authoring && !document.authoring->runtime_profile_id.empty()
                                 ? document.authoring->runtime_profile_id
                                 : "native-mujoco";
  artifact.generator = kLayoutPreviewGenerator;
  // The path is relative to the project's simulation folder.
  artifact.path = std::string(kLayoutPreviewsFolder) + "/" + layout_id + "/" + file;
  artifact.media_type = "image/svg+xml";
  document.preview_artifact = std::move(artifact);
  return core::Ok();
}

}  // namespace talveron::simulation
