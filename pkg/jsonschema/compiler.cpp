/*
 * Turns JSON Schema documents into a compiled node graph that can validate values. A Registry
 * loads documents and scans them once, recording which resource owns each schema location and
 * where anchors point. A Builder then starts at one location, resolves references through the
 * Registry and fills nodes from a queue until none is left. After a build, the documents it
 * touched are checked against their meta-schema, so a compile error is reported before a
 * meta-schema violation. Scanning has to precede resolving and building, because both look up
 * resources and anchors that the scan registers. Registry state lives as long as its Compiler, so
 * later compilations reuse documents already loaded and scanned.
 */
#include "pkg/jsonschema/compiler.h"

#include <charconv>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/core/json.h"
#include "pkg/jsonschema/ecma_regex.h"
#include "pkg/jsonschema/json_values.h"
#include "pkg/jsonschema/metaschemas.h"
#include "pkg/jsonschema/node.h"
#include "pkg/jsonschema/uri.h"

namespace talveron::jsonschema {

namespace detail {

using core::Json;

// Schemas nested deeper than this are refused: checking them against the
// meta-schema would reach the evaluation's depth limit.
constexpr int kMaxSchemaDepth = 100;
constexpr std::string_view kRelativeBase = "mem://schemas/";
constexpr std::string_view kDraft2020 = "https://json-schema.org/draft/2020-12/schema";
constexpr std::string_view kDraft2019 = "https://json-schema.org/draft/2019-09/schema";
constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema";
constexpr std::string_view kDraft06 = "http://json-schema.org/draft-06/schema";
constexpr std::string_view kDraft04 = "http://json-schema.org/draft-04/schema";

// k07 also stands for drafts 06 and 04, so code testing for it has to suit all three.
enum class Dialect { k2020, k2019, k07 };

// One bit per vocabulary, combined in ResourceInfo::vocabularies; CompileNode skips a keyword
// group when its bit is missing. kAllVocabs is 1+2+4+8+16 = 31 and has to grow with any new bit.
enum Vocabulary : uint32_t {
  kCoreVocab = 1,
  kApplicatorVocab = 2,
  kUnevaluatedVocab = 4,
  kValidationVocab = 8,
  kAnnotationVocabs = 16,  // meta-data, format, content: nothing to check
  kAllVocabs = 31,
};

// Matched by exact string. A vocabulary that is absent here makes ReadDialect refuse the schema if
// the meta-schema marks it as required, so add an entry only once its keywords are really handled.
constexpr std::pair<std::string_view, uint32_t> kKnownVocabularies[] = {
    {"https://json-schema.org/draft/2020-12/vocab/core", kCoreVocab},
    {"https://json-schema.org/draft/2020-12/vocab/applicator", kApplicatorVocab},
    {"https://json-schema.org/draft/2020-12/vocab/unevaluated", kUnevaluatedVocab},
    {"https://json-schema.org/draft/2020-12/vocab/validation", kValidationVocab},
    {"https://json-schema.org/draft/2020-12/vocab/meta-data", kAnnotationVocabs},
    {"https://json-schema.org/draft/2020-12/vocab/format-annotation", kAnnotationVocabs},
    {"https://json-schema.org/draft/2020-12/vocab/content", kAnnotationVocabs},
};

std::string Absolute(std::string_view name) {
  if (HasScheme(name)) return ResolveUri(name, "");
  return ResolveUri(kRelativeBase, name);
}

// A URI as messages show it: names added without a scheme stay short.
std::string Shown(std::string_view uri) {
  if (uri.starts_with(kRelativeBase)) uri.remove_prefix(kRelativeBase.size());
  return std::string(uri);
}

std::string WithoutEmptyFragment(std::string_view uri) {
  if (uri.ends_with('#')) uri.remove_suffix(1);
  return std::string(uri);
}

// Inverse of ParsePointer: the tokens "a/b" and "0" give "/a~1b/0". No tokens give an empty
// string, which points at the whole document.
std::string JoinPointer(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& token : tokens) out += "/" + EscapePointerToken(token);
  return out;
}

// The uri is the one the document was added or requested under; a root "$id" may give its resource
// another name. The JSON is shared so that a compiled graph can keep it alive on its own.
struct Document {
  std::string uri;
  std::shared_ptr<const Json> json;
  bool builtin = false;
};

// A schema resource: the root of a document, or a subschema whose "$id" gives it a URI of its own.
// References inside it resolve against uri, while ptr tells where it starts within doc, which the
// Registry owns.
struct ResourceInfo {
  std::string uri;
  const Document* doc = nullptr;
  std::string ptr;
  Dialect dialect = Dialect::k2020;
  uint32_t vocabularies = kAllVocabs;
  // The meta-schema that is not one of the known drafts, or empty.
  std::string custom_metaschema;
  // Anchor name to JSON pointer. The pointers start at the document root, not at this resource, so
  // Resolve returns them without adding ptr. Names from "$dynamicAnchor" are entered in both maps.
  std::map<std::string, std::string> anchors;
  std::map<std::string, std::string> dynamic_anchors;
};

using Location = std::pair<const Document*, std::string>;

// Shows a location relative to its resource: with res.ptr "/$defs/a" and ptr "/$defs/a/items", the
// result ends in "#/items".
std::string DisplayLocation(const ResourceInfo& res, const std::string& ptr) {
  std::string relative = ptr.starts_with(res.ptr) ? ptr.substr(res.ptr.size()) : ptr;
  return Shown(res.uri) + "#" + relative;
}

// Owns documents and resources through unique_ptr, so the raw pointers kept in the other
// containers and in Builder stay valid while the maps and the vector grow.
struct Registry {
  std::map<std::string, std::unique_ptr<Document>> documents;
  DocumentLoader loader;
  std::vector<std::unique_ptr<ResourceInfo>> resource_store;
  // By absolute URI. A document root can appear twice, under the URI it was loaded by and under
  // its own "$id".
  std::map<std::string, ResourceInfo*> resources;
  // Holds the schema locations reached by the scan, with the resource in force there. ResourceOf
  // falls back to the nearest recorded ancestor for other locations.
  std::map<Location, ResourceInfo*> scanned;
  std::set<const Document*> scanned_documents;
  // Keeps the first scan error per document, which Scan returns again on later calls.
  std::map<const Document*, core::Error> scan_failures;
  std::set<const Document*> meta_checked;
  // Documents whose check is still running. A meta-schema that describes itself would otherwise
  // recurse without end.
  std::set<const Document*> meta_checking;
  bool check_meta = true;
  // A function pointer, so the draft meta-schema is compiled when a check first needs it and not
  // when a Compiler is constructed.
  const Schema& (*draft_metaschema)() = nullptr;

