/*
 * Evaluates JSON instances against a compiled graph of schema nodes. Schema::Validate turns the
 * report of Evaluate into a status; Evaluate first asks IsValid and, on failure, runs a second
 * Evaluator that collects errors. Evaluator::Eval recurses over pairs of node and instance and
 * hands type-specific keywords to the Check methods. Scope and reference chains are passed down as
 * linked lists on the call stack, while annotations about evaluated properties and items travel up
 * from schemas that passed. The report flag decides between stopping at the first failure and
 * going on to gather errors with their paths.
 */
#include "pkg/jsonschema/schema.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "pkg/core/json.h"
#include "pkg/jsonschema/json_values.h"
#include "pkg/jsonschema/node.h"
#include "pkg/jsonschema/uri.h"

namespace talveron::jsonschema {

namespace detail {

// root has to be a node of this graph: the Schema keeps it as a bare pointer, and the shared graph
// is what keeps the nodes alive.
Schema MakeSchema(std::shared_ptr<const Graph> graph, const Node* root) { return Schema(std::move(graph), root); }

}  // namespace detail

namespace {

using core::Json;
using detail::Node;

// Deeper evaluation than this is refused: it only happens with instances
// nested this deep or with schemas that recurse without end.
constexpr int kMaxDepth = 512;
// Limits the text of a report, not the report itself, which keeps every error it was given.
constexpr size_t kMaxReportedErrors = 20;
// Counted in bytes of the marshalled JSON; the ellipsis comes on top.
constexpr size_t kMaxShownValueLength = 120;

std::string Shown(const Json& value) {
  std::string text = core::Marshal(value);
  if (text.size() > kMaxShownValueLength) {
    // Moves the cut back to the start of a UTF-8 character so that none is split. If a three-byte
    // character starts at byte 119, byte 120 is a continuation byte, the cut becomes 119 and the
    // character is dropped whole.
    size_t cut = kMaxShownValueLength;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  return text;
}

// Lists the names in table order, whatever order the schema used: string and null together are 32
// + 1 = 33 and give "null、string".
std::string TypeList(uint8_t types) {
  static constexpr std::pair<uint8_t, std::string_view> kNames[] = {
      {detail::kNullType, "null"},      {detail::kBooleanType, "boolean"}, {detail::kObjectType, "object"},
      {detail::kArrayType, "array"},    {detail::kNumberType, "number"},   {detail::kStringType, "string"},
      {detail::kIntegerType, "integer"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(types & bit)) continue;
    if (!out.empty()) out += "、";
    out += name;
  }
  return out;
}

bool HasType(uint8_t types, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return types & detail::kNullType;
    case Json::value_t::boolean:
      return types & detail::kBooleanType;
    case Json::value_t::object:
      return types & detail::kObjectType;
    case Json::value_t::array:
      return types & detail::kArrayType;
    case Json::value_t::string:
      return types & detail::kStringType;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // An integer satisfies "number" as well as "integer", so either bit will do.
      return types & (detail::kNumberType | detail::kIntegerType);
    case Json::value_t::number_float:
      // A float meets "integer" if it has no fractional part: 1.0 does, 1.5 does not.
      return (types & detail::kNumberType) || ((types & detail::kIntegerType) && detail::IsIntegral(value));
    default:
      return false;
  }
}

// What an evaluation learned about which properties and items were looked
// at, for "unevaluatedProperties" and "unevaluatedItems".
struct Annotations {
  // Views of keys stored in the instance, not copies, so the instance must stay alive and
  // unchanged during the evaluation.
  std::unordered_set<std::string_view> properties;
  size_t items = 0;  // items [0, items) evaluated
  bool all_items = false;
  // Indexes that matched "contains". They can lie anywhere in the array, so a prefix length cannot
  // express them; repeats after a merge do no harm.
  std::vector<size_t> contained;

