/*
 * Definitions are collected in a FlagSet's Impl, and the Flag handles returned for them add
 * bindings, environment names and checks to the stored FlagDef. Mistakes in a definition are not
 * reported on the spot: the first one is kept and fails each later parse. ParseWords, shared by
 * both public parse calls, gives every definition a FlagValue from its default or environment,
 * then lets the arguments overwrite these from left to right. Bound targets are written along the
 * way, and the values move into a ParseResult that is read by name and kind.
 */
#include "pkg/flags/flags.h"

#include <cstring>
#include <iostream>
#include <optional>
#include <ostream>

#include "pkg/core/env.h"
#include "pkg/core/text.h"

namespace talveron::flags {

const core::Error ErrHelp = core::Error::New("已显示帮助");

namespace detail {

// One definition. The kind decides which default and which target pointer is used; the other
// defaults and targets keep their initial values.
struct FlagDef {
  std::string name;
  Kind kind = Kind::kString;
  std::string usage;
  std::string default_text;
  bool default_bool = false;
  core::Duration default_duration{0};
  bool secret = false;
  std::vector<std::string> env;
  TextCheck check;
  std::string* text_target = nullptr;
  bool* bool_target = nullptr;
  core::Duration* duration_target = nullptr;
  std::vector<std::string>* list_target = nullptr;
};

// One flag's outcome in a ParseResult. It copies the name and kind, so a result can be read
// without the FlagSet that made it.
struct FlagValue {
  std::string name;
  Kind kind = Kind::kString;
  std::string text;
  bool flag = false;
  core::Duration duration{0};
  std::vector<std::string> list;
  bool set = false;
  bool from_env = false;
};

}  // namespace detail

using detail::FlagDef;
using detail::FlagValue;

struct FlagSet::Impl {
  std::string name;
  // Held by pointer because Flag handles keep a raw FlagDef*, which must stay valid when the
  // vector grows.
  std::vector<std::unique_ptr<FlagDef>> defs;
  std::optional<core::Error> definition_error;
  std::ostream* out = &std::cerr;

