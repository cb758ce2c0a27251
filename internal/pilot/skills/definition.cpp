/*
 * Reads a robot skill directory into a SkillDefinition and checks it. LoadSkillDefinition cuts the
 * front matter out of SKILL.md, has FrontMatterDecoder fill the definition, checks the fields and
 * looks on disk for the module file of each Python reference. The first failure ends the load.
 * ValidateRequirementsLock stands apart: loading only checks that requirements.lock exists, so a
 * caller that needs its lines checked must call it as well.
 */
#include "internal/pilot/skills/definition.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/ports/platform/platform.h"
#include "pkg/core/files.h"
#include "pkg/core/text.h"
#include "pkg/yamlstrict/decoder.h"
#include "pkg/yamlstrict/document.h"

namespace talveron::pilot::skills {

// The functions below return their errors without it; ScanSkillCatalog wraps it around a failed
// load.
const core::Error ErrSkillInvalid = core::Error::New("robot skill package is invalid");

namespace {

using ports::platform::SysError;
using yamlstrict::Node;

constexpr std::string_view kManifestFile = "SKILL.md";
constexpr std::string_view kLockFile = "requirements.lock";
constexpr std::string_view kCategory = "robot_skill";
// The line feed belongs to the marker, so a first line that ends in a carriage return and a line
// feed does not match.
constexpr std::string_view kFrontMatterStart = "---\n";
constexpr std::string_view kFrontMatterEnd = "\n---";
// Bounds the YAML parse of a front matter; real ones are a few KiB.
constexpr size_t kMaxFrontMatterBytes = 4 << 20;
// The longest line of requirements.lock.
constexpr size_t kMaxLockLineBytes = 64 << 10;

// The front matter keys of a SkillDefinition; every other key is ignored.
class FrontMatterDecoder : public yamlstrict::StrictDecoder {
 public:
  // Values go straight into out, so after an error it may be partly filled; DecodeFrontMatter then
  // drops it.
  void Definition(const Node& n, SkillDefinition& out) {
    Map(n, "", [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "name") return Text(v, path, out.name);
      if (key == "description") return Text(v, path, out.description);
      if (key == "category") return Text(v, path, out.category);
      if (key == "version") return Text(v, path, out.version);
      if (key == "runtime") return Runtime(v, path, out.runtime);
      if (key == "required_actions") return Actions(v, path, out.required_actions);
      if (key == "stop_actions") return Actions(v, path, out.stop_actions);
    });
  }

 private:
  // A key that is absent leaves the field's default. Without api_version, for example, the value
  // stays 0 and LoadSkillDefinition refuses it.
  void Runtime(const Node& n, const std::string& prefix, SkillRuntimeSpec& out) {
    Map(n, prefix, [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "api_version") return Int(v, path, out.api_version);
      if (key == "python") return Text(v, path, out.python);
      if (key == "entrypoint") return Text(v, path, out.entrypoint);
      if (key == "stop_entrypoint") return Text(v, path, out.stop_entrypoint);
      if (key == "input_model") return Text(v, path, out.input_model);
      if (key == "state_model") return Text(v, path, out.state_model);
      if (key == "result_model") return Text(v, path, out.result_model);
      if (key == "controllers") return TextMap(v, path, out.controllers);
    });
  }

  void Actions(const Node& n, const std::string& path, std::vector<ActionRef>& out) {
    // Items gather in a local list that replaces out only while the decoder has no error, so a
    // failure in a later item never leaves a half-read list in the definition.
    std::vector<ActionRef> actions;
    Sequence(n, path, [&](const Node& item, const std::string& item_path) {
      ActionRef action;
      Map(item, item_path, [&](const std::string& key, const Node& v, const std::string& p) {
        if (key == "type") return Text(v, p, action.type);
        if (key == "schema_version") return Int(v, p, action.schema_version);
      });
      actions.push_back(std::move(action));
    });
    if (!error) out = std::move(actions);
  }
};

core::Result<SkillDefinition> DecodeFrontMatter(std::string_view front_matter) {
  auto root = yamlstrict::ParseFirstDocument(front_matter, kMaxFrontMatterBytes);
  if (!root) return core::Fail(root.error());
  SkillDefinition def;
  FrontMatterDecoder decoder;
  // Without a root node def keeps its defaults, and the check for name, category and version in
  // LoadSkillDefinition reports the gap.
  if (*root) decoder.Definition(**root, def);
  if (decoder.error) return core::Fail(*decoder.error);
  return def;
}

bool ValidAction(const ActionRef& action) { return !action.type.empty() && action.schema_version >= 1; }

// The static local is compiled on the first call and reused; C++ makes its initialization
// thread-safe.
const RE2& PinnedRequirement() {
  // "pkg==1.0" and "pkg[a,b]==1.0" match. "pkg>=1.0" lacks the "==", and "pkg == 1.0" or "pkg==1.0
  // # note" fail because of their spaces.
  static const RE2 pattern(R"(^[A-Za-z0-9_.-]+(?:\[[A-Za-z0-9_,.-]+\])?==[^[:space:]]+$)");
  return pattern;
}

}  // namespace