  // Forms the union of both sides. The evaluated items are prefixes, so the longer one covers the
  // other: 2 and 3 merge to 3. The property set is taken over whole when there is nothing to add
  // it to.
  void Merge(Annotations&& other) {
    if (properties.empty()) {
      properties = std::move(other.properties);
    } else {
      properties.insert(other.properties.begin(), other.properties.end());
    }
    items = std::max(items, other.items);
    all_items = all_items || other.all_items;
    contained.insert(contained.end(), other.contained.begin(), other.contained.end());
  }
  bool ItemEvaluated(size_t index) const {
    return all_items || index < items || std::find(contained.begin(), contained.end(), index) != contained.end();
  }
};

// The dynamic scope: the schema resources entered on the way to a node.
struct Scope {
  // Both pointers are borrowed. A Scope lives in the frame of the call that entered the resource
  // and is valid just for the calls below it.
  const detail::Resource* resource;
  const Scope* parent;
};

// References followed on the way to a node, with the instance each was
// applied to: meeting the same pair again means the references loop
// without ever moving into the instance.
struct RefFrame {
  // Instances are told apart by address, so equal values at different places in the document do
  // not count as a loop.
  const Node* node;
  const Json* instance;
  const RefFrame* parent;
};

// Serves one run: the paths, the depth and the explaining flag change as it goes, so an Evaluator
// must not be shared between threads. A null errors pointer makes the run silent, and report is
// then never true, which is what lets AddError use the pointer unchecked.
class Evaluator {
 public:
  Evaluator(const detail::Graph& graph, std::vector<ValidationError>* errors) : graph_(graph), errors_(errors) {}

  bool Run(const Node& root, const Json& instance) {
    // Eval reads scope->resource without a null test, so the chain starts with the root's
    // resource. No one reads the root's annotations, hence the null for out.
    Scope scope{root.resource, nullptr};
    return Eval(root, instance, &scope, nullptr, nullptr, errors_ != nullptr);
  }

 private:
  // Pushes a path segment for the lifetime of the guard, only when errors
  // are reported (the paths are only read for error texts).
  class Segment {
   public:
    // active is stored so that the destructor pops exactly when the constructor pushed. Guards in
    // one block are destroyed in reverse order, so each removes its own token.
    Segment(std::vector<std::string>& path, bool active, std::string token) : path_(path), active_(active) {
      if (active_) path_.push_back(std::move(token));
    }
    ~Segment() {
      if (active_) path_.pop_back();
    }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

   private:
    std::vector<std::string>& path_;
    bool active_;
  };

  // No tokens give the empty string, the pointer to the root; "targets", "1", "x" give
  // "/targets/1/x". The paths hold raw tokens, and escaping happens here.
  static std::string Join(const std::vector<std::string>& tokens) {
    std::string out;
    for (const auto& token : tokens) out += "/" + EscapePointerToken(token);
    return out;
  }

  // Call it under report. It appends the keyword itself, so no Segment for that keyword may be
  // active at this level, or the location would name it twice.
  void AddError(const Node& node, std::string_view keyword, std::string message) {
    ValidationError error;
    error.instance_location = Join(instance_path_);
    error.keyword_location = Join(keyword_path_) + "/" + EscapePointerToken(keyword);
    error.absolute_keyword_location = node.location + "/" + EscapePointerToken(keyword);
    error.keyword = std::string(keyword);
    error.message = std::move(message);
    errors_->push_back(std::move(error));
  }

  // The first error of each branch, for the texts of anyOf and oneOf. Only
  // the outermost failing anyOf/oneOf explains its branches: nested ones
  // would evaluate their branches again at every level.
  std::string BranchDetails(const std::vector<const Node*>& branches, std::string_view keyword, const Json& instance,
                            const Scope* scope, const RefFrame* refs) {
    std::string details;
    // An anyOf or oneOf met while an outer one is being explained gets no details and shows just
    // its own message.
    if (explaining_) return details;
    explaining_ = true;
    std::vector<ValidationError> branch_errors;
    // Sets the errors found so far aside and leaves an empty list for the branches. The swap after
    // the loop brings them back, so the branches' own errors never enter the report except as text
    // in details.
    std::swap(branch_errors, *errors_);
    for (size_t i = 0; i < branches.size(); ++i) {
      errors_->clear();
      Segment k1(keyword_path_, true, std::string(keyword));
      Segment k2(keyword_path_, true, std::to_string(i));
      // The branches have already failed silently; they run again with reporting on to learn why.
      // Annotations are not wanted a second time.
      Eval(*branches[i], instance, scope, refs, nullptr, true);
      if (errors_->empty()) continue;
      details += fmt::format("{}分支 {}: {}", details.empty() ? "" : "；", i, (*errors_)[0].Text());
    }
    std::swap(branch_errors, *errors_);
    explaining_ = false;
    return details;
  }