  FlagDef* Lookup(std::string_view flag_name) const {
    for (const auto& d : defs) {
      if (d->name == flag_name) return d.get();
    }
    return nullptr;
  }
  void DefinitionError(std::string message) {
    // Only the first mistake is kept, so a later one does not replace it in the report.
    if (!definition_error) definition_error = core::Error::New(std::move(message));
  }
  bool CanDefine(const std::string& flag_name);
};

namespace {

// "-c" for a one-letter name, "--server" otherwise.
std::string Dashed(std::string_view name) { return std::string(name.size() == 1 ? "-" : "--") + std::string(name); }

// Spellings are matched exactly: "True" is accepted, while "tRUE", "yes" and the empty text of
// "--force=" give nullopt, which the parser refuses.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The label brings its own leading space, so a switch, whose label is empty, leaves nothing after
// its name in the listing.
const char* KindLabel(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return " 文本";
    case Kind::kDuration:
      return " 时长";
    case Kind::kStrings:
      return " 文本（可重复）";
    case Kind::kBool:
      break;
  }
  return "";
}

// The first non-empty value of the flag's environment variables, with the
// variable's name.
std::optional<std::pair<std::string, std::string>> EnvValue(const FlagDef& def) {
  for (const auto& name : def.env) {
    auto value = core::env::Lookup(name);
    if (value && !value->empty()) return std::make_pair(name, *value);
  }
  return std::nullopt;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// --- Flag --------------------------------------------------------------------

namespace {

// Why a binding does not fit, or "" when it does.
template <typename T>
std::string BindProblem(const FlagDef& def, Kind want, const T* target, const char* kind_name) {
  // Checked before the kind, so a null pointer is reported as null even when its type would not
  // fit either.
  if (target == nullptr) return "参数 " + Dashed(def.name) + " 的绑定变量为空";
  if (def.kind != want) return "参数 " + Dashed(def.name) + " 不能绑定到" + kind_name + "变量";
  return "";
}

}  // namespace

Flag& Flag::Bind(std::string* target) {
  // A refused definition returns a handle without a FlagDef; the calls chained on it then do
  // nothing, and the stored definition error speaks for them.
  if (!def_) return *this;
  if (auto problem = BindProblem(*def_, Kind::kString, target, "文本"); !problem.empty()) {
    set_->impl_->DefinitionError(std::move(problem));
    // A binding that does not fit leaves the target untouched; the mistake surfaces at the next
    // parse.
    return *this;
  }
  def_->text_target = target;
  *target = def_->default_text;
  return *this;
}

Flag& Flag::Bind(bool* target) {
  if (!def_) return *this;
  if (auto problem = BindProblem(*def_, Kind::kBool, target, "布尔"); !problem.empty()) {
    set_->impl_->DefinitionError(std::move(problem));
    return *this;
  }
  def_->bool_target = target;
  *target = def_->default_bool;
  return *this;
}

Flag& Flag::Bind(core::Duration* target) {
  if (!def_) return *this;
  if (auto problem = BindProblem(*def_, Kind::kDuration, target, "时长"); !problem.empty()) {
    set_->impl_->DefinitionError(std::move(problem));
    return *this;
  }
  def_->duration_target = target;
  *target = def_->default_duration;
  return *this;
}

Flag& Flag::Bind(std::vector<std::string>* target) {
  if (!def_) return *this;
  if (auto problem = BindProblem(*def_, Kind::kStrings, target, "列表"); !problem.empty()) {
    set_->impl_->DefinitionError(std::move(problem));
    return *this;
  }
  def_->list_target = target;
  // Repeatable flags have no default, so the bound list starts empty and loses what the caller had
  // in it.
  target->clear();
  return *this;
}

Flag& Flag::Secret() {
  if (def_) def_->secret = true;
  return *this;
}

Flag& Flag::Env(std::initializer_list<std::string_view> names) {
  if (!def_) return *this;
  // ParseWords puts an environment value into the text field alone, without converting it, so the
  // other kinds are refused here.
  if (def_->kind != Kind::kString) {
    set_->impl_->DefinitionError("参数 " + Dashed(def_->name) + " 不是文本参数，不能取自环境变量");
    return *this;
  }
  // The names are copied, so the caller's views may end with the call. A second Env call adds its
  // names after the earlier ones.
  for (auto n : names) def_->env.emplace_back(n);
  return *this;
}

Flag& Flag::Check(TextCheck check) {
  if (!def_) return *this;
  if (def_->kind != Kind::kString && def_->kind != Kind::kStrings) {
    set_->impl_->DefinitionError("参数 " + Dashed(def_->name) + " 不是文本参数，不能加文本检查");
    return *this;
  }
  // A flag has one check; a second call replaces the first.
  def_->check = std::move(check);
  return *this;
}

// --- ParseResult ---------------------------------------------------------------

ParseResult::ParseResult() = default;
// The special members are defaulted here because the header only declares FlagValue, and the
// vector of values needs the complete type.
ParseResult::~ParseResult() = default;
ParseResult::ParseResult(ParseResult&&) noexcept = default;
ParseResult& ParseResult::operator=(ParseResult&&) noexcept = default;
ParseResult::ParseResult(const ParseResult&) = default;
ParseResult& ParseResult::operator=(const ParseResult&) = default;

const FlagValue* ParseResult::Find(std::string_view name, Kind kind) const {
  for (const auto& v : values_) {
    // Names are unique in a set, so the search ends at the first match; a match of another kind
    // gives null, which the typed getters turn into their empty value.
    if (v.name == name) return v.kind == kind ? &v : nullptr;
  }
  return nullptr;
}

bool ParseResult::IsSet(std::string_view name) const {
  for (const auto& v : values_) {
    if (v.name == name) return v.set;
  }
  return false;
}

bool ParseResult::FromEnvironment(std::string_view name) const {
  for (const auto& v : values_) {
    if (v.name == name) return v.from_env;
  }
  return false;
}

const std::string& ParseResult::String(std::string_view name) const {
  // Static because the getter returns a reference, which has to outlive the call when the flag is
  // not found.
  static const std::string kEmpty;
  const FlagValue* v = Find(name, Kind::kString);
  return v ? v->text : kEmpty;
}

bool ParseResult::Bool(std::string_view name) const {
  const FlagValue* v = Find(name, Kind::kBool);
  return v ? v->flag : false;
}

core::Duration ParseResult::Duration(std::string_view name) const {
  const FlagValue* v = Find(name, Kind::kDuration);
  return v ? v->duration : core::Duration(0);
}

const std::vector<std::string>& ParseResult::Strings(std::string_view name) const {
  static const std::vector<std::string> kEmpty;
  const FlagValue* v = Find(name, Kind::kStrings);
  return v ? v->list : kEmpty;
}

// --- FlagSet -------------------------------------------------------------------

FlagSet::FlagSet(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }
// Defaulted here, where Impl is complete, as the unique_ptr needs the full type to destroy it.
FlagSet::~FlagSet() = default;
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;

const std::string& FlagSet::Name() const { return impl_->name; }

void FlagSet::SetOutput(std::ostream* out) { impl_->out = out; }

namespace {

bool ValidName(std::string_view name) {
  // A leading dash would be counted among the flag's own dashes, and "=" would end the name early,
  // so the parser could not find names holding either.
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  }
  return true;
}

}  // namespace

bool FlagSet::Impl::CanDefine(const std::string& flag_name) {
  if (!ValidName(flag_name)) {
    DefinitionError("参数名无效: " + core::Quote(flag_name));
    return false;
  }
  // Lookup returns the first match, so a second definition of a name could never be reached.
  if (Lookup(flag_name) != nullptr) {
    DefinitionError("参数 " + Dashed(flag_name) + " 重复定义");
    return false;
  }
  return true;
}

namespace {

std::unique_ptr<FlagDef> NewDef(std::string name, Kind kind, std::string usage) {
  auto def = std::make_unique<FlagDef>();
  def->name = std::move(name);
  def->kind = kind;
  def->usage = std::move(usage);
  return def;
}

}  // namespace

Flag FlagSet::String(std::string name, std::string default_value, std::string usage) {
  // Has to run before name is moved into the definition.
  if (!impl_->CanDefine(name)) return Flag(this, nullptr);
  auto def = NewDef(std::move(name), Kind::kString, std::move(usage));
  def->default_text = std::move(default_value);
  impl_->defs.push_back(std::move(def));
  return Flag(this, impl_->defs.back().get());
}

Flag FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  if (!impl_->CanDefine(name)) return Flag(this, nullptr);
  auto def = NewDef(std::move(name), Kind::kBool, std::move(usage));
  def->default_bool = default_value;
  impl_->defs.push_back(std::move(def));
  return Flag(this, impl_->defs.back().get());
}

