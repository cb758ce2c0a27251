/*
 * Parses template text into a tree and runs that tree against a data value. Parse keeps the tree
 * behind a shared pointer to const, and Execute builds a new Executor for each run, so variables
 * and output belong to one run. Walk visits nodes in order, Visit evaluates their pipelines
 * through Pipe, Evaluate and Call, and what is printed gathers in one string. Declared variables
 * sit on one stack that blocks cut back to its earlier length when they end. The first error is
 * returned up through these calls and ends the run.
 */
#include "pkg/texttemplate/template.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/texttemplate/tree.h"

namespace talveron::texttemplate {

namespace {
namespace exec_detail {

// A NaN counts as true because NaN != 0 holds, and a record is true even without fields.
bool Truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt() != 0;
    case Value::Kind::kUint:
      return v.AsUint() != 0;
    case Value::Kind::kFloat:
      return v.AsFloat() != 0;
    case Value::Kind::kString:
      return !v.AsString().empty();
    case Value::Kind::kList:
      return !v.AsList().empty();
    case Value::Kind::kMap:
      return !v.AsMap().empty();
    case Value::Kind::kRecord:
      return true;
  }
  return false;
}

class Executor {
 public:
  // The root data goes in as "$" at the bottom of the stack, below every later mark, so no cut
  // removes it and Evaluate finds it like other variables.
  Executor(const std::string& name, const Value& data) : name_(name) { vars_.emplace_back("$", data); }

  core::Status Walk(const std::vector<Node>& nodes, const Value& dot) {
    // Variables declared by actions in this list stay visible to the nodes after them and go at
    // the cut below. A failure returns before the cut, as the run ends there.
    const size_t mark = vars_.size();
    for (const auto& node : nodes) {
      if (auto s = Visit(node, dot); !s) return s;
    }
    vars_.resize(mark);
    return core::Ok();
  }

  std::string& Output() { return out_; }

 private:
  core::Error Err(int line, std::string_view text) const {
    return core::Error::New(fmt::format("{}:{}: {}", name_, line, text));
  }

  core::Status Visit(const Node& node, const Value& dot) {
    switch (node.kind) {
      case Node::Kind::kText:
        out_ += node.text;
        return core::Ok();
      case Node::Kind::kAction: {
        auto value = Pipe(node.pipeline, dot, node.line, true);
        if (!value) return core::Fail(value.error());
        if (node.pipeline.declared.empty()) out_ += Print(*value);
        return core::Ok();
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        // The mark is taken before Pipe, which may push the declared variable. For {{with $n :=
        // .Name}} at top level the stack grows from 1 to 2, both branches can see $n, and the
        // resize brings it back to 1.
        const size_t mark = vars_.size();
        auto value = Pipe(node.pipeline, dot, node.line, true);
        if (!value) return core::Fail(value.error());
        core::Status s;
        if (Truth(*value)) {
          s = Walk(node.body, node.kind == Node::Kind::kWith ? *value : dot);
        } else {
          s = Walk(node.else_body, dot);
        }
        vars_.resize(mark);
        return s;
      }
      case Node::Kind::kRange:
        return Range(node, dot);
    }
    return core::Ok();
  }

  core::Status Range(const Node& node, const Value& dot) {
    // Pipe must not declare here: the variables take each item or key, not the whole collection,
    // and visit pushes them.
    auto value = Pipe(node.pipeline, dot, node.line, false);
    if (!value) return core::Fail(value.error());
    const auto& declared = node.pipeline.declared;
    // Counting visits lets null, an empty list and an empty map share the else branch below.
    size_t visited = 0;
    // Runs the body once with dot set to the item. Cutting back after each turn keeps the loop
    // variables from piling up and hides them from the else branch.
    auto visit = [&](Value key, const Value& item) -> core::Status {
      const size_t mark = vars_.size();
      if (declared.size() == 1) vars_.emplace_back(declared[0], item);
      if (declared.size() == 2) {
        vars_.emplace_back(declared[0], std::move(key));
        vars_.emplace_back(declared[1], item);
      }
      ++visited;
      auto s = Walk(node.body, item);
      vars_.resize(mark);
      return s;
    };
    switch (value->kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kList: {
        const auto& items = value->AsList();
        for (size_t i = 0; i < items.size(); ++i) {
          if (auto s = visit(Value::Int(static_cast<int64_t>(i)), items[i]); !s) return s;
        }
        break;
      }
      case Value::Kind::kMap:
        for (const auto& [key, item] : value->AsMap()) {
          if (auto s = visit(Value::String(key), item); !s) return s;
        }
        break;
      default:
        return core::Fail(Err(node.line, fmt::format("range 无法遍历 {} 值", Value::KindName(value->kind()))));
    }
    if (visited == 0) return Walk(node.else_body, dot);
    return core::Ok();
  }