  // Applies sub to one property value; a false schema gets a message about
  // the property itself.
  bool ApplyToProperty(const Node& node, const Node& sub, const std::string& key, const Json& value, const Scope* scope,
                       const RefFrame* refs, bool report, std::string_view keyword, std::string_view sub_token,
                       std::string_view refusal) {
    // Boolean schemas are settled without Eval. The refusal is filed at the object under the given
    // keyword, so "additionalProperties": false names the extra key instead of pointing below it
    // with a bare "false".
    if (sub.is_bool) {
      if (sub.bool_value) return true;
      if (report) AddError(node, keyword, fmt::format("不允许的属性 \"{}\"{}", key, refusal));
      return false;
    }
    Segment k1(keyword_path_, report, std::string(keyword));
    // "properties" and "patternProperties" pass the key or pattern to name the subschema; a
    // keyword with a single schema passes an empty token and adds no segment.
    Segment k2(keyword_path_, report && !sub_token.empty(), std::string(sub_token));
    Segment i1(instance_path_, report, key);
    // The null keeps annotations about the nested value from mixing with those about this object,
    // whose keys are a different set.
    return Eval(sub, value, scope, refs, nullptr, report);
  }

  bool ApplyToItem(const Node& node, const Node& sub, size_t index, const Json& value, const Scope* scope,
                   const RefFrame* refs, bool report, std::string_view keyword, std::string_view sub_token,
                   std::string_view refusal) {
    // The counterpart for array elements. Indexes in messages start at 0, so a second element
    // refused after one prefix schema is reported as element 1.
    if (sub.is_bool) {
      if (sub.bool_value) return true;
      if (report) AddError(node, keyword, fmt::format("不允许第 {} 个元素{}", index, refusal));
      return false;
    }
    Segment k1(keyword_path_, report, std::string(keyword));
    Segment k2(keyword_path_, report && !sub_token.empty(), std::string(sub_token));
    Segment i1(instance_path_, report, std::to_string(index));
    return Eval(sub, value, scope, refs, nullptr, report);
  }

  bool FollowRef(const Node& target, std::string_view keyword, const Node& node, const Json& instance,
                 const Scope* scope, const RefFrame* refs, Annotations* annotations, bool report) {
    // Looks back through the references still being followed. If a leads to b and b to a on one
    // instance, the second arrival at a finds its frame and fails instead of recursing.
    for (const RefFrame* frame = refs; frame != nullptr; frame = frame->parent) {
      if (frame->node == &target && frame->instance == &instance) {
        if (report) AddError(node, keyword, fmt::format("引用 {} 无限循环，无法求值", target.location));
        return false;
      }
    }
    // The frame sits on this call's stack and is linked in for the nested Eval alone, so
    // references that have finished leave no trace for their siblings.
    RefFrame frame{&target, &instance, refs};
    Segment k(keyword_path_, report, std::string(keyword));
    // The target applies to the same instance, so whatever it evaluates counts for the referring
    // schema too and annotations are passed through.
    return Eval(target, instance, scope, &frame, annotations, report);
  }