  core::Result<const Document*> Load(const std::string& uri);
  core::Status Scan(const Document* doc);
  core::Status ScanDocument(const Document* doc);
  core::Status ScanValue(const Document* doc, const Json& value, const std::string& ptr, ResourceInfo* res, int depth);
  core::Status ScanSubschemas(const Document* doc, const Json& value, const std::string& ptr, ResourceInfo* res,
                              int depth);
  core::Status ReadDialect(const Json& object, ResourceInfo& res);
  core::Result<ResourceInfo*> FindResource(const std::string& uri);
  ResourceInfo* ResourceOf(const Document* doc, const std::string& ptr);
  core::Result<Location> Resolve(const std::string& base, std::string_view reference);
  core::Status CheckAgainstMetaschema(const Document* doc);
  core::Status CheckAgainstCustomMetaschema(const Document* doc, const std::string& metaschema);
};

// Builds one graph: nodes are made on first reference and compiled from a
// queue, so cycles through "$ref" cost nothing special.
class Builder {
 public:
  explicit Builder(Registry& impl) : impl_(impl), graph_(std::make_shared<detail::Graph>()) {}

  // Compiles everything reachable from root. The first failure abandons the whole graph, so
  // half-filled nodes do not reach a caller.
  core::Result<std::pair<std::shared_ptr<detail::Graph>, const Node*>> Build(const Location& root) {
    auto node = NodeAt(root.first, root.second);
    if (!node) return core::Fail(node.error());
    while (!queue_.empty()) {
      // Copied out, not bound by reference: pop_front destroys the entry, and CompileNode pushes
      // new ones onto the same queue.
      auto [target, doc, ptr, value] = queue_.front();
      queue_.pop_front();
      if (auto st = CompileNode(*target, *value, doc, ptr); !st) return core::Fail(st.error());
    }
    // Nodes keep raw pointers into the JSON for "enum", "const" and numeric bounds, so the graph
    // has to share ownership of these documents.
    for (const Document* doc : documents_) graph_->documents.push_back(doc->json);
    graph_->uri = (*node)->location;
    return std::make_pair(graph_, static_cast<const Node*>(*node));
  }

  // Complete once Build has succeeded; callers run the meta-schema check over this set.
  const std::set<const Document*>& documents() const { return documents_; }

 private:
  struct Pending {
    Node* node;
    const Document* doc;
    std::string ptr;
    // Points into doc->json, found by NodeAt, so the pointer need not be walked a second time.
    const Json* value;
  };

  // Returns the node for a location, creating and queueing it on first use. The node may still be
  // empty on return, since CompileNode fills it later; callers may store its address but not rely
  // on its contents. The document must have been scanned already, because ResourceOf depends on
  // that.
  core::Result<Node*> NodeAt(const Document* doc, const std::string& ptr) {
    Location key{doc, ptr};
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    auto tokens = ParsePointer(ptr);
    if (!tokens) return core::Fail(fmt::format("{}#{} 不是合法的 JSON 指针", Shown(doc->uri), ptr));
    const Json* value = doc->json.get();
    for (const auto& token : *tokens) {
      if (value->is_object()) {
        auto it = value->find(token);
        if (it == value->end()) return core::Fail(fmt::format("{}#{} 处没有值", Shown(doc->uri), ptr));
        value = &*it;
      } else if (value->is_array()) {
        size_t index = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
        // An array index has to be plain decimal without leading zeros: "0" and "12" pass, while
        // "01", "1x" and "-" are refused, as is an index past the end.
        if (ec != std::errc() || end != token.data() + token.size() || index >= value->size() ||
            (token.size() > 1 && token[0] == '0')) {
          return core::Fail(fmt::format("{}#{} 处没有值", Shown(doc->uri), ptr));
        }
        value = &(*value)[index];
      } else {
        return core::Fail(fmt::format("{}#{} 处没有值", Shown(doc->uri), ptr));
      }
    }
    ResourceInfo* res = impl_.ResourceOf(doc, ptr);
    auto node = std::make_unique<Node>();
    Node* raw = node.get();
    graph_->nodes.push_back(std::move(node));
    // Recorded before RuntimeResource runs, because that call may come back to this same location
    // through a dynamic anchor. Without the entry it would create a second node and recurse.
    memo_[key] = raw;
    raw->location = DisplayLocation(*res, ptr);
    // CompileNode reads this with at(), so it has to be set before the node is queued.
    resource_info_[raw] = res;
    documents_.insert(doc);
    auto runtime = RuntimeResource(res);
    if (!runtime) return core::Fail(runtime.error());
    raw->resource = *runtime;
    queue_.push_back({raw, doc, ptr, value});
    return raw;
  }

  // Makes the graph's counterpart of a ResourceInfo, once per build. All of its dynamic anchors
  // become nodes at once, even if no static reference leads to them, since a "$dynamicRef" may
  // pick them during validation.
  core::Result<detail::Resource*> RuntimeResource(ResourceInfo* info) {
    if (auto it = runtime_.find(info); it != runtime_.end()) return it->second;
    auto resource = std::make_unique<detail::Resource>();
    detail::Resource* raw = resource.get();
    raw->uri = info->uri;
    graph_->resources.push_back(std::move(resource));
    // Stored before the loop: NodeAt for an anchor in this resource asks for the same runtime
    // resource again and has to find this one.
    runtime_[info] = raw;
    for (const auto& [name, ptr] : info->dynamic_anchors) {
      auto node = NodeAt(info->doc, ptr);
      if (!node) return core::Fail(node.error());
      raw->dynamic_anchors[name] = *node;
    }
    return raw;
  }

  core::Error Invalid(const Node& node, std::string_view keyword, std::string_view what) {
    return core::Error::New(fmt::format("{} 的 \"{}\" {}", node.location, keyword, what));
  }

  // The keyword has to be present in the object at ptr; otherwise NodeAt fails with a
  // missing-value error. The sub lambda in CompileNode tests for presence first.
  core::Result<Node*> Sub(const Document* doc, const std::string& ptr, std::string_view keyword) {
    return NodeAt(doc, ptr + "/" + EscapePointerToken(keyword));
  }