core::Status ValidatePythonReference(const std::string& directory, const std::string& reference) {
  const size_t colon = reference.find(':');
  // The first colon splits the text. "run:" has it at index 3 and is 4 long, so 3 + 1 equals the
  // size and the attribute is empty.
  if (colon == std::string::npos || colon == 0 || colon + 1 == reference.size()) {
    return core::Fail(fmt::format("invalid Python reference {}", core::Quote(reference)));
  }
  std::string module = reference.substr(0, colon);
  std::string relative;
  size_t start = 0;
  // Builds the relative path segment by segment: "a.b.main" gives "a", then "a/b", then
  // "a/b/main". Empty segments add nothing, so "a..b" gives "a/b".
  for (;;) {
    const size_t dot = module.find('.', start);
    const std::string segment = module.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!segment.empty()) relative += (relative.empty() ? "" : "/") + segment;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const std::string path = directory + "/" + relative + ".py";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return core::Fail(core::Error::Wrap(fmt::format("Python reference {} cannot be loaded", core::Quote(reference)),
                                        SysError(fmt::format("stat {}", path), errno)));
  }
  return core::Ok();
}

core::Status ValidateRequirementsLock(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data) return core::Fail(data.error());
  // rest and line are views into *data, which therefore has to outlive the loop.
  std::string_view rest = *data;
  int pinned = 0;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a line feed. end is then npos, and end + 1 would wrap to 0 and yield
    // the same line forever, so rest is emptied instead.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Measured before trimming, so white space around a requirement counts towards the limit.
    if (line.size() > kMaxLockLineBytes) {
      return core::Fail(fmt::format("read {}: a line is longer than 64 KiB", path));
    }
    // Trimming comes before the comment check, so an indented "#" line is still a comment.
    line = core::TrimUnicodeSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (!RE2::FullMatch(line, PinnedRequirement())) {
      return core::Fail(fmt::format("requirement is not exactly pinned: {}", line));
    }
    ++pinned;
  }
  // A file with nothing but comments and blank lines counts as empty too.
  if (pinned == 0) return core::Fail("requirements.lock is empty");
  return core::Ok();
}

core::Result<SkillDefinition> LoadSkillDefinition(const std::string& directory) {
  auto text = core::ReadFile(directory + "/" + std::string(kManifestFile));
  if (!text) return core::Fail(text.error());
  if (!std::string_view(*text).starts_with(kFrontMatterStart)) {
    return core::Fail("SKILL.md must start with YAML frontmatter");
  }
  const std::string_view after_start = std::string_view(*text).substr(kFrontMatterStart.size());
  // The end marker needs a line feed of its own, searched for after the one that closes the
  // opening line. "---\nname: a\n---" yields "name: a", while "---\n---" counts as not closed.
  const size_t end = after_start.find(kFrontMatterEnd);
  if (end == std::string_view::npos) return core::Fail("SKILL.md frontmatter is not closed");

  auto decoded = DecodeFrontMatter(after_start.substr(0, end));
  if (!decoded) return core::Fail(decoded.error());
  SkillDefinition def = std::move(*decoded);
  def.directory = directory;

  const SkillRuntimeSpec& rt = def.runtime;
  // Absent keys and empty values look the same here, so both get the same message.
  if (def.name.empty() || def.category != kCategory || def.version.empty()) {
    return core::Fail("name, category=robot_skill and version are required");
  }
  if (rt.api_version != 1 || rt.entrypoint.empty() || rt.stop_entrypoint.empty()) {
    return core::Fail("runtime api_version=1, entrypoint and stop_entrypoint are required");
  }
  if (rt.input_model.empty() || rt.state_model.empty() || rt.result_model.empty()) {
    return core::Fail("input, state and result models are required");
  }
  // The order of this list decides which broken reference is reported when there are several.
  for (const std::string* reference :
       {&rt.entrypoint, &rt.stop_entrypoint, &rt.input_model, &rt.state_model, &rt.result_model}) {
    if (auto valid = ValidatePythonReference(directory, *reference); !valid) return core::Fail(valid.error());
  }
  // Only the reference is checked, not the controller's name. The map runs in key order, so the
  // same broken entry is reported on each load.
  for (const auto& [name, reference] : rt.controllers) {
    if (auto valid = ValidatePythonReference(directory, reference); !valid) return core::Fail(valid.error());
  }
  if (def.required_actions.empty() || def.stop_actions.empty()) {
    return core::Fail("required_actions and stop_actions cannot be empty");
  }
  for (const auto* list : {&def.required_actions, &def.stop_actions}) {
    for (const ActionRef& action : *list) {
      if (!ValidAction(action)) return core::Fail("action type and positive schema_version are required");
    }
  }
  const std::string lock = directory + "/" + std::string(kLockFile);
  struct stat st{};
  if (::stat(lock.c_str(), &st) != 0) {
    return core::Fail(
        core::Error::Wrap("requirements.lock is required", SysError(fmt::format("stat {}", lock), errno)));
  }
  return def;
}

}  // namespace talveron::pilot::skills