  // Applies node to instance. References, assertions and applicators come first and the
  // unevaluated keywords last. A silent call returns at the first failure, a reporting one works
  // through the rest. scope must not be null; out may be, and receives annotations only if the
  // node passes.
  bool Eval(const Node& node, const Json& instance, const Scope* scope, const RefFrame* refs, Annotations* out,
            bool report) {
    // depth_ counts the Eval calls now active; the destructor lowers it on every way out,
    // including the early returns.
    struct DepthGuard {
      int& depth;
      explicit DepthGuard(int& d) : depth(d) { ++depth; }
      ~DepthGuard() { --depth; }
    } depth_guard(depth_);
    if (depth_ > kMaxDepth) {
      if (report) AddError(node, "$ref", fmt::format("求值嵌套超过 {} 层", kMaxDepth));
      return false;
    }
    if (node.is_bool) {
      if (node.bool_value) return true;
      if (report) AddError(node, "false", "此处不允许任何值（schema 为 false）");
      return false;
    }
    // A link is added just when the resource changes, so a run of nodes from one resource shares a
    // single entry in the dynamic scope.
    Scope entered{node.resource, scope};
    if (node.resource != scope->resource) scope = &entered;

    // Collecting costs time, so it happens if the graph has an unevaluated keyword and someone
    // will read the result: the caller, or this node itself.
    const bool track = graph_.tracks_annotations &&
                       (out != nullptr || node.unevaluated_items != nullptr || node.unevaluated_properties != nullptr);
    // Gathered apart from out, so that a failing node can drop them without having touched the
    // caller's.
    Annotations own;
    Annotations* annotations = track ? &own : nullptr;
    bool valid = true;
    // Records a failure; true when the evaluation may stop here.
    // A failing schema's annotations are dropped, so a silent evaluation
    // stops at the first failure.
    auto failed = [&]() {
      valid = false;
      return !report;
    };

    // The pattern used from here on: failed() runs after a failure, marks the node invalid, and
    // ends the call if the evaluation is silent.
    if (node.ref && !FollowRef(*node.ref, "$ref", node, instance, scope, refs, annotations, report)) {
      if (failed()) return false;
    }
    if (node.dynamic_ref) {
      const Node* target = node.dynamic_ref;
      if (!node.dynamic_anchor.empty()) {
        std::vector<const detail::Resource*> chain;
        for (const Scope* s = scope; s != nullptr; s = s->parent) chain.push_back(s->resource);
        // The chain was filled from the innermost resource outwards, so walking it backwards lets
        // the outermost definition win: if A was entered before B and both have the anchor, A's
        // node is used. With no match the static target stands.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
          auto found = (*it)->dynamic_anchors.find(node.dynamic_anchor);
          if (found != (*it)->dynamic_anchors.end()) {
            target = found->second;
            break;
          }
        }
      }
      if (!FollowRef(*target, "$dynamicRef", node, instance, scope, refs, annotations, report)) {
        if (failed()) return false;
      }
    }

    if (node.types != 0 && !HasType(node.types, instance)) {
      if (report) {
        AddError(node, "type", fmt::format("类型应为 {}，实际为 {}", TypeList(node.types), detail::TypeName(instance)));
      }
      if (failed()) return false;
    }
    if (node.const_value && !detail::JsonEqual(*node.const_value, instance)) {
      if (report) AddError(node, "const", fmt::format("值应等于 {}", Shown(*node.const_value)));
      if (failed()) return false;
    }
    if (node.enum_values) {
      bool found = false;
      for (const auto& candidate : *node.enum_values) {
        if (detail::JsonEqual(candidate, instance)) {
          found = true;
          break;
        }
      }
      if (!found) {
        if (report) AddError(node, "enum", fmt::format("值应为 {} 之一", Shown(*node.enum_values)));
        if (failed()) return false;
      }
    }

    // Type-specific keywords ignore other types: {"minimum": 3} accepts a string. null and
    // booleans have no checks here.
    if (instance.is_number()) {
      if (!CheckNumber(node, instance, report) && failed()) return false;
    } else if (instance.is_string()) {
      if (!CheckString(node, instance, report) && failed()) return false;
    } else if (instance.is_object()) {
      if (!CheckObject(node, instance, scope, refs, annotations, report) && failed()) return false;
    } else if (instance.is_array()) {
      if (!CheckArray(node, instance, scope, refs, annotations, report) && failed()) return false;
    }