  // Keeps the array order, which matters for positional item schemas. An empty list is accepted
  // just for the older array form of "items"; the other callers pass allow_empty as false.
  core::Result<std::vector<const Node*>> SubList(const Node& node, const Json& list, const Document* doc,
                                                 const std::string& ptr, std::string_view keyword, bool allow_empty) {
    if (!list.is_array() || (!allow_empty && list.empty())) {
      return core::Fail(Invalid(node, keyword, allow_empty ? "必须是 schema 数组" : "必须是非空的 schema 数组"));
    }
    std::vector<const Node*> out;
    // Elements are addressed by position, so the second "allOf" entry of the root is "/allOf/1".
    std::string base = ptr + "/" + EscapePointerToken(keyword) + "/";
    for (size_t i = 0; i < list.size(); ++i) {
      auto sub = NodeAt(doc, base + std::to_string(i));
      if (!sub) return core::Fail(sub.error());
      out.push_back(*sub);
    }
    return out;
  }

  // Reads a non-negative integer limit; an absent keyword gives an empty optional, which differs
  // from a limit of 0. Numbers stored as floating point are taken too when integral, so 2.0 counts
  // as 2.
  core::Result<std::optional<uint64_t>> Count(const Node& node, const Json& object, std::string_view keyword) {
    auto it = object.find(keyword);
    if (it == object.end()) return std::optional<uint64_t>();
    if (!detail::IsIntegral(*it) || (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0) ||
        (it->is_number_float() && it->get<double>() < 0)) {
      return core::Fail(Invalid(node, keyword, "必须是非负整数"));
    }
    if (it->is_number_float()) {
      double v = it->get<double>();
      // Converting a double of 2^64 (about 1.845e19) or more to uint64_t is undefined, so values
      // from 1.8e19 up are clamped: 1e20 becomes UINT64_MAX.
      return std::optional<uint64_t>(v >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(v));
    }
    return std::optional<uint64_t>(it->get<uint64_t>());
  }

  // Returns a pointer into the document instead of a converted value, so no precision is lost.
  // Null means that the keyword is absent.
  core::Result<const Json*> Number(const Node& node, const Json& object, std::string_view keyword) {
    auto it = object.find(keyword);
    if (it == object.end()) return static_cast<const Json*>(nullptr);
    if (!it->is_number()) return core::Fail(Invalid(node, keyword, "必须是数值"));
    return &*it;
  }

