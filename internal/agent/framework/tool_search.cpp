/*
 * Hides dynamic tools from the model until a search result has named them. NewToolSearchMiddleware
 * takes one snapshot of the tools' descriptions, which the middleware and its search tools share
 * read-only. A search returns its hits as JSON; before a model call FoundNames reads the names
 * back out of the history, and BeforeModel drops the other dynamic tools from the offer. No found
 * name is stored elsewhere, so the keys "tools" and "name" must stay the same in InvokableRun and
 * FoundNames.
 */
#include "internal/agent/framework/tool_search.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "internal/agent/kernel/message.h"
#include "pkg/core/json.h"

namespace talveron::agent::framework {
namespace {

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay as they are. Names,
// descriptions and query terms all pass through it, which lets a plain find ignore ASCII case.
std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The query's terms, lower-cased: split at ASCII white space and commas.
std::vector<std::string> SearchTerms(std::string_view query) {
  std::vector<std::string> terms;
  std::string term;
  // Drops empty terms, so "Read, file" gives just "read" and "file". An empty term would be found
  // in every text and make every tool match.
  auto flush = [&] {
    if (!term.empty()) terms.push_back(LowerASCII(term));
    term.clear();
  };
  for (char c : query) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',') {
      flush();
    } else {
      term.push_back(c);
    }
  }
  // The last term has no separator after it to trigger the flush.
  flush();
  return terms;
}

// The lower-cased copies are made once, when the middleware is built; info keeps the original
// spelling, which the results show and BeforeModel compares.
struct SearchEntry {
  kernel::ToolInfo info;
  std::string name_lower;
  std::string description_lower;
};

class SearchTool final : public Tool {
 public:
  explicit SearchTool(std::shared_ptr<const std::vector<SearchEntry>> entries) : entries_(std::move(entries)) {}

  kernel::ToolInfo Info(const core::Context& ctx) const override {
    (void)ctx;
    return {std::string(kToolSearchName), std::string(kToolSearchDescription), std::string(kToolSearchParameters)};
  }

  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view arguments) override {
    (void)ctx;
    auto args = core::Parse(arguments.empty() ? std::string_view("{}") : arguments);
    // The order counts: contains and the index are reached only once the value is known to be an
    // object. Empty argument text was read as {} and so ends here too, for lack of a query.
    if (!args || !args->is_object() || !args->contains("query") || !(*args)["query"].is_string()) {
      return std::string("tool_search 的参数必须是含文本字段 query 的 JSON 对象");
    }
    const std::vector<std::string> terms = SearchTerms((*args)["query"].get<std::string>());
    struct Hit {
      int score;
      size_t index;
    };
    std::vector<Hit> hits;
    for (size_t i = 0; i < entries_->size(); ++i) {
      const SearchEntry& entry = (*entries_)[i];
      // Without terms each tool starts at 1, passes the test below and ties with the others, so
      // the full list comes out in the given order.
      int score = terms.empty() ? 1 : 0;
      for (const auto& term : terms) {
        // A term counts once per field, as a substring and however often it occurs. For the query
        // "read file", a tool "read_file" described as "Reads a file" scores 2 + 1 for each term,
        // 6 in all.
        if (entry.name_lower.find(term) != std::string::npos) score += 2;
        if (entry.description_lower.find(term) != std::string::npos) score += 1;
      }
      if (score > 0) hits.push_back({score, i});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
    core::Json tools = core::Json::array();
    for (const auto& hit : hits) {
      const kernel::ToolInfo& info = (*entries_)[hit.index].info;
      tools.push_back(core::Json{{"name", info.name}, {"description", info.description}});
    }
    return core::Marshal(core::Json{{"tools", std::move(tools)}});
  }

 private:
  std::shared_ptr<const std::vector<SearchEntry>> entries_;
};

// The names the "tool_search" results of the history found.
std::set<std::string> FoundNames(const std::vector<kernel::Message>& messages) {
  std::set<std::string> found;
  for (const auto& message : messages) {
    // Both the role and the tool name must fit, so similar JSON from a user or another tool
    // reveals nothing.
    if (message.role != kernel::kRoleTool || message.tool_name != kToolSearchName) continue;
    auto result = core::Parse(message.content);
    // The reply to unusable arguments is plain text, not a JSON object, and is passed over here.
    if (!result || !result->is_object()) continue;
    auto tools = result->find("tools");
    if (tools == result->end() || !tools->is_array()) continue;
    for (const auto& tool : *tools) {
      if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) {
        found.insert(tool["name"].get<std::string>());
      }
    }
  }
  return found;
}

class ToolSearchMiddleware final : public Middleware {
 public:
  ToolSearchMiddleware(std::vector<std::shared_ptr<Tool>> dynamic_tools,
                       std::shared_ptr<const std::vector<SearchEntry>> entries)
      : dynamic_tools_(std::move(dynamic_tools)), entries_(std::move(entries)) {
    // Reads the member, since the parameter of nearly the same name has been moved from by now.
    for (const auto& entry : *entries_) dynamic_names_.insert(entry.info.name);
  }

  std::vector<std::shared_ptr<Tool>> Tools() const override {
    std::vector<std::shared_ptr<Tool>> tools = dynamic_tools_;
    tools.push_back(std::make_shared<SearchTool>(entries_));
    return tools;
  }

  core::Status BeforeModel(core::Context& ctx, ModelState& state) override {
    (void)ctx;
    const std::set<std::string> found = FoundNames(state.messages);
    // Tools that are not dynamic stay, tool_search among them. Erasing cannot bring a tool back,
    // so a found tool is offered only if state.tools holds it on entry.
    std::erase_if(state.tools, [&](const kernel::ToolInfo& info) {
      return dynamic_names_.contains(info.name) && !found.contains(info.name);
    });
    return core::Ok();
  }

 private:
  const std::vector<std::shared_ptr<Tool>> dynamic_tools_;
  const std::shared_ptr<const std::vector<SearchEntry>> entries_;
  std::set<std::string> dynamic_names_;
};

}  // namespace

core::Result<std::shared_ptr<Middleware>> NewToolSearchMiddleware(std::vector<std::shared_ptr<Tool>> dynamic_tools) {
  if (dynamic_tools.empty()) return core::Fail("工具检索至少需要一个动态工具");
  auto entries = std::make_shared<std::vector<SearchEntry>>();
  std::set<std::string> names;
  const core::Context background = core::Context::Background();
  for (const auto& tool : dynamic_tools) {
    if (!tool) return core::Fail("动态工具不能为空");
    // Info is asked once, outside any run; a tool that later answers differently is still searched
    // and hidden by this snapshot.
    kernel::ToolInfo info = tool->Info(background);
    if (info.name == kToolSearchName) return core::Fail("动态工具不能使用保留名 tool_search");
    // Hiding and finding go by name alone, so two tools of one name could not be told apart.
    if (!names.insert(info.name).second) return core::Fail("动态工具名重复: " + info.name);
    SearchEntry entry{info, LowerASCII(info.name), LowerASCII(info.description)};
    entries->push_back(std::move(entry));
  }
  return std::shared_ptr<Middleware>(
      std::make_shared<ToolSearchMiddleware>(std::move(dynamic_tools), std::move(entries)));
}

}  // namespace talveron::agent::framework