    for (size_t i = 0; i < node.all_of.size(); ++i) {
      Segment k1(keyword_path_, report, "allOf");
      Segment k2(keyword_path_, report, std::to_string(i));
      // Every allOf branch must hold on the same instance, so branches report directly and add to
      // this node's annotations.
      if (!Eval(*node.all_of[i], instance, scope, refs, annotations, report) && failed()) return false;
    }
    if (!node.any_of.empty()) {
      bool any = false;
      for (const Node* branch : node.any_of) {
        Annotations branch_annotations;
        // Branches run silently, because a failing one is no error if another passes. Without
        // tracking the first success settles it; with tracking the rest must run too, since each
        // passing branch contributes its annotations.
        if (Eval(*branch, instance, scope, refs, track ? &branch_annotations : nullptr, false)) {
          any = true;
          if (!track) break;
          annotations->Merge(std::move(branch_annotations));
        }
      }
      if (!any) {
        if (report) {
          std::string details = BranchDetails(node.any_of, "anyOf", instance, scope, refs);
          AddError(node, "anyOf", "不满足 anyOf 中任何一个 schema" + (details.empty() ? "" : "（" + details + "）"));
        }
        if (failed()) return false;
      }
    }
    if (!node.one_of.empty()) {
      std::vector<size_t> passed;
      Annotations chosen;
      for (size_t i = 0; i < node.one_of.size(); ++i) {
        Annotations branch_annotations;
        if (Eval(*node.one_of[i], instance, scope, refs, track ? &branch_annotations : nullptr, false)) {
          passed.push_back(i);
          // Two passes already decide the failure and are all the message names. chosen then still
          // belongs to the first and is not merged.
          if (passed.size() > 1) break;
          chosen = std::move(branch_annotations);
        }
      }
      if (passed.size() == 1) {
        if (track) annotations->Merge(std::move(chosen));
      } else {
        if (report) {
          if (passed.empty()) {
            std::string details = BranchDetails(node.one_of, "oneOf", instance, scope, refs);
            AddError(node, "oneOf", "不满足 oneOf 中任何一个 schema" + (details.empty() ? "" : "（" + details + "）"));
          } else {
            AddError(node, "oneOf",
                     fmt::format("同时满足 oneOf 中第 {} 和第 {} 个 schema，只能满足一个", passed[0], passed[1]));
          }
        }
        if (failed()) return false;
      }
    }
    // Success of the inner schema is the failure here. It runs silently and without annotations,
    // as a schema under "not" contributes none.
    if (node.not_schema && Eval(*node.not_schema, instance, scope, refs, nullptr, false)) {
      if (report) AddError(node, "not", "值不应满足 not 中的 schema");
      if (failed()) return false;
    }
    if (node.if_schema) {
      Annotations condition;
      // A failing "if" is no error; it selects "else". Its annotations count when it passes, even
      // if there is no "then".
      if (Eval(*node.if_schema, instance, scope, refs, track ? &condition : nullptr, false)) {
        if (track) annotations->Merge(std::move(condition));
        if (node.then_schema) {
          Segment k(keyword_path_, report, "then");
          if (!Eval(*node.then_schema, instance, scope, refs, annotations, report) && failed()) return false;
        }
      } else if (node.else_schema) {
        Segment k(keyword_path_, report, "else");
        if (!Eval(*node.else_schema, instance, scope, refs, annotations, report) && failed()) return false;
      }
    }

    // The unevaluated keywords come last: they see what every other
    // keyword of this schema (and the schemas it applied) evaluated.
    if (node.unevaluated_properties && instance.is_object() && annotations) {
      for (const auto& [key, value] : instance.items()) {
        if (annotations->properties.contains(key)) continue;
        if (!ApplyToProperty(node, *node.unevaluated_properties, key, value, scope, refs, report,
                             "unevaluatedProperties", "", "（未被其他关键字评估）") &&
            failed()) {
          return false;
        }
      }
      // Now every key counts as evaluated, so an enclosing schema with its own
      // "unevaluatedProperties" does not look at them again.
      for (const auto& [key, value] : instance.items()) annotations->properties.insert(key);
    }
    if (node.unevaluated_items && instance.is_array() && annotations) {
      for (size_t i = 0; i < instance.size(); ++i) {
        if (annotations->ItemEvaluated(i)) continue;
        if (!ApplyToItem(node, *node.unevaluated_items, i, instance[i], scope, refs, report, "unevaluatedItems", "",
                         "（未被其他关键字评估）") &&
            failed()) {
          return false;
        }
      }
      annotations->all_items = true;
    }

    // A reporting run can get here with a failed node. Its annotations stay behind, so an
    // enclosing unevaluated keyword may list those properties as well.
    if (valid && out && annotations) out->Merge(std::move(own));
    return valid;
  }