  // The pipeline's value; a declaration of one variable is made when
  // declare is set.
  core::Result<Value> Pipe(const Pipeline& pipeline, const Value& dot, int line, bool declare) {
    // Carries the value from stage to stage. In .SDKOptions | json | quote, stage 0 yields the
    // map, json turns it into text and quote receives that text.
    Value result;
    for (size_t stage = 0; stage < pipeline.commands.size(); ++stage) {
      const Command& command = pipeline.commands[stage];
      std::vector<Value> args;
      for (const auto& operand : command.args) {
        auto v = Evaluate(operand, dot, line);
        if (!v) return v;
        args.push_back(std::move(*v));
      }
      // A bare argument is itself the value. The parser refuses such a stage after the first, so
      // no piped value is lost here.
      if (command.function == Function::kNone) {
        result = std::move(args[0]);
        continue;
      }
      // The piped value goes last. For a one-argument function with nothing written after its
      // name, it becomes args[0], the argument Call receives.
      if (stage > 0) args.push_back(std::move(result));
      auto v = Call(command, args[0], line);
      if (!v) return v;
      result = std::move(*v);
    }
    // Declaring after evaluation means the pipeline cannot see its own new variable, only an older
    // one of the same name.
    if (declare && pipeline.declared.size() == 1) vars_.emplace_back(pipeline.declared[0], result);
    return result;
  }

  core::Result<Value> Call(const Command& command, const Value& arg, int line) const {
    switch (command.function) {
      case Function::kQuote:
        if (arg.kind() != Value::Kind::kString) {
          return core::Fail(Err(line, fmt::format("quote: 参数必须是 string，得到 {}", Value::KindName(arg.kind()))));
        }
        return Value::String(Quote(arg.AsString()));
      case Function::kJSON: {
        auto text = JSON(arg);
        if (!text) return core::Fail(Err(line, "json: " + text.error().Message()));
        return Value::String(std::move(*text));
      }
      case Function::kNone:
        break;
    }
    return arg;
  }

  // Picks a starting value, then follows the field names one at a time, each step replacing
  // current. A literal returns at once, without a field path.
  core::Result<Value> Evaluate(const Operand& operand, const Value& dot, int line) const {
    Value current;
    switch (operand.kind) {
      case Operand::Kind::kLiteral:
        return operand.literal;
      case Operand::Kind::kField:
        current = dot;
        break;
      case Operand::Kind::kVariable: {
        const Value* found = nullptr;
        // Searching from the newest entry makes an inner declaration hide an outer one with the
        // same name.
        for (auto it = vars_.rbegin(); it != vars_.rend() && found == nullptr; ++it) {
          if (it->first == operand.variable) found = &it->second;
        }
        if (found == nullptr) return core::Fail(Err(line, fmt::format("未定义的变量 {}", operand.variable)));
        current = *found;
        break;
      }
    }
    for (const auto& name : operand.fields) {
      // Messages show the whole operand, such as <.Name.X>, even when an early step of the path
      // fails.
      const auto where = fmt::format("<{}>", operand.text);
      switch (current.kind()) {
        case Value::Kind::kRecord: {
          const Value* field = current.FieldNamed(name);
          if (field == nullptr) return core::Fail(Err(line, fmt::format("{}: 没有字段 {}", where, name)));
          current = *field;
          break;
        }
        case Value::Kind::kMap: {
          const auto& map = current.AsMap();
          auto it = map.find(name);
          if (it == map.end()) {
            return core::Fail(Err(line, fmt::format("{}: map 中没有键 {}", where, Quote(name))));
          }
          current = it->second;
          break;
        }
        default:
          return core::Fail(
              Err(line, fmt::format("{}: 不能在 {} 值上读取 {}", where, Value::KindName(current.kind()), name)));
      }
    }
    return current;
  }

  // A reference, so the name must outlive the Executor; in Execute it is the Template's own
  // member.
  const std::string& name_;
  std::vector<std::pair<std::string, Value>> vars_;
  std::string out_;
};

}  // namespace exec_detail
}  // namespace

core::Result<Template> Template::Parse(std::string name, std::string_view text) {
  // ParseTree needs name for its messages, so this call has to come before name is moved below.
  auto tree = ParseTree(name, text);
  if (!tree) return core::Fail(tree.error());
  return Template(std::move(name), std::make_shared<const Tree>(std::move(*tree)));
}

core::Result<std::string> Template::Execute(const Value& data) const {
  exec_detail::Executor executor(name_, data);
  if (auto s = executor.Walk(tree_->nodes, data); !s) return core::Fail(s.error());
  return std::move(executor.Output());
}

}  // namespace talveron::texttemplate
