/*
 * Turns the state of a stopped run into checkpoint text and back. Encoding walks the calls,
 * recursing into the states of stopped inner agents, and writes interrupt information beside the
 * name its type is registered under. Decoding checks format and version, then the fields, and
 * hands the information to the converter found by that name. Both directions share one locked
 * registry, so a type that is not built in must be registered before a checkpoint holding it is
 * written or read.
 */
#include "internal/agent/framework/checkpoint.h"

#include <map>
#include <utility>

#include "internal/agent/kernel/message_json.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::framework {
namespace {

struct InfoType {
  // Goes into the checkpoint text, so saved information can be read only while some type is
  // registered under this same name.
  std::string name;
  // Called with an any whose held type was the lookup key, which is why the built-in casts need no
  // check of their own.
  std::function<core::Result<core::Json>(const std::any&)> to_json;
  std::function<core::Result<std::any>(const core::Json&)> from_json;
};

// The two maps mirror each other: each name leads to one type, whose entry carries that same name.
// Encoding enters by type, decoding by name.
class InfoTypes {
 public:
  InfoTypes() {
    Add(
        "string", typeid(std::string),
        [](const std::any& v) -> core::Result<core::Json> { return core::Json(std::any_cast<const std::string&>(v)); },
        [](const core::Json& j) -> core::Result<std::any> {
          if (!j.is_string()) return core::Fail("string 类型的中断信息不是字符串");
          return std::any(j.get<std::string>());
        });
    Add(
        "bool", typeid(bool),
        [](const std::any& v) -> core::Result<core::Json> { return core::Json(std::any_cast<bool>(v)); },
        [](const core::Json& j) -> core::Result<std::any> {
          if (!j.is_boolean()) return core::Fail("bool 类型的中断信息不是布尔值");
          return std::any(j.get<bool>());
        });
    Add(
        "json", typeid(core::Json),
        [](const std::any& v) -> core::Result<core::Json> { return std::any_cast<const core::Json&>(v); },
        [](const core::Json& j) -> core::Result<std::any> { return std::any(j); });
  }

  void Add(std::string name, std::type_index type, std::function<core::Result<core::Json>(const std::any&)> to_json,
           std::function<core::Result<std::any>(const core::Json&)> from_json) EXCLUDES(mu_) {
    // Both maps change under one lock, so a lookup cannot see a name without its entry.
    core::MutexLock lock(mu_);
    // A replaced registration drops the other key that pointed at it.
    if (auto old = by_name_.find(name); old != by_name_.end()) by_type_.erase(old->second);
    // With "a" on int and "b" on bool, adding "a" for bool first drops the int entry, then the
    // name "b", and leaves the single pair "a" and bool.
    if (auto old = by_type_.find(type); old != by_type_.end()) by_name_.erase(old->second.name);
    // The name is copied here because the next line moves it into the entry.
    by_name_.insert_or_assign(name, type);
    by_type_.insert_or_assign(type, InfoType{std::move(name), std::move(to_json), std::move(from_json)});
  }

  std::optional<InfoType> ByType(std::type_index type) const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    auto it = by_type_.find(type);
    if (it == by_type_.end()) return std::nullopt;
    // Returns a copy, so the caller runs the converter without the lock and a later Add cannot
    // destroy it during use.
    return it->second;
  }

  std::optional<InfoType> ByName(const std::string& name) const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    // at cannot miss here, because Add keeps a type entry for each name it leaves in by_name_.
    return by_type_.at(it->second);
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::type_index> by_name_ GUARDED_BY(mu_);
  std::map<std::type_index, InfoType> by_type_ GUARDED_BY(mu_);
};

// Built on first use, so a registration made while other static objects are being initialised
// already finds the built-in types.
InfoTypes& Types() {
  static InfoTypes types;
  return types;
}

core::Result<core::Json> StateToJson(const RunState& state) {
  core::Json calls = core::Json::array();
  for (const auto& call : state.calls) {
    core::Json item = core::Json::object();
    item["call_id"] = call.call_id;
    item["tool_name"] = call.tool_name;
    item["done"] = call.done;
    item["result"] = call.result;
    item["interrupt_id"] = call.interrupt_id;
    // One piece of information of an unregistered type fails the whole state, so no checkpoint is
    // written with a part left out.
    auto info = EncodeInfo(call.info);
    if (!info) return core::Fail(info.error());
    item["info"] = std::move(*info);
    if (call.nested) {
      auto nested = StateToJson(*call.nested);
      if (!nested) return core::Fail(nested.error());
      item["nested"] = std::move(*nested);
    } else {
      item["nested"] = nullptr;
    }
    calls.push_back(std::move(item));
  }
  core::Json out = core::Json::object();
  out["agent"] = state.agent;
  out["iterations"] = state.iterations;
  out["messages"] = kernel::MessagesToJson(state.messages);
  out["calls"] = std::move(calls);
  return out;
}