  bool CheckNumber(const Node& node, const Json& instance, bool report) {
    bool valid = true;
    // Records the failure and returns true if the check may stop, so it can stand as the last
    // operand of each condition below.
    auto fail = [&](std::string_view keyword, std::string message) {
      valid = false;
      if (report) AddError(node, keyword, std::move(message));
      return !report;
    };
    const std::string shown = report ? Shown(instance) : std::string();
    if (node.minimum && detail::CompareNumbers(instance, *node.minimum) < 0 &&
        fail("minimum", fmt::format("值 {} 小于最小值 {}", shown, Shown(*node.minimum)))) {
      return false;
    }
    // Equality fails here, unlike for "minimum": with an exclusive bound of 2 the value 2 is
    // refused.
    if (node.exclusive_minimum && detail::CompareNumbers(instance, *node.exclusive_minimum) <= 0 &&
        fail("exclusiveMinimum", fmt::format("值 {} 应大于 {}", shown, Shown(*node.exclusive_minimum)))) {
      return false;
    }
    if (node.maximum && detail::CompareNumbers(instance, *node.maximum) > 0 &&
        fail("maximum", fmt::format("值 {} 大于最大值 {}", shown, Shown(*node.maximum)))) {
      return false;
    }
    if (node.exclusive_maximum && detail::CompareNumbers(instance, *node.exclusive_maximum) >= 0 &&
        fail("exclusiveMaximum", fmt::format("值 {} 应小于 {}", shown, Shown(*node.exclusive_maximum)))) {
      return false;
    }
    if (node.multiple_of && !detail::IsMultipleOf(instance, *node.multiple_of) &&
        fail("multipleOf", fmt::format("值 {} 不是 {} 的整数倍", shown, Shown(*node.multiple_of)))) {
      return false;
    }
    return valid;
  }

  bool CheckString(const Node& node, const Json& instance, bool report) {
    const auto& text = instance.get_ref<const std::string&>();
    bool valid = true;
    if (node.min_length || node.max_length) {
      // Length is counted in code points, not bytes, so "é" has length 1. The count is made just
      // when a bound needs it.
      size_t length = detail::CodePointCount(text);
      if (node.min_length && length < *node.min_length) {
        valid = false;
        if (!report) return false;
        AddError(node, "minLength", fmt::format("字符串长度 {} 小于最小长度 {}", length, *node.min_length));
      }
      if (node.max_length && length > *node.max_length) {
        valid = false;
        if (!report) return false;
        AddError(node, "maxLength", fmt::format("字符串长度 {} 大于最大长度 {}", length, *node.max_length));
      }
    }
    // A partial match, since schema patterns are not anchored: "b" matches "abc". As the last
    // check it needs no early return.
    if (node.pattern && !RE2::PartialMatch(text, *node.pattern)) {
      valid = false;
      if (report) AddError(node, "pattern", fmt::format("字符串不匹配正则 \"{}\"", node.pattern_source));
    }
    return valid;
  }

