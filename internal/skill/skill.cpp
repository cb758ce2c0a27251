#include "internal/skill/skill.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/ports/platform/platform.h"
#include "pkg/config/yaml.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::skill {

using core::Error;
using core::Fail;

namespace {

constexpr std::string_view kFence = "---";
constexpr std::string_view kClosingFence = "\n---";

struct Split {
  std::string_view front_matter;  // empty when there is none
  std::string_view body;
};

// Splits a SKILL.md into front matter and body. The front matter opens with
// "---" at the very start of the trimmed text and closes at the next line
// that begins with "---"; whatever follows those three dashes belongs to the
// body. Without both, the whole text is the body.
Split SplitFrontMatter(std::string_view data) {
  std::string_view text = core::TrimUnicodeSpace(data);
  if (text.starts_with(kFence)) {
    std::string_view rest = text.substr(kFence.size());
    if (size_t close = rest.find(kClosingFence); close != std::string_view::npos) {
      return {core::TrimUnicodeSpace(rest.substr(0, close)),
              core::TrimUnicodeSpace(rest.substr(close + kClosingFence.size()))};
    }
  }
  return {{}, text};
}

// The text of a known key: any scalar as written, null as empty; a list or
// mapping does not fit.
core::Result<std::string> TextOf(const YAML::Node& doc, std::string_view key) {
  const YAML::Node value = doc[std::string(key)];
  if (!value.IsDefined() || value.IsNull()) return std::string();
  if (value.IsScalar()) return value.Scalar();
  return Fail(fmt::format("字段 {} 应为文本，实际为 {}", key, config::NodeTag(value)));
}

struct FrontMatter {
  std::string name, description, category, when_to_use;
  std::shared_ptr<const core::Json> extensions;
};

// Decodes the front matter: the four known keys as texts, and every other
// key with its value.
core::Result<FrontMatter> DecodeFrontMatter(std::string_view text) {
  auto doc = config::ParseYAMLNode(text);
  if (!doc) return Fail(doc.error());
  FrontMatter fm;
  if (doc->IsNull()) return fm;  // only comments
  if (!doc->IsMap()) return Fail(fmt::format("frontmatter 应为键值映射，实际为 {}", config::NodeTag(*doc)));

  std::string* fields[] = {&fm.name, &fm.description, &fm.category, &fm.when_to_use};
  for (size_t i = 0; i < std::size(kStandardFrontmatterKeys); ++i) {
    auto value = TextOf(*doc, kStandardFrontmatterKeys[i]);
    if (!value) return Fail(value.error());
    *fields[i] = std::move(*value);
  }

  auto all = config::YAMLToJson(*doc);
  if (!all) return Fail(all.error());
  auto extensions = std::make_shared<core::Json>(core::Json::object());
  for (auto& [key, value] : all->items()) {
    bool standard = std::find(std::begin(kStandardFrontmatterKeys), std::end(kStandardFrontmatterKeys), key) !=
                    std::end(kStandardFrontmatterKeys);
    if (!standard) (*extensions)[key] = std::move(value);
  }
  if (!extensions->empty()) fm.extensions = std::move(extensions);
  return fm;
}

std::string NormalizeSpace(std::string_view text) {
  std::string out;
  for (std::string_view piece : core::SplitUnicodeSpace(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

// The folder part of a file path: "." for a bare name, "/" for a file at the
// root.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return ports::platform::CleanPath(path.substr(0, slash));
}

}  // namespace

core::Result<Skill> Parse(std::string_view data, std::string dir) {
  if (!core::IsValidUTF8(data)) return Fail("技能文件不是合法的 UTF-8 文本");
  Split split = SplitFrontMatter(data);

  FrontMatter fm;
  if (!split.front_matter.empty()) {
    auto decoded = DecodeFrontMatter(split.front_matter);
    if (!decoded) return Fail(Error::Wrap("frontmatter 不是合法 YAML", decoded.error()));
    fm = std::move(*decoded);
  }
  if (fm.name.empty()) return Fail("缺少必填字段 name（无 frontmatter 的技能同样不满足）");
  if (fm.description.empty()) return Fail("缺少必填字段 description");

  Skill s;
  s.name = std::move(fm.name);
  s.description = NormalizeSpace(fm.description);
  s.category = fm.category.empty() ? "general" : std::move(fm.category);
  s.when_to_use = std::move(fm.when_to_use);
  s.body = std::string(split.body);
  s.dir = std::move(dir);
  s.extensions = std::move(fm.extensions);
  return s;
}

core::Result<Skill> LoadFile(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data) return Fail(Error::Wrap(fmt::format("读取技能文件 {} 失败", path), data.error()));
  auto s = Parse(*data, FolderOf(path));
  if (!s) return Fail(Error::Wrap(fmt::format("解析技能文件 {} 失败", path), s.error()));
  return s;
}

}  // namespace talveron::skill