Flag FlagSet::Duration(std::string name, core::Duration default_value, std::string usage) {
  if (!impl_->CanDefine(name)) return Flag(this, nullptr);
  auto def = NewDef(std::move(name), Kind::kDuration, std::move(usage));
  def->default_duration = default_value;
  impl_->defs.push_back(std::move(def));
  return Flag(this, impl_->defs.back().get());
}

Flag FlagSet::Strings(std::string name, std::string usage) {
  if (!impl_->CanDefine(name)) return Flag(this, nullptr);
  // There is no default to take: the list holds only what the command line gives.
  impl_->defs.push_back(NewDef(std::move(name), Kind::kStrings, std::move(usage)));
  return Flag(this, impl_->defs.back().get());
}

namespace {

void WriteTargets(const FlagDef& def, const FlagValue& v) {
  switch (def.kind) {
    case Kind::kString:
      if (def.text_target) *def.text_target = v.text;
      break;
    case Kind::kBool:
      if (def.bool_target) *def.bool_target = v.flag;
      break;
    case Kind::kDuration:
      if (def.duration_target) *def.duration_target = v.duration;
      break;
    case Kind::kStrings:
      // The whole list is assigned on each use, so two flags bound to one vector do not add up in
      // it; it holds the list of the flag used last.
      if (def.list_target) *def.list_target = v.list;
      break;
  }
}

// The refusal of a value: the value is quoted unless it is a secret.
core::Error InvalidValue(const FlagDef& def, std::string_view written, std::string_view value,
                         const core::Error& cause) {
  std::string text = "参数 " + std::string(written) + " 的值";
  text += def.secret ? "无效" : " " + core::Quote(value) + " 无效";
  return core::Error::Wrap(text, cause);
}

}  // namespace