  bool CheckObject(const Node& node, const Json& instance, const Scope* scope, const RefFrame* refs,
                   Annotations* annotations, bool report) {
    bool valid = true;
    auto failed = [&]() {
      valid = false;
      return !report;
    };
    if (node.min_properties && instance.size() < *node.min_properties) {
      if (report) {
        AddError(node, "minProperties",
                 fmt::format("属性有 {} 个，少于最少 {} 个", instance.size(), *node.min_properties));
      }
      if (failed()) return false;
    }
    if (node.max_properties && instance.size() > *node.max_properties) {
      if (report) {
        AddError(node, "maxProperties",
                 fmt::format("属性有 {} 个，多于最多 {} 个", instance.size(), *node.max_properties));
      }
      if (failed()) return false;
    }
    for (const auto& name : node.required) {
      if (!instance.contains(name)) {
        if (report) AddError(node, "required", fmt::format("缺少必需的属性 \"{}\"", name));
        if (failed()) return false;
      }
    }
    // The rule applies when the first name is present; each companion that is missing then gets an
    // error of its own.
    for (const auto& [name, names] : node.dependent_required) {
      if (!instance.contains(name)) continue;
      for (const auto& other : names) {
        if (instance.contains(other)) continue;
        if (report) {
          AddError(node, "dependentRequired", fmt::format("有属性 \"{}\" 时必须也有属性 \"{}\"", name, other));
        }
        if (failed()) return false;
      }
    }
    // Skips the walk over the members when no keyword looks at them one by one.
    const bool per_property = !node.properties.empty() || !node.pattern_properties.empty() ||
                              node.additional_properties || node.property_names;
    if (per_property) {
      for (const auto& [key, value] : instance.items()) {
        bool matched = false;
        if (auto it = node.properties.find(key); it != node.properties.end()) {
          matched = true;
          // Marked before the value is checked. A property with a bad value thus gets its own
          // error but is not also called unevaluated.
          if (annotations) annotations->properties.insert(key);
          if (!ApplyToProperty(node, *it->second, key, value, scope, refs, report, "properties", key, "") && failed()) {
            return false;
          }
        }
        // A key can match several patterns besides an entry in "properties"; all the schemas that
        // match are applied.
        for (const auto& pattern : node.pattern_properties) {
          if (!RE2::PartialMatch(key, *pattern.regex)) continue;
          matched = true;
          if (annotations) annotations->properties.insert(key);
          if (!ApplyToProperty(node, *pattern.schema, key, value, scope, refs, report, "patternProperties",
                               pattern.source, fmt::format("（匹配 \"{}\"）", pattern.source)) &&
              failed()) {
            return false;
          }
        }
        // Looks at the "properties" and "patternProperties" of this node alone; names declared in
        // an allOf branch or behind a "$ref" still count as additional.
        if (!matched && node.additional_properties) {
          if (annotations) annotations->properties.insert(key);
          if (!ApplyToProperty(node, *node.additional_properties, key, value, scope, refs, report,
                               "additionalProperties", "", "") &&
              failed()) {
            return false;
          }
        }
        // The key is wrapped in a temporary string value that lives until Eval returns. The run is
        // silent, and a single error at the object names the key.
        if (node.property_names && !Eval(*node.property_names, Json(key), scope, refs, nullptr, false)) {
          if (report) AddError(node, "propertyNames", fmt::format("属性名 \"{}\" 不满足 propertyNames", key));
          if (failed()) return false;
        }
      }
    }
    for (const auto& [name, dependent] : node.dependent_schemas) {
      if (!instance.contains(name)) continue;
      Segment k1(keyword_path_, report, "dependentSchemas");
      Segment k2(keyword_path_, report, name);
      // The dependent schema applies to the whole object, not to the named property, so it shares
      // the annotations and leaves the instance path alone.
      if (!Eval(*dependent, instance, scope, refs, annotations, report) && failed()) return false;
    }
    return valid;
  }

  bool CheckArray(const Node& node, const Json& instance, const Scope* scope, const RefFrame* refs,
                  Annotations* annotations, bool report) {
    bool valid = true;
    auto failed = [&]() {
      valid = false;
      return !report;
    };
    const size_t size = instance.size();
    if (node.min_items && size < *node.min_items) {
      if (report) AddError(node, "minItems", fmt::format("数组有 {} 个元素，少于最少 {} 个", size, *node.min_items));
      if (failed()) return false;
    }
    if (node.max_items && size > *node.max_items) {
      if (report) AddError(node, "maxItems", fmt::format("数组有 {} 个元素，多于最多 {} 个", size, *node.max_items));
      if (failed()) return false;
    }
    if (node.unique_items) {
      if (auto duplicate = detail::FindDuplicate(instance)) {
        if (report) {
          AddError(node, "uniqueItems",
                   fmt::format("第 {} 与第 {} 个元素相同，元素必须互不相同", duplicate->first, duplicate->second));
        }
        if (failed()) return false;
      }
    }
    // An array shorter than the prefix is no failure: one element against two prefix schemas
    // checks just the first.
    const size_t prefix = std::min(size, node.prefix_items.size());
    for (size_t i = 0; i < prefix; ++i) {
      if (!ApplyToItem(node, *node.prefix_items[i], i, instance[i], scope, refs, report, node.prefix_items_keyword,
                       std::to_string(i), "") &&
          failed()) {
        return false;
      }
    }
    if (annotations) annotations->items = std::max(annotations->items, prefix);
    if (node.items) {
      // Covers the elements after the prefix. With one prefix schema and "items": false, [1, 2] is
      // refused at index 1 and the message gives the limit of 1.
      for (size_t i = prefix; i < size; ++i) {
        if (!ApplyToItem(node, *node.items, i, instance[i], scope, refs, report, node.items_keyword, "",
                         node.prefix_items.empty() ? "（items 为 false）"
                                                   : fmt::format("（最多 {} 个元素）", node.prefix_items.size())) &&
            failed()) {
          return false;
        }
      }
      if (annotations) annotations->all_items = true;
    }
    if (node.contains) {
      uint64_t matches = 0;
      for (size_t i = 0; i < size; ++i) {
        // Elements that do not match are no errors. The loop does not stop early, as "maxContains"
        // needs the full count and the annotations need every matching index.
        if (!Eval(*node.contains, instance[i], scope, refs, nullptr, false)) continue;
        ++matches;
        if (annotations) annotations->contained.push_back(i);
      }
      // Without "minContains" one match is required; an explicit 0 lets an array without matches
      // pass.
      const uint64_t least = node.min_contains.value_or(1);
      if (matches < least) {
        if (report) {
          if (!node.min_contains) {
            AddError(node, "contains", "数组中没有满足 contains 的元素");
          } else {
            AddError(node, "minContains",
                     fmt::format("满足 contains 的元素有 {} 个，少于 minContains {}", matches, least));
          }
        }
        if (failed()) return false;
      }
      if (node.max_contains && matches > *node.max_contains) {
        if (report) {
          AddError(node, "maxContains",
                   fmt::format("满足 contains 的元素有 {} 个，多于 maxContains {}", matches, *node.max_contains));
        }
        if (failed()) return false;
      }
    }
    return valid;
  }