// The member key of object as type T (string, bool, int or object/array).
template <typename T>
core::Result<T> Member(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return core::Fail(std::string("缺少 \"") + key + "\"");
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return core::Fail(std::string("\"") + key + "\" 不是字符串");
    return it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return core::Fail(std::string("\"") + key + "\" 不是布尔值");
    return it->template get<bool>();
  } else if constexpr (std::is_same_v<T, int>) {
    // A number written as 1.0 is a float to the parser and is refused here, although its value is
    // whole.
    if (!it->is_number_integer()) return core::Fail(std::string("\"") + key + "\" 不是整数");
    return it->template get<int>();
  } else {
    return *it;
  }
}

// The reverse of EncodeInfo: null gives an empty any, and an object needs both "type" and "value".
// A "value" of null counts as present and is left to the converter to judge.
core::Result<std::any> DecodeInfo(const core::Json& json) {
  if (json.is_null()) return std::any();
  if (!json.is_object()) return core::Fail("中断信息不是对象");
  auto type = Member<std::string>(json, "type");
  if (!type) return core::Fail(core::Error::Wrap("中断信息", type.error()));
  auto value = json.find("value");
  if (value == json.end()) return core::Fail("中断信息缺少 \"value\"");
  auto registered = Types().ByName(*type);
  if (!registered) return core::Fail("中断信息类型 " + core::Quote(*type) + " 未登记");
  return registered->from_json(*value);
}

// Rebuilds one level of state, and itself for each nested one. The first failing field ends the
// decoding with its error, so a caller gets a complete state or none.
core::Result<RunState> StateFromJson(const core::Json& json, int depth) {
  // The outermost state has depth 0, so nine levels are accepted, 0 to 8, and the tenth fails.
  // This bounds the recursion on input of any nesting.
  if (depth > 8) return core::Fail("嵌套层数过深");
  if (!json.is_object()) return core::Fail("运行状态不是对象");
  RunState state;
  auto agent = Member<std::string>(json, "agent");
  if (!agent) return core::Fail(agent.error());
  state.agent = std::move(*agent);
  auto iterations = Member<int>(json, "iterations");
  if (!iterations) return core::Fail(iterations.error());
  state.iterations = *iterations;
  auto messages = Member<core::Json>(json, "messages");
  if (!messages) return core::Fail(messages.error());
  if (!messages->is_array()) return core::Fail("\"messages\" 不是列表");
  if (auto s = kernel::MessagesFromJson(*messages, state.messages); !s) return core::Fail(s.error());
  auto calls = Member<core::Json>(json, "calls");
  if (!calls) return core::Fail(calls.error());
  if (!calls->is_array()) return core::Fail("\"calls\" 不是列表");
  for (const auto& item : *calls) {
    if (!item.is_object()) return core::Fail("工具调用记录不是对象");
    PendingCall call;
    auto call_id = Member<std::string>(item, "call_id");
    if (!call_id) return core::Fail(call_id.error());
    auto tool_name = Member<std::string>(item, "tool_name");
    if (!tool_name) return core::Fail(tool_name.error());
    auto done = Member<bool>(item, "done");
    if (!done) return core::Fail(done.error());
    auto result = Member<std::string>(item, "result");
    if (!result) return core::Fail(result.error());
    auto interrupt_id = Member<std::string>(item, "interrupt_id");
    if (!interrupt_id) return core::Fail(interrupt_id.error());
    call.call_id = std::move(*call_id);
    call.tool_name = std::move(*tool_name);
    call.done = *done;
    call.result = std::move(*result);
    call.interrupt_id = std::move(*interrupt_id);
    // Resume data is keyed by this identifier, so an open call must have one, even when it also
    // carries a nested state.
    if (!call.done && call.interrupt_id.empty()) return core::Fail("未完成的工具调用缺少中断标识");
    auto info = item.find("info");
    // "info" and "nested" may be absent as well as null; the fields read through Member above must
    // be there.
    if (info != item.end()) {
      auto decoded = DecodeInfo(*info);
      if (!decoded) return core::Fail(decoded.error());
      call.info = std::move(*decoded);
    }
    auto nested = item.find("nested");
    if (nested != item.end() && !nested->is_null()) {
      auto inner = StateFromJson(*nested, depth + 1);
      if (!inner) return core::Fail(core::Error::Wrap("嵌套运行状态", inner.error()));
      call.nested = std::make_shared<RunState>(std::move(*inner));
    }
    state.calls.push_back(std::move(call));
  }
  // A run stops only inside a turn that asked for tools, so a state without calls has nothing to
  // continue from.
  if (state.calls.empty()) return core::Fail("没有待恢复的工具调用");
  // The tool results are added after the assistant turn that asked for them, so the history has to
  // end with that turn.
  if (state.messages.empty() || state.messages.back().role != kernel::kRoleAssistant) {
    return core::Fail("历史的最后一条不是发起工具调用的 assistant 消息");
  }
  return state;
}

}  // namespace