std::string FlagSet::Usage() const {
  std::string out = impl_->name.empty() ? std::string("参数:\n") : impl_->name + " 的参数:\n";
  if (impl_->defs.empty()) out += "  （没有参数）\n";
  for (const auto& d : impl_->defs) {
    out += "  " + Dashed(d->name) + KindLabel(d->kind) + "\n";
    std::string_view usage = d->usage;
    // Each line of the help text gets its own indent: "a\nb" writes "a", drops two characters,
    // writes "b" and stops. A final line break adds no blank line, because nothing is left to loop
    // over.
    while (!usage.empty()) {
      size_t nl = usage.find('\n');
      out += "      " + std::string(usage.substr(0, nl)) + "\n";
      if (nl == std::string_view::npos) break;
      usage.remove_prefix(nl + 1);
    }
    if (!d->env.empty()) out += "      环境变量: " + Join(d->env, ", ") + "\n";
    std::string shown;
    switch (d->kind) {
      case Kind::kString: {
        // The default shown is what applies when the flag is left out, so the environment is read
        // again here; its text appears as found, before any check.
        auto from_env = EnvValue(*d);
        const std::string& value = from_env ? from_env->second : d->default_text;
        // An empty secret is shown like other values, which tells the reader that none is set.
        if (d->secret && !value.empty()) {
          shown = "（已隐藏）";
        } else {
          shown = core::Quote(value);
        }
        if (from_env) shown += "（取自 " + from_env->first + "）";
        break;
      }
      case Kind::kBool:
        shown = d->default_bool ? "true" : "false";
        break;
      case Kind::kDuration:
        shown = core::FormatDuration(d->default_duration);
        break;
      case Kind::kStrings:
        shown = "无";
        break;
    }
    out += "      默认: " + shown + "\n";
  }
  return out;
}

// Without a list for secrets no positions are recorded, as these constant strings are not to be
// overwritten.
core::Result<ParseResult> FlagSet::Parse(std::span<const std::string> args) { return ParseWords(args, nullptr); }

core::Result<ParseResult> FlagSet::ParseArgv(std::span<char* const> args) {
  std::vector<std::string> words;
  words.reserve(args.size());
  // Parsing works on copies, so the overwriting below does not reach the result. A null entry
  // becomes an empty word to keep the indexes equal to those of args.
  for (char* a : args) words.emplace_back(a ? a : "");
  std::vector<std::pair<size_t, size_t>> secrets;
  auto result = ParseWords(words, &secrets);
  for (auto [index, offset] : secrets) {
    char* s = args[index];
    if (s == nullptr) continue;
    const size_t len = std::strlen(s);
    // Only the bytes before the terminator are replaced, so the string keeps its length and the
    // arguments after it are not touched.
    if (offset < len) std::memset(s + offset, '*', len - offset);
  }
  return result;
}