  const detail::Graph& graph_;
  // Null in a silent run. Not owned; BranchDetails swaps the contents out for a while and puts
  // them back.
  std::vector<ValidationError>* errors_;
  std::vector<std::string> instance_path_;
  // Follows the route of evaluation, so it includes "$ref" steps; like the instance path it stays
  // empty in a silent run.
  std::vector<std::string> keyword_path_;
  int depth_ = 0;
  // Set while BranchDetails runs, to keep nested combinators from explaining themselves.
  bool explaining_ = false;
};

}  // namespace

std::string ValidationError::Text() const {
  return fmt::format("{} [{}]: {}", instance_location.empty() ? "(根)" : instance_location, keyword, message);
}

// Exactly 20 errors are printed without a tail; with 25 the text ends by counting the 5 left out.
std::string ValidationReport::Text() const {
  std::string out;
  for (size_t i = 0; i < errors.size() && i < kMaxReportedErrors; ++i) {
    if (i > 0) out += "; ";
    out += errors[i].Text();
  }
  if (errors.size() > kMaxReportedErrors) out += fmt::format("; 另有 {} 处问题", errors.size() - kMaxReportedErrors);
  return out;
}

Schema::Schema(std::shared_ptr<const detail::Graph> graph, const detail::Node* root)
    : graph_(std::move(graph)), root_(root) {}

core::Status Schema::Validate(const core::Json& instance) const {
  ValidationReport report = Evaluate(instance);
  if (report.valid()) return core::Ok();
  // Taken before the report is moved into the error as data, which callers can get back with
  // As<ValidationReport>().
  std::string text = report.Text();
  return core::Fail(core::Error::New(std::move(text)).WithData(std::move(report)));
}

ValidationReport Schema::Evaluate(const core::Json& instance) const {
  ValidationReport report;
  // Most instances are valid: the silent check is cheaper than tracking
  // paths for a report.
  if (IsValid(instance)) return report;
  // A fresh run from the root with an error list; the silent one stopped at its first failure and
  // kept no paths.
  Evaluator evaluator(*graph_, &report.errors);
  if (!evaluator.Run(*root_, instance) && report.errors.empty()) {
    // Every failure records an error when reporting; keep the report
    // truthful even so.
    report.errors.push_back({"", "", root_->location, "", "值不满足 schema"});
  }
  return report;
}

// Each call has its own Evaluator and just reads the shared graph, so one Schema can be used from
// several threads at once.
bool Schema::IsValid(const core::Json& instance) const {
  Evaluator evaluator(*graph_, nullptr);
  return evaluator.Run(*root_, instance);
}

// The reference points into the graph, so it must not outlive the last Schema that shares it.
const std::string& Schema::uri() const { return graph_->uri; }

}  // namespace talveron::jsonschema