// Finished calls give no point. For the calls done, open "p", and open with a nested state holding
// "q" and "r", the result is "p", "q", "r"; the third call's own identifier is not listed.
std::vector<InterruptPoint> RunState::RootPoints() const {
  std::vector<InterruptPoint> points;
  for (const auto& call : calls) {
    if (call.done) continue;
    if (call.nested) {
      for (auto& point : call.nested->RootPoints()) points.push_back(std::move(point));
    } else {
      points.push_back(InterruptPoint{call.interrupt_id, call.info});
    }
  }
  return points;
}

void RegisterInfoTypeAny(std::string name, std::type_index type,
                         std::function<core::Result<core::Json>(const std::any&)> to_json,
                         std::function<core::Result<std::any>(const core::Json&)> from_json) {
  Types().Add(std::move(name), type, std::move(to_json), std::move(from_json));
}

core::Result<core::Json> EncodeInfo(const std::any& info) {
  if (!info.has_value()) return core::Json(nullptr);
  // The lookup uses the exact held type: an any made from a string literal holds a const char*,
  // which does not match the built-in "string".
  auto registered = Types().ByType(std::type_index(info.type()));
  if (!registered) return core::Fail(std::string("中断信息的类型未登记: ") + info.type().name());
  auto value = registered->to_json(info);
  if (!value) return core::Fail(value.error());
  core::Json out = core::Json::object();
  out["type"] = registered->name;
  out["value"] = std::move(*value);
  return out;
}

core::Result<std::string> EncodeCheckpoint(const RunState& state) {
  auto body = StateToJson(state);
  if (!body) return core::Fail(core::Error::Wrap("断点无法保存", body.error()));
  core::Json out = core::Json::object();
  out["format"] = kCheckpointFormat;
  out["version"] = kCheckpointVersion;
  out["state"] = std::move(*body);
  return out.dump();
}

core::Result<RunState> DecodeCheckpoint(std::string_view bytes) {
  const std::string broken = "断点数据损坏";
  auto json = core::Parse(bytes);
  if (!json) return core::Fail(core::Error::Wrap(broken, json.error()));
  if (!json->is_object()) return core::Fail(broken + ": 不是 JSON 对象");
  auto format = Member<std::string>(*json, "format");
  // A missing or non-string "format" gets the same answer as a foreign one.
  if (!format || *format != kCheckpointFormat) return core::Fail(broken + ": 不是 Agent 断点");
  auto version = Member<int>(*json, "version");
  if (!version) return core::Fail(core::Error::Wrap(broken, version.error()));
  // Checked before "state" is touched, because the layout of the state is only known for this
  // version.
  if (*version != kCheckpointVersion) {
    return core::Fail(broken + ": 版本 " + std::to_string(*version) + " 不受支持（支持版本 " +
                      std::to_string(kCheckpointVersion) + "）");
  }
  auto state = Member<core::Json>(*json, "state");
  if (!state) return core::Fail(core::Error::Wrap(broken, state.error()));
  auto decoded = StateFromJson(*state, 0);
  if (!decoded) return core::Fail(core::Error::Wrap(broken, decoded.error()));
  return decoded;
}

}  // namespace talveron::agent::framework