core::Result<ParseResult> FlagSet::ParseWords(std::span<const std::string> args,
                                              std::vector<std::pair<size_t, size_t>>* secrets) {
  // Common exit for errors other than the help request. It undoes nothing: bound targets keep what
  // was written before the failure.
  auto fail = [&](core::Error err) -> core::Result<ParseResult> {
    if (impl_->out) *impl_->out << err.Message() << "\n" << Usage() << std::flush;
    return core::Fail(std::move(err));
  };
  // Comes before any argument is read, so a set with a definition mistake fails even for "--help".
  if (impl_->definition_error) return fail(*impl_->definition_error);

  ParseResult result;
  result.values_.reserve(impl_->defs.size());
  for (const auto& d : impl_->defs) {
    FlagValue v;
    v.name = d->name;
    v.kind = d->kind;
    v.text = d->default_text;
    v.flag = d->default_bool;
    v.duration = d->default_duration;
    if (auto from_env = EnvValue(*d)) {
      std::string value = from_env->second;
      // Only an environment value is checked here; the default is kept as it was defined.
      if (d->check) {
        auto checked = d->check(value);
        if (!checked) return fail(core::Error::Wrap("环境变量 " + from_env->first + " 的值无效", checked.error()));
        value = std::move(*checked);
      }
      v.text = std::move(value);
      v.from_env = true;
    }
    // Runs in order of definition, so when flags share a target the last defined one's starting
    // value stands until an argument changes it. It also resets targets left from an earlier
    // parse.
    WriteTargets(*d, v);
    result.values_.push_back(std::move(v));
  }
  // The returned reference stays valid through the loop below, since values_ no longer grows.
  auto value_of = [&](const FlagDef* d) -> FlagValue& {
    for (auto& v : result.values_) {
      if (v.name == d->name) return v;
    }
    return result.values_.front();  // every definition has its value
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty word and a lone "-" stop the flags here. A word such as "-5" does not: it is looked
    // up as a flag named "5", so it needs "--" before it to be an ordinary argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // Refuses words such as "---x" and "--=x", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(core::Error::New("参数格式错误: " + arg));
    // Only the first "=" splits the word: "--server=a=b" gives the body "server=a=b", eq 6, the
    // name "server", the value "a=b", and 2 + 6 = 8 characters of written, "--server".
    const size_t eq = body.find('=');
    const bool has_value = eq != std::string_view::npos;
    const std::string_view name = body.substr(0, eq);
    const std::string written = arg.substr(0, dashes + name.size());
    // Kept before i moves on, because a value after "=" sits in this same word.
    const size_t flag_index = i;
    ++i;

    FlagDef* def = impl_->Lookup(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        // Does not go through fail, so the listing appears without an error text above it.
        if (impl_->out) *impl_->out << Usage() << std::flush;
        return core::Fail(ErrHelp);
      }
      return fail(core::Error::New("未定义的参数: " + written));
    }
    FlagValue& v = value_of(def);

    // Switches are finished here and skip the value reading below, which is why they cannot take
    // the next argument.
    if (def->kind == Kind::kBool) {
      if (has_value) {
        std::string_view text = body.substr(eq + 1);
        auto parsed = ParseBoolText(text);
        if (!parsed) {
          return fail(
              core::Error::New("开关 " + written + " 的值 " + core::Quote(text) + " 不是布尔值（可用 true 或 false）"));
        }
        v.flag = *parsed;
      } else {
        v.flag = true;
      }
      v.set = true;
      // The command line replaces an environment value, so its origin is cleared too.
      v.from_env = false;
      WriteTargets(*def, v);
      continue;
    }

    std::string value;
    if (has_value) {
      value = std::string(body.substr(eq + 1));
      // The offset points just past "=": for "--password=abc" it is 2 + 8 + 1 = 11, and ParseArgv
      // leaves "--password=***". It is noted before the check, so a refused value is overwritten
      // as well.
      if (def->secret && secrets) secrets->emplace_back(flag_index, dashes + eq + 1);
    } else if (i < args.size()) {
      value = args[i];
      // The value is the entire next word, hence offset 0; i must still point at it.
      if (def->secret && secrets) secrets->emplace_back(i, 0);
      ++i;
    } else {
      return fail(core::Error::New("参数 " + written + " 缺少值"));
    }

    switch (def->kind) {
      case Kind::kString:
      case Kind::kStrings: {
        if (def->check) {
          // The check receives a copy, so value still holds the text as typed for the error
          // message.
          auto checked = def->check(value);
          if (!checked) return fail(InvalidValue(*def, written, value, checked.error()));
          value = std::move(*checked);
        }
        // With "-c a -c b" a String flag ends with "b", while a Strings flag holds "a" and "b".
        if (def->kind == Kind::kString) {
          v.text = std::move(value);
        } else {
          v.list.push_back(std::move(value));
        }
        break;
      }
      case Kind::kDuration: {
        auto parsed = core::ParseDuration(value);
        if (!parsed) return fail(InvalidValue(*def, written, value, parsed.error()));
        v.duration = *parsed;
        break;
      }
      // Not reached, since switches continue above; it completes the cases of Kind.
      case Kind::kBool:
        break;
    }
    v.set = true;
    v.from_env = false;
    WriteTargets(*def, v);
  }
  // i is at the first word that is no flag, or just past "--": for "-c x up -v" with a text flag c
  // it is 2, leaving "up" and "-v". When the flags use every word, the rest is empty.
  result.args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

}  // namespace talveron::flags