  // Keeps order and duplicates as written, and one element that is not a string rejects the whole
  // list.
  core::Result<std::vector<std::string>> Strings(const Node& node, const Json& list, std::string_view keyword) {
    if (!list.is_array()) return core::Fail(Invalid(node, keyword, "必须是字符串数组"));
    std::vector<std::string> out;
    for (const auto& item : list) {
      if (!item.is_string()) return core::Fail(Invalid(node, keyword, "必须是字符串数组"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // Translates the ECMA pattern to RE2 syntax before compiling it. Either step can fail, and the
  // error names the keyword and the schema location.
  core::Result<std::unique_ptr<RE2>> Regex(const Node& node, std::string_view keyword, const std::string& source) {
    auto translated = EcmaToRe2(source);
    if (!translated)
      return core::Fail(core::Error::Wrap(fmt::format("{} 的 \"{}\"", node.location, keyword), translated.error()));
    RE2::Options options;
    // The failure is returned to the caller with RE2's own message, so RE2 need not log it as
    // well.
    options.set_log_errors(false);
    options.set_never_capture(true);
    auto regex = std::make_unique<RE2>(*translated, options);
    if (!regex->ok()) {
      return core::Fail(Invalid(node, keyword, fmt::format("的正则 \"{}\" 无法编译: {}", source, regex->error())));
    }
    return regex;
  }

  // Fills one node from its JSON value. Subschemas are requested through NodeAt, which just queues
  // them, so the call depth here does not grow with schema nesting. Keywords it does not know are
  // ignored. Malformed ones produce an error if their vocabulary and dialect are active.
  core::Status CompileNode(Node& node, const Json& value, const Document* doc, const std::string& ptr) {
    if (value.is_boolean()) {
      node.is_bool = true;
      node.bool_value = value.get<bool>();
      return core::Ok();
    }
    if (!value.is_object()) {
      return core::Fail(
          fmt::format("{} 处的 schema 必须是对象或布尔值，实际为 {}", node.location, detail::TypeName(value)));
    }
    const ResourceInfo& res = *resource_info_.at(&node);
    const Dialect dialect = res.dialect;
    const uint32_t vocab = res.vocabularies;

    // An absent keyword yields a null node and not an error, so optional subschemas can be
    // assigned without a test.
    auto sub = [&](std::string_view keyword) -> core::Result<const Node*> {
      auto it = value.find(keyword);
      if (it == value.end()) return static_cast<const Node*>(nullptr);
      auto n = Sub(doc, ptr, keyword);
      if (!n) return core::Fail(n.error());
      return static_cast<const Node*>(*n);
    };
// Assigns the value of a Result or returns its error from the enclosing function. The do/while
// form makes it a single statement, so it can follow an if without braces. The expression runs
// before the target is touched.
#define TV_ASSIGN(target, expr)                           \
  do {                                                    \
    auto tv_result = (expr);                              \
    if (!tv_result) return core::Fail(tv_result.error()); \
    target = std::move(*tv_result);                       \
  } while (0)

    // Core.
    if (auto it = value.find("$ref"); it != value.end()) {
      if (!it->is_string()) return core::Fail(Invalid(node, "$ref", "必须是字符串"));
      // Resolved against the resource's URI, not the document's, so a "$ref" below an embedded
      // "$id" is relative to that "$id".
      auto target = impl_.Resolve(res.uri, it->get<std::string>());
      if (!target) return core::Fail(core::Error::Wrap(fmt::format("{} 的 \"$ref\"", node.location), target.error()));
      TV_ASSIGN(node.ref, NodeAt(target->first, target->second));
      // Before draft 2019-09 a "$ref" replaces its siblings.
      if (dialect == Dialect::k07) return core::Ok();
    }
    if (dialect == Dialect::k2020) {
      if (auto it = value.find("$dynamicRef"); it != value.end()) {
        if (!it->is_string()) return core::Fail(Invalid(node, "$dynamicRef", "必须是字符串"));
        std::string reference = it->get<std::string>();
        auto target = impl_.Resolve(res.uri, reference);
        if (!target) {
          return core::Fail(core::Error::Wrap(fmt::format("{} 的 \"$dynamicRef\"", node.location), target.error()));
        }
        TV_ASSIGN(node.dynamic_ref, NodeAt(target->first, target->second));
        // Dynamic only when the fragment is an anchor name and the static
        // target carries the same "$dynamicAnchor".
        auto fragment = SplitFragment(ResolveUri(res.uri, reference)).fragment;
        // An empty fragment or a JSON pointer cannot name an anchor, so such a reference stays
        // static and dynamic_anchor is left unset.
        if (!fragment.empty() && fragment[0] != '/') {
          ResourceInfo* target_res = impl_.ResourceOf(target->first, target->second);
          auto anchor = target_res->dynamic_anchors.find(fragment);
          // The name alone is not enough: a plain "$anchor" of that name, or a dynamic anchor at
          // another location, does not make the reference dynamic.
          if (anchor != target_res->dynamic_anchors.end() && anchor->second == target->second) {
            node.dynamic_anchor = fragment;
          }
        }
      }
    }

    // Applicators.
    if (vocab & kApplicatorVocab) {
      if (auto it = value.find("allOf"); it != value.end())
        TV_ASSIGN(node.all_of, SubList(node, *it, doc, ptr, "allOf", false));
      if (auto it = value.find("anyOf"); it != value.end())
        TV_ASSIGN(node.any_of, SubList(node, *it, doc, ptr, "anyOf", false));
      if (auto it = value.find("oneOf"); it != value.end())
        TV_ASSIGN(node.one_of, SubList(node, *it, doc, ptr, "oneOf", false));
      TV_ASSIGN(node.not_schema, sub("not"));
      TV_ASSIGN(node.if_schema, sub("if"));
      // Without "if", the other two keywords have no effect, so their subschemas are not compiled
      // at all.
      if (node.if_schema) {
        TV_ASSIGN(node.then_schema, sub("then"));
        TV_ASSIGN(node.else_schema, sub("else"));
      }
      if (auto it = value.find("properties"); it != value.end()) {
        if (!it->is_object()) return core::Fail(Invalid(node, "properties", "必须是对象"));
        for (const auto& [name, _] : it->items()) {
          TV_ASSIGN(node.properties[name], NodeAt(doc, ptr + "/properties/" + EscapePointerToken(name)));
        }
      }
      if (auto it = value.find("patternProperties"); it != value.end()) {
        if (!it->is_object()) return core::Fail(Invalid(node, "patternProperties", "必须是对象"));
        for (const auto& [source, _] : it->items()) {
          detail::PatternSchema entry;
          // The original text is kept beside the compiled regex, which was built from the
          // translated pattern.
          entry.source = source;
          TV_ASSIGN(entry.regex, Regex(node, "patternProperties", source));
          TV_ASSIGN(entry.schema, NodeAt(doc, ptr + "/patternProperties/" + EscapePointerToken(source)));
          node.pattern_properties.push_back(std::move(entry));
        }
      }
      TV_ASSIGN(node.additional_properties, sub("additionalProperties"));
      TV_ASSIGN(node.property_names, sub("propertyNames"));
      if (dialect != Dialect::k07) {
        if (auto it = value.find("dependentSchemas"); it != value.end()) {
          if (!it->is_object()) return core::Fail(Invalid(node, "dependentSchemas", "必须是对象"));
          for (const auto& [name, _] : it->items()) {
            const Node* dep = nullptr;
            TV_ASSIGN(dep, NodeAt(doc, ptr + "/dependentSchemas/" + EscapePointerToken(name)));
            node.dependent_schemas.emplace_back(name, dep);
          }
        }
      }
      // "dependencies", split into the two keywords above in draft 2019-09,
      // is still honoured: schemas written for older drafts use it.
      if (auto it = value.find("dependencies"); it != value.end()) {
        if (!it->is_object()) return core::Fail(Invalid(node, "dependencies", "必须是对象"));
        for (const auto& [name, dependency] : it->items()) {
          // An array lists property names that become required, and goes where "dependentRequired"
          // goes. Any other value is treated as a schema, and CompileNode reports it if it is not
          // one.
          if (dependency.is_array()) {
            std::vector<std::string> names;
            TV_ASSIGN(names, Strings(node, dependency, "dependencies"));
            node.dependent_required.emplace_back(name, std::move(names));
          } else {
            const Node* dep = nullptr;
            TV_ASSIGN(dep, NodeAt(doc, ptr + "/dependencies/" + EscapePointerToken(name)));
            node.dependent_schemas.emplace_back(name, dep);
          }
        }
      }
      if (dialect == Dialect::k2020) {
        if (auto it = value.find("prefixItems"); it != value.end()) {
          TV_ASSIGN(node.prefix_items, SubList(node, *it, doc, ptr, "prefixItems", false));
        }
        TV_ASSIGN(node.items, sub("items"));
      } else {
        // Older drafts put positional schemas in "items" itself. With "items": [A, B] and
        // "additionalItems": C, prefix_items becomes A, B and items becomes C, the same shape that
        // "prefixItems" with "items" gives in 2020-12. When "items" is not an array,
        // "additionalItems" is ignored.
        auto it = value.find("items");
        if (it != value.end() && it->is_array()) {
          TV_ASSIGN(node.prefix_items, SubList(node, *it, doc, ptr, "items", true));
          // Records the keyword these schemas were written under, because it differs from the
          // 2020-12 one.
          node.prefix_items_keyword = "items";
          TV_ASSIGN(node.items, sub("additionalItems"));
          node.items_keyword = "additionalItems";
        } else {
          TV_ASSIGN(node.items, sub("items"));
        }
      }
      TV_ASSIGN(node.contains, sub("contains"));
    }
    if ((vocab & kUnevaluatedVocab) && dialect != Dialect::k07) {
      TV_ASSIGN(node.unevaluated_items, sub("unevaluatedItems"));
      TV_ASSIGN(node.unevaluated_properties, sub("unevaluatedProperties"));
      // Set for the graph as a whole: one such keyword anywhere in it is enough. These keywords
      // depend on what other keywords have already evaluated.
      if (node.unevaluated_items || node.unevaluated_properties) graph_->tracks_annotations = true;
    }

    // Validation.
    if (vocab & kValidationVocab) {
      if (auto it = value.find("type"); it != value.end()) {
        // Maps a type name to its bit in node.types. Zero means an unknown name or a value that is
        // not a string.
        auto bit = [](const Json& name) -> uint8_t {
          if (!name.is_string()) return 0;
          const auto& s = name.get_ref<const std::string&>();
          if (s == "null") return detail::kNullType;
          if (s == "boolean") return detail::kBooleanType;
          if (s == "object") return detail::kObjectType;
          if (s == "array") return detail::kArrayType;
          if (s == "number") return detail::kNumberType;
          if (s == "string") return detail::kStringType;
          if (s == "integer") return detail::kIntegerType;
          return 0;
        };
        if (it->is_array()) {
          for (const auto& name : *it) {
            uint8_t b = bit(name);
            // For ["string", "string"] the second entry finds its bit already set and is refused
            // as a duplicate.
            if (b == 0 || (node.types & b)) {
              return core::Fail(Invalid(node, "type", fmt::format("含有未知或重复的类型 {}", core::Marshal(name))));
            }
            node.types |= b;
          }
          if (node.types == 0) return core::Fail(Invalid(node, "type", "不能是空数组"));
        } else {
          node.types = bit(*it);
          if (node.types == 0)
            return core::Fail(Invalid(node, "type", fmt::format("不是已知类型: {}", core::Marshal(*it))));
        }
      }
      if (auto it = value.find("enum"); it != value.end()) {
        if (!it->is_array()) return core::Fail(Invalid(node, "enum", "必须是数组"));
        // Points into the document, which the graph keeps alive through its documents list.
        node.enum_values = &*it;
      }
      // The pointer shows presence by itself: "const": null gives a valid pointer to a JSON null,
      // while an absent keyword leaves it unset.
      if (auto it = value.find("const"); it != value.end()) node.const_value = &*it;
      TV_ASSIGN(node.multiple_of, Number(node, value, "multipleOf"));
      if (node.multiple_of && detail::CompareNumbers(*node.multiple_of, Json(0)) <= 0) {
        return core::Fail(Invalid(node, "multipleOf", "必须大于 0"));
      }
      TV_ASSIGN(node.maximum, Number(node, value, "maximum"));
      TV_ASSIGN(node.minimum, Number(node, value, "minimum"));
      // Draft-04 wrote exclusive bounds as booleans beside maximum/minimum;
      // draft-06 on uses numbers.
      auto exclusive = [&](std::string_view keyword, const Json*& target, const Json*& plain) -> core::Status {
        auto it = value.find(keyword);
        if (it == value.end()) return core::Ok();
        if (it->is_boolean() && dialect == Dialect::k07) {
          // With "maximum": 10 and "exclusiveMaximum": true, exclusive_maximum takes the 10 and
          // maximum becomes null. If the plain bound is missing, or the flag is false, nothing
          // changes.
          if (it->get<bool>() && plain) std::swap(target, plain);
          return core::Ok();
        }
        if (!it->is_number()) return core::Fail(Invalid(node, keyword, "必须是数值"));
        target = &*it;
        return core::Ok();
      };
      // Has to come after maximum and minimum are read, since the boolean form takes its number
      // from them.
      if (auto st = exclusive("exclusiveMaximum", node.exclusive_maximum, node.maximum); !st) return st;
      if (auto st = exclusive("exclusiveMinimum", node.exclusive_minimum, node.minimum); !st) return st;
      TV_ASSIGN(node.max_length, Count(node, value, "maxLength"));
      TV_ASSIGN(node.min_length, Count(node, value, "minLength"));
      if (auto it = value.find("pattern"); it != value.end()) {
        if (!it->is_string()) return core::Fail(Invalid(node, "pattern", "必须是字符串"));
        node.pattern_source = it->get<std::string>();
        TV_ASSIGN(node.pattern, Regex(node, "pattern", node.pattern_source));
      }
      TV_ASSIGN(node.max_items, Count(node, value, "maxItems"));
      TV_ASSIGN(node.min_items, Count(node, value, "minItems"));
      if (auto it = value.find("uniqueItems"); it != value.end()) {
        if (!it->is_boolean()) return core::Fail(Invalid(node, "uniqueItems", "必须是布尔值"));
        node.unique_items = it->get<bool>();
      }
      // Drafts up to 07 have no such keywords, so there they are ignored like any unknown name.
      if (dialect != Dialect::k07) {
        TV_ASSIGN(node.max_contains, Count(node, value, "maxContains"));
        TV_ASSIGN(node.min_contains, Count(node, value, "minContains"));
      }
      TV_ASSIGN(node.max_properties, Count(node, value, "maxProperties"));
      TV_ASSIGN(node.min_properties, Count(node, value, "minProperties"));
      if (auto it = value.find("required"); it != value.end()) TV_ASSIGN(node.required, Strings(node, *it, "required"));
      if (dialect != Dialect::k07) {
        if (auto it = value.find("dependentRequired"); it != value.end()) {
          if (!it->is_object()) return core::Fail(Invalid(node, "dependentRequired", "必须是对象"));
          for (const auto& [name, list] : it->items()) {
            std::vector<std::string> names;
            TV_ASSIGN(names, Strings(node, list, "dependentRequired"));
            node.dependent_required.emplace_back(name, std::move(names));
          }
        }
      }
    }
#undef TV_ASSIGN
    return core::Ok();
  }

  Registry& impl_;
  std::shared_ptr<detail::Graph> graph_;
  // One node per location, so schemas referenced several times, or by themselves, share a node.
  std::map<Location, Node*> memo_;
  std::map<const Node*, ResourceInfo*> resource_info_;
  std::map<ResourceInfo*, detail::Resource*> runtime_;
  std::deque<Pending> queue_;
  std::set<const Document*> documents_;
};

// Looks among documents already held, then the built-in ones, then asks the loader. A document
// added under a built-in URI before that one is loaded therefore takes its place. Failures are not
// stored, so a later call tries again.
core::Result<const Document*> Registry::Load(const std::string& uri) {
  if (auto it = documents.find(uri); it != documents.end()) return it->second.get();
  for (const auto& builtin : BuiltinDocuments()) {
    if (builtin.uri != uri) continue;
    auto parsed = core::Parse(builtin.text);
    if (!parsed) return core::Fail(parsed.error());
    auto doc = std::make_unique<Document>(Document{uri, std::make_shared<const Json>(std::move(*parsed)), true});
    // Taken before the move; the Document itself stays at the same address when the map takes
    // ownership.
    const Document* raw = doc.get();
    documents[uri] = std::move(doc);
    return raw;
  }
  if (!loader) return core::Fail(fmt::format("找不到 schema 文档 {}（不会从网络获取）", Shown(uri)));
  auto loaded = loader(uri);
  if (!loaded)
    return core::Fail(core::Error::Wrap(fmt::format("读取 schema 文档 {} 失败", Shown(uri)), loaded.error()));
  auto doc = std::make_unique<Document>(Document{uri, std::make_shared<const Json>(std::move(*loaded)), false});
  const Document* raw = doc.get();
  documents[uri] = std::move(doc);
  return raw;
}

// Sets dialect and vocabularies from "$schema". Without that keyword res keeps what it has: the
// 2020-12 defaults for a document root, or the values copied from the parent for an embedded
// resource.
core::Status Registry::ReadDialect(const Json& object, ResourceInfo& res) {
  auto it = object.find("$schema");
  if (it == object.end()) return core::Ok();
  if (!it->is_string()) return core::Fail(fmt::format("{} 的 \"$schema\" 必须是字符串", res.uri));
  std::string uri = WithoutEmptyFragment(it->get<std::string>());
  // Drops values inherited from a parent resource, so an embedded schema with its own "$schema"
  // does not keep the parent's custom meta-schema or reduced vocabularies.
  res.custom_metaschema.clear();
  res.vocabularies = kAllVocabs;
  if (uri == kDraft2020) {
    res.dialect = Dialect::k2020;
    return core::Ok();
  }
  if (uri == kDraft2019) {
    res.dialect = Dialect::k2019;
    return core::Ok();
  }
  if (uri == kDraft07 || uri == kDraft06 || uri == kDraft04) {
    res.dialect = Dialect::k07;
    return core::Ok();
  }
  auto meta = Load(uri);
  if (!meta) return core::Fail(core::Error::Wrap(fmt::format("{} 的 \"$schema\" 无法识别", res.uri), meta.error()));
  // A custom meta-schema is read with 2020-12 rules, whichever draft it declares for itself.
  res.dialect = Dialect::k2020;
  res.custom_metaschema = uri;
  const Json& meta_json = *(*meta)->json;
  if (!meta_json.is_object()) return core::Ok();
  auto vocabularies = meta_json.find("$vocabulary");
  if (vocabularies == meta_json.end() || !vocabularies->is_object()) return core::Ok();
  // Once "$vocabulary" is given, just the listed groups count, with core included regardless.
  // Listing core and applicator gives 1|2 = 3, so "type" and "required" are then not checked.
  res.vocabularies = kCoreVocab;
  for (const auto& [vocabulary, required] : vocabularies->items()) {
    bool known = false;
    for (const auto& [name, bit] : kKnownVocabularies) {
      if (name == vocabulary) {
        res.vocabularies |= bit;
        known = true;
      }
    }
    // An unknown vocabulary matters just when it is marked true, meaning that a schema cannot be
    // processed without understanding it. Marked false, it is skipped.
    if (!known && required.is_boolean() && required.get<bool>()) {
      return core::Fail(fmt::format("{} 的元 schema {} 要求不支持的词汇表 {}", res.uri, uri, vocabulary));
    }
  }
  return core::Ok();
}

// Registers a document's resources and anchors once; repeated calls return the first outcome.
core::Status Registry::Scan(const Document* doc) {
  if (auto failure = scan_failures.find(doc); failure != scan_failures.end()) return core::Fail(failure->second);
  if (scanned_documents.contains(doc)) return core::Ok();
  scanned_documents.insert(doc);
  auto status = ScanDocument(doc);
  // A document that failed once fails every later compilation the same way
  // instead of being used half-registered.
  if (!status) scan_failures.emplace(doc, status.error());
  return status;
}

// Creates the root resource and walks the tree. The dialect is read before the walk, because it
// decides how "$id" and anchors are understood.
core::Status Registry::ScanDocument(const Document* doc) {
  auto root = std::make_unique<ResourceInfo>();
  root->uri = doc->uri;
  root->doc = doc;
  ResourceInfo* raw = root.get();
  resource_store.push_back(std::move(root));
  if (doc->json->is_object()) {
    if (auto st = ReadDialect(*doc->json, *raw); !st) return st;
  }
  // An entry already present is kept: another document may have claimed this URI through an "$id".
  if (!resources.contains(doc->uri)) resources[doc->uri] = raw;
  return ScanValue(doc, *doc->json, "", raw, 0);
}

// Registers one schema location and then its subschemas. res is the resource in force around it,
// and an "$id" here can replace it for this location and everything below.
core::Status Registry::ScanValue(const Document* doc, const Json& value, const std::string& ptr, ResourceInfo* res,
                                 int depth) {
  if (depth > kMaxSchemaDepth) {
    return core::Fail(fmt::format("{} 处的 schema 嵌套超过 {} 层", DisplayLocation(*res, ptr), kMaxSchemaDepth));
  }
  if (!value.is_object()) {
    // Boolean schemas have no keywords to register, but their location still needs an owner. Name
    // lists inside "dependencies" arrive here too.
    scanned[{doc, ptr}] = res;
    return core::Ok();
  }
  if (auto id = value.find("$id"); id != value.end()) {
    if (!id->is_string()) return core::Fail(fmt::format("{} 的 \"$id\" 必须是字符串", DisplayLocation(*res, ptr)));
    std::string text = id->get<std::string>();
    // In the older drafts "$id": "#foo" names an anchor and starts no new resource, so it is
    // stored as "foo" and res stays as it is.
    if (res->dialect == Dialect::k07 && text.starts_with('#')) {
      res->anchors[text.substr(1)] = ptr;
    } else {
      // Relative identifiers build on the enclosing resource, so nested "$id" values add up from
      // the outside in.
      std::string resolved = ResolveUri(res->uri, text);
      auto split = SplitFragment(resolved);
      if (!split.fragment.empty()) {
        return core::Fail(fmt::format("{} 的 \"$id\" 不能带片段: {}", DisplayLocation(*res, ptr), text));
      }
      if (ptr.empty()) {
        // The root's own identifier names the document's resource too.
        if (auto it = resources.find(split.uri); it != resources.end() && it->second != res) {
          return core::Fail(fmt::format("schema 资源 {} 重复定义", split.uri));
        }
        res->uri = split.uri;
        resources[split.uri] = res;
      } else {
        // An "$id" below the root opens a new resource, which starts with the parent's dialect
        // settings and may override them with its own "$schema".
        auto child = std::make_unique<ResourceInfo>();
        child->uri = split.uri;
        child->doc = doc;
        child->ptr = ptr;
        child->dialect = res->dialect;
        child->vocabularies = res->vocabularies;
        child->custom_metaschema = res->custom_metaschema;
        if (auto st = ReadDialect(value, *child); !st) return st;
        if (auto it = resources.find(split.uri); it != resources.end()) {
          if (it->second->doc != doc || it->second->ptr != ptr) {
            return core::Fail(fmt::format("schema 资源 {} 重复定义", split.uri));
          }
        }
        // From here on res is the child, so the anchors and subschemas below are registered there
        // and not in the parent.
        res = child.get();
        resources[split.uri] = res;
        resource_store.push_back(std::move(child));
      }
    }
  }
  // Placed after the "$id" handling so that the location maps to the resource it opens, not to the
  // one around it.
  scanned[{doc, ptr}] = res;
  if (res->dialect != Dialect::k07) {
    if (auto anchor = value.find("$anchor"); anchor != value.end()) {
      if (!anchor->is_string())
        return core::Fail(fmt::format("{} 的 \"$anchor\" 必须是字符串", DisplayLocation(*res, ptr)));
      auto [it, inserted] = res->anchors.emplace(anchor->get<std::string>(), ptr);
      // The same name at the same location is no conflict, which allows equal "$anchor" and
      // "$dynamicAnchor" on one schema.
      if (!inserted && it->second != ptr) {
        return core::Fail(fmt::format("{} 中锚点 \"{}\" 重复定义", res->uri, it->first));
      }
    }
  }
  if (res->dialect == Dialect::k2020) {
    if (auto anchor = value.find("$dynamicAnchor"); anchor != value.end()) {
      if (!anchor->is_string()) {
        return core::Fail(fmt::format("{} 的 \"$dynamicAnchor\" 必须是字符串", DisplayLocation(*res, ptr)));
      }
      std::string name = anchor->get<std::string>();
      // Entered as an ordinary anchor as well, so that a plain "$ref" to "#name" also finds it.
      auto [it, inserted] = res->anchors.emplace(name, ptr);
      if (!inserted && it->second != ptr) return core::Fail(fmt::format("{} 中锚点 \"{}\" 重复定义", res->uri, name));
      res->dynamic_anchors[name] = ptr;
    }
  }
  return ScanSubschemas(doc, value, ptr, res, depth);
}

// Descends just into keywords whose values are schemas. An "$id" or "$anchor" inside data such as
// "const" or "enum" is therefore not mistaken for a declaration. Depth grows by one per subschema,
// so "/properties/a" is one level although it is two pointer tokens.
core::Status Registry::ScanSubschemas(const Document* doc, const Json& value, const std::string& ptr, ResourceInfo* res,
                                      int depth) {
  static constexpr std::string_view kSingle[] = {"not",
                                                 "if",
                                                 "then",
                                                 "else",
                                                 "additionalProperties",
                                                 "propertyNames",
                                                 "contains",
                                                 "items",
                                                 "additionalItems",
                                                 "unevaluatedItems",
                                                 "unevaluatedProperties"};
  // "items" is in both tables because its value may be one schema or, in older drafts, an array;
  // the type tests make sure that one of them applies.
  static constexpr std::string_view kLists[] = {"allOf", "anyOf", "oneOf", "prefixItems", "items"};
  static constexpr std::string_view kMaps[] = {
      "$defs", "definitions", "properties", "patternProperties", "dependentSchemas", "dependencies"};
  for (auto keyword : kSingle) {
    auto it = value.find(keyword);
    // Values of another type are passed over without an error here; when the node is built,
    // CompileNode judges them.
    if (it != value.end() && (it->is_object() || it->is_boolean())) {
      if (auto st = ScanValue(doc, *it, ptr + "/" + std::string(keyword), res, depth + 1); !st) return st;
    }
  }
  for (auto keyword : kLists) {
    auto it = value.find(keyword);
    if (it == value.end() || !it->is_array()) continue;
    for (size_t i = 0; i < it->size(); ++i) {
      std::string sub = ptr + "/" + std::string(keyword) + "/" + std::to_string(i);
      if (auto st = ScanValue(doc, (*it)[i], sub, res, depth + 1); !st) return st;
    }
  }
  for (auto keyword : kMaps) {
    auto it = value.find(keyword);
    if (it == value.end() || !it->is_object()) continue;
    for (const auto& [name, sub] : it->items()) {
      // Property names are free text and need escaping: "a/b" under "properties" gives
      // "/properties/a~1b". NodeAt builds its pointers the same way, and the two have to agree for
      // the lookup in scanned to work.
      std::string sub_ptr = ptr + "/" + std::string(keyword) + "/" + EscapePointerToken(name);
      if (auto st = ScanValue(doc, sub, sub_ptr, res, depth + 1); !st) return st;
    }
  }
  return core::Ok();
}

// Tries the registered resources first, then loads and scans the document of that URI and looks
// again. An embedded resource can be found by its own URI only after the document holding it has
// been scanned.
core::Result<ResourceInfo*> Registry::FindResource(const std::string& uri) {
  if (auto it = resources.find(uri); it != resources.end()) return it->second;
  auto doc = Load(uri);
  if (!doc) return core::Fail(doc.error());
  if (auto st = Scan(*doc); !st) return core::Fail(st.error());
  if (auto it = resources.find(uri); it != resources.end()) return it->second;
  return core::Fail(fmt::format("找不到 schema 资源 {}", uri));
}

// Removes tokens from the end until a scanned location is found. If just "/$defs/x" was scanned,
// "/$defs/x/extra/0" is tried, then "/$defs/x/extra", then "/$defs/x", whose resource is returned.
// The document has to be scanned, or the final at() throws.
ResourceInfo* Registry::ResourceOf(const Document* doc, const std::string& ptr) {
  std::string current = ptr;
  while (true) {
    if (auto it = scanned.find({doc, current}); it != scanned.end()) return it->second;
    auto slash = current.rfind('/');
    if (slash == std::string::npos) break;
    current.erase(slash);
  }
  return scanned.at({doc, ""});
}

// Turns a reference into a document and pointer. A pointer fragment is not tested for existence
// here; NodeAt reports a location that holds no value.
core::Result<Location> Registry::Resolve(const std::string& base, std::string_view reference) {
  std::string absolute = ResolveUri(base, reference);
  auto split = SplitFragment(absolute);
  auto res = FindResource(split.uri);
  if (!res) return core::Fail(core::Error::Wrap(fmt::format("无法解析引用 \"{}\"", reference), res.error()));
  const ResourceInfo& info = **res;
  if (split.fragment.empty()) return Location{info.doc, info.ptr};
  if (split.fragment[0] == '/') {
    auto tokens = ParsePointer(split.fragment);
    if (!tokens) return core::Fail(fmt::format("引用 \"{}\" 的片段不是合法的 JSON 指针", reference));
    // Pointer fragments count from the resource's root, so "/items" in a resource at "/$defs/a"
    // becomes "/$defs/a/items" in the document.
    return Location{info.doc, info.ptr + JoinPointer(*tokens)};
  }
  auto anchor = info.anchors.find(split.fragment);
  if (anchor == info.anchors.end()) {
    return core::Fail(fmt::format("无法解析引用 \"{}\"：{} 中没有锚点 \"{}\"", reference, info.uri, split.fragment));
  }
  return Location{info.doc, anchor->second};
}

// Validates a document against the meta-schema its root selects; an "$schema" on an embedded
// resource is not considered. The document has to be scanned first, as at() needs the root entry.
core::Status Registry::CheckAgainstMetaschema(const Document* doc) {
  if (!check_meta || doc->builtin || meta_checked.contains(doc) || meta_checking.contains(doc)) return core::Ok();
  const ResourceInfo& root = *scanned.at({doc, ""});
  // Older drafts have no built-in meta-schema here: their documents are
  // checked by compiling alone.
  if (root.dialect != Dialect::k2020) return core::Ok();
  // Has to be set before validating, because CheckAgainstCustomMetaschema calls back into this
  // function for the meta-schema's own documents.
  meta_checking.insert(doc);
  core::Status result = root.custom_metaschema.empty() ? draft_metaschema().Validate(*doc->json)
                                                       : CheckAgainstCustomMetaschema(doc, root.custom_metaschema);
  meta_checking.erase(doc);
  if (!result) {
    std::string meta =
        root.custom_metaschema.empty() ? "draft 2020-12 元 schema" : "元 schema " + Shown(root.custom_metaschema);
    return core::Fail(core::Error::Wrap(fmt::format("{} 不符合 {}", Shown(doc->uri), meta), result.error()));
  }
  // Just successes are remembered, so a document that failed is validated again by the next
  // compilation and reports its error again.
  meta_checked.insert(doc);
  return core::Ok();
}

// Compiles the meta-schema with a Builder of its own, anew on each call, and checks the documents
// it consists of before using it on doc. If one of those is already being checked further up, that
// inner check returns at once and the recursion ends.
core::Status Registry::CheckAgainstCustomMetaschema(const Document* doc, const std::string& metaschema) {
  auto meta_doc = Load(metaschema);
  if (!meta_doc) return core::Fail(meta_doc.error());
  if (auto st = Scan(*meta_doc); !st) return st;
  Builder builder(*this);
  auto built = builder.Build({*meta_doc, ""});
  if (!built) return core::Fail(core::Error::Wrap("元 schema 编译失败", built.error()));
  for (const Document* used : builder.documents()) {
    if (auto st = CheckAgainstMetaschema(used); !st) return st;
  }
  return detail::MakeSchema(built->first, built->second).Validate(*doc->json);
}

}  // namespace detail

struct Compiler::Impl : detail::Registry {};

// Stores the address without calling the function: DraftMetaschema itself constructs a Compiler,
// so a call from here would recurse.
Compiler::Compiler() : impl_(std::make_unique<Impl>()) { impl_->draft_metaschema = &Compiler::DraftMetaschema; }
// Defined here because destroying impl_ needs the complete Impl type.
Compiler::~Compiler() = default;

// Stores a copy of the document without scanning it, so errors inside it first show when a
// compilation reaches it. "a.json#" is accepted as "a.json", while "a.json#/x" is refused.
core::Status Compiler::AddResource(std::string_view name, const core::Json& document) {
  std::string uri = detail::Absolute(name);
  auto split = SplitFragment(detail::WithoutEmptyFragment(uri));
  if (uri.find('#') != std::string::npos && !split.fragment.empty()) {
    return core::Fail(fmt::format("资源名 \"{}\" 不能带片段", name));
  }
  // Documents fetched by an earlier Compile count as well, so a resource has to be added before
  // anything refers to it.
  if (impl_->documents.contains(split.uri)) return core::Fail(fmt::format("资源 \"{}\" 已经添加过", name));
  impl_->documents[split.uri] = std::make_unique<detail::Document>(
      detail::Document{split.uri, std::make_shared<const core::Json>(document), false});
  return core::Ok();
}

// Affects later lookups only; documents already held stay as they are and are not fetched again.
void Compiler::SetLoader(DocumentLoader loader) { impl_->loader = std::move(loader); }

// Compiles the document called name or, with a fragment, the part of it that the fragment selects.
// Loading, scanning, resolving, building and checking have to run in this order, since each step
// uses what the earlier ones registered.
core::Result<Schema> Compiler::Compile(std::string_view name) {
  std::string uri = detail::Absolute(name);
  auto split = SplitFragment(uri);
  auto doc = impl_->Load(split.uri);
  if (!doc) return core::Fail(doc.error());
  if (auto st = impl_->Scan(*doc); !st) return core::Fail(st.error());
  detail::Location root{*doc, ""};
  if (uri.find('#') != std::string::npos && !split.fragment.empty()) {
    // Passes on the fragment as written in the URI, since Resolve splits the reference itself.
    auto resolved = impl_->Resolve(split.uri, "#" + uri.substr(uri.find('#') + 1));
    if (!resolved) return core::Fail(resolved.error());
    root = *resolved;
  }
  detail::Builder builder(*impl_);
  auto built = builder.Build(root);
  if (!built) return core::Fail(built.error());
  // Covers the documents the build reached, not just the named one, so an invalid document behind
  // a "$ref" also fails the compilation.
  for (const detail::Document* used : builder.documents()) {
    if (auto st = impl_->CheckAgainstMetaschema(used); !st) return core::Fail(st.error());
  }
  return detail::MakeSchema(built->first, built->second);
}

// Uses a temporary Compiler without a loader, so references can reach the document itself and the
// built-in ones, nothing else. The result outlives that Compiler because the graph shares
// ownership of the JSON.
core::Result<Schema> Compiler::CompileDocument(std::string_view name, const core::Json& document) {
  Compiler compiler;
  if (auto st = compiler.AddResource(name, document); !st) return core::Fail(st.error());
  return compiler.Compile(name);
}

// Compiled on the first call and shared by all Compiler objects; initialisation of a local static
// runs once even with several threads.
const Schema& Compiler::DraftMetaschema() {
  static const Schema kMeta = [] {
    Compiler compiler;
    // With checks on, compiling a document that needs one would ask for kMeta while it is still
    // being initialised.
    compiler.impl_->check_meta = false;
    auto schema = compiler.Compile(detail::kDraft2020);
    // The built-in documents are part of this program: a failure here is a
    // defect of the build, not of any input.
    if (!schema) std::abort();
    return *schema;
  }();
  return kMeta;
}

}  // namespace talveron::jsonschema
