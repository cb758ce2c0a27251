/*
 * Turns agent questions into response schemas with JSON payloads, and later checks answers against
 * such schemas. Nothing is kept between calls: schemas, payloads and answers come in as text and
 * are parsed afresh. On the asking side a question's fields become schema properties, except where
 * the kind has a fixed answer shape. On the answering side the schema decides the shape, while
 * helpers tell the caller which member holds a selection and which candidates a payload offers.
 */
#include "internal/interaction/structured.h"

#include <set>
#include <utility>

#include "internal/store/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "pkg/jsonschema/compiler.h"

namespace talveron::interaction {

namespace {

constexpr std::string_view kSchemaResource = "interaction.json";

// AddResource has to come before Compile, which looks the document up by the name it was added
// under. The compiler is local, so a call never sees a schema left by an earlier one.
core::Result<jsonschema::Schema> CompileSchema(std::string_view schema_text) {
  auto document = core::Parse(schema_text);
  if (!document) return core::Fail(core::Error::Wrap("response_schema 不是合法 JSON", document.error()));
  jsonschema::Compiler compiler;
  if (auto added = compiler.AddResource(kSchemaResource, *document); !added) return core::Fail(added.error());
  auto schema = compiler.Compile(kSchemaResource);
  if (!schema) return core::Fail(core::Error::Wrap("response_schema 编译失败", schema.error()));
  return schema;
}

bool IsInputKind(std::string_view kind) {
  return kind == kUIForm || kind == kUIParameter || kind == kUIMapSelect || kind == kUIFileSelect ||
         kind == kUIImageSelect || kind == kUIMultiSelect || kind == kUISingleSelect;
}

bool IsSelection(std::string_view kind) { return kind == kUISingleSelect || kind == kUIMultiSelect; }

core::Json OptionJson(const AgentQuestionOption& option) {
  core::Json out = core::Json::object();
  out["value"] = option.value;
  out["label"] = option.label;
  if (!option.description.empty()) out["description"] = option.description;
  return out;
}

core::Json OptionsJson(const std::vector<AgentQuestionOption>& options) {
  core::Json out = core::Json::array();
  for (const auto& option : options) out.push_back(OptionJson(option));
  return out;
}

core::Json FieldJson(const AgentQuestionField& field) {
  core::Json out = core::Json::object();
  out["name"] = field.name;
  out["label"] = field.label;
  if (!field.description.empty()) out["description"] = field.description;
  out["value_type"] = field.value_type;
  out["required"] = field.required;
  if (!field.options.empty()) out["options"] = OptionsJson(field.options);
  return out;
}

// The answer of a map selection: {"map_id","generation","selections"}.
core::Json MapAnswerSchema() {
  // Only "kind" is required in a selection, so {"kind":"point"} passes here; ValidateMapAnswer
  // then asks for a frame and three coordinates, or for an entity_id.
  return core::Parse(
             R"({"type":"object","required":["map_id","generation","selections"],"properties":{)"
             R"("map_id":{"type":"string","minLength":1},"generation":{"type":"integer"},)"
             R"("selections":{"type":"array","minItems":1,"items":{"type":"object","required":["kind"],"properties":{)"
             R"("kind":{"type":"string","enum":["point","entity","region"]},"entity_id":{"type":"string"},)"
             R"("frame_id":{"type":"string"},"position":{"type":"array","items":{"type":"number"}}},)"
             R"("additionalProperties":false}}},"additionalProperties":false})")
      .value();
}

// The answer of a file or image choice: {"artifact_id"} and/or {"artifact_ids"}.
core::Json ArtifactAnswerSchema() {
  // minProperties rejects {}, but {"artifact_ids":[]} still passes; ValidateArtifactAnswer turns
  // that one down because it names no id.
  return core::Parse(R"({"type":"object","minProperties":1,"properties":{)"
                     R"("artifact_id":{"type":"string","minLength":1},)"
                     R"("artifact_ids":{"type":"array","items":{"type":"string","minLength":1}}},)"
                     R"("additionalProperties":false})")
      .value();
}

// Three places are tried in turn: the payload's own candidates, those inside data, then data's
// options. CreateStructured nests the caller's payload under data, hence the second level. The
// null returned otherwise is not an array, so StructuredCandidateIDs ends with an empty list.
core::Json SelectionCandidates(const core::Json& payload) {
  if (!payload.is_object()) return nullptr;
  if (payload.contains("candidates") && !core::IsEmptyJson(payload["candidates"])) return payload["candidates"];
  if (!payload.contains("data") || !payload["data"].is_object()) return nullptr;
  const core::Json& data = payload["data"];
  if (data.contains("candidates") && !core::IsEmptyJson(data["candidates"])) return data["candidates"];
  if (data.contains("options")) return data["options"];
  return nullptr;
}

}  // namespace

core::Status CheckResponseSchema(std::string_view schema_text) {
  auto schema = CompileSchema(schema_text);
  if (!schema) return core::Fail(schema.error());
  return core::Ok();
}

// The schema is compiled before the answer is parsed, so a broken schema is the error reported
// even if the answer is broken too.
core::Status ValidateResponse(std::string_view schema_text, std::string_view answer) {
  auto schema = CompileSchema(schema_text);
  if (!schema) return core::Fail(schema.error());
  auto document = core::Parse(answer);
  if (!document) return core::Fail(core::Error::Wrap("response 不是合法 JSON", document.error()));
  if (auto valid = schema->Validate(*document); !valid) {
    return core::Fail(core::Error::Wrap("response 不满足 schema", valid.error()));
  }
  return core::Ok();
}

std::string SelectionResponseField(std::string_view schema_text, std::string_view ui_kind) {
  auto schema = core::Parse(schema_text);
  // A schema whose properties hold just "color" yields "color"; with two properties, or text that
  // does not parse, no single name can be derived and the kind's default applies.
  if (schema && schema->is_object() && schema->contains("properties") && (*schema)["properties"].is_object() &&
      (*schema)["properties"].size() == 1) {
    return (*schema)["properties"].begin().key();
  }
  return ui_kind == kUISingleSelect ? "value" : "values";
}

std::string SelectionSchemaAllowOther(std::string_view schema_text, std::string_view ui_kind) {
  auto schema = core::Parse(schema_text);
  if (!schema || !schema->is_object() || !schema->contains("properties") || !(*schema)["properties"].is_object()) {
    return std::string(schema_text);
  }
  // The name follows the same rule ValidateSelectionAnswer uses, so the member loosened here is
  // the one checked there.
  const std::string field = SelectionResponseField(schema_text, ui_kind);
  core::Json& properties = (*schema)["properties"];
  if (!properties.contains(field) || !properties[field].is_object()) return std::string(schema_text);
  core::Json* target = &properties[field];
  // A multi_select limits its entries rather than the list, so the enum to drop sits one level
  // down: items {"type":"string","enum":["a","b"]} becomes {"type":"string"}, and ["c"] is then
  // accepted.
  if (ui_kind == kUIMultiSelect) {
    if (!target->contains("items") || !(*target)["items"].is_object()) return std::string(schema_text);
    target = &(*target)["items"];
  }
  // target points into the parsed schema, so the erasures show up in the text marshalled below;
  // "type" and the other keywords stay in force.
  target->erase("enum");
  target->erase("const");
  return core::Marshal(*schema);
}

// Unreadable input and a payload without candidates both give an empty list, which callers read
// differently: a selection answer is refused, while map and artifact answers are then not limited
// to candidates.
std::vector<std::string> StructuredCandidateIDs(std::string_view payload_text, std::string_view key) {
  std::vector<std::string> ids;
  auto payload = core::Parse(payload_text);
  if (!payload) return ids;
  core::Json candidates = SelectionCandidates(*payload);
  if (!candidates.is_array()) return ids;
  for (const auto& item : candidates) {
    // One item that is not an object empties the whole result, including ids already gathered.
    if (!item.is_object()) return {};
    auto take = [&](const std::string& name) {
      if (item.contains(name) && item[name].is_string() && !item[name].get<std::string>().empty()) {
        ids.push_back(item[name].get<std::string>());
      }
    };
    take(std::string(key));
    // An item {"artifact_id":"a","id":"b"} adds both, so either may be named in the answer.
    if (key == "artifact_id") take("id");
  }
  return ids;
}

// Checks the fields while building one property for each, then picks the final schema by kind.
// CreateAgentQuestion copies the resulting texts into a StructuredRequest.
core::Result<AgentQuestion> BuildAgentQuestion(const AgentQuestionRequest& request) {
  if (core::Trimmed(request.prompt).empty()) return core::Fail(store::ErrInvalidState);
  const std::string& kind = request.ui_kind;
  if (kind == "confirm") {
    if (!request.fields.empty()) return core::Fail(core::Error::Wrap("confirm 不接受 fields", store::ErrInvalidState));
    return AgentQuestion{"confirm", std::string(kDefaultConfirmSchema), "", ""};
  }
  if (!IsInputKind(kind) || request.fields.empty()) return core::Fail(store::ErrInvalidState);
  if (kind != kUIForm && request.fields.size() > 1) {
    return core::Fail(core::Error::Wrap(kind + " 只能定义一个回答字段", store::ErrInvalidState));
  }

  core::Json properties = core::Json::object();
  core::Json required = core::Json::array();
  std::set<std::string> seen;
  for (const auto& field : request.fields) {
    const std::string name = core::Trimmed(field.name);
    const std::string label = core::Trimmed(field.label);
    if (name.empty() || label.empty()) return core::Fail(store::ErrInvalidState);
    // Names are compared after trimming, so "a" and " a " clash; without this check the second
    // would overwrite the first property.
    if (!seen.insert(name).second) return core::Fail("Interaction 字段重复: " + name);
    std::string value_type = core::Trimmed(field.value_type);
    if (value_type.empty()) value_type = "string";
    core::Json property = core::Json::object();
    property["type"] = value_type;
    property["title"] = label;
    if (!field.description.empty()) property["description"] = core::Trimmed(field.description);
    // The declared type is overridden, so a multi_select with value_type "integer" still becomes
    // an array of strings and passes the type check below.
    if (kind == kUIMultiSelect) {
      property["type"] = "array";
      property["items"] = core::Json{{"type", "string"}};
      value_type = "array";
    }
    if (value_type != "string" && value_type != "number" && value_type != "integer" && value_type != "boolean" &&
        value_type != "array") {
      return core::Fail("不支持的回答字段类型: " + value_type);
    }
    if (IsSelection(kind)) {
      if (field.options.empty()) {
        return core::Fail(core::Error::Wrap("选择类 Interaction 必须提供 options", store::ErrInvalidState));
      }
      core::Json values = core::Json::array();
      for (const auto& option : field.options) {
        if (core::Trimmed(option.value).empty() || core::Trimmed(option.label).empty()) {
          return core::Fail(store::ErrInvalidState);
        }
        // Blankness is tested on a trimmed copy, but the enum gets the value as given, the same
        // text OptionJson offers as a candidate.
        values.push_back(option.value);
      }
      if (kind == kUIMultiSelect) {
        property["items"]["enum"] = values;
      } else {
        property["enum"] = values;
      }
    }
    properties[name] = std::move(property);
    if (field.required) required.push_back(name);
  }

  core::Json schema = core::Json::object();
  // For map, file and image kinds the fields were still checked above, but the properties built
  // from them are dropped here.
  if (kind == kUIMapSelect) {
    // The answer names places on the semantic map, whatever the field says.
    schema = MapAnswerSchema();
  } else if (kind == kUIFileSelect || kind == kUIImageSelect) {
    schema = ArtifactAnswerSchema();
  } else {
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["additionalProperties"] = false;
    // With no required field the keyword is left out, and {} is then a valid answer to a form of
    // optional fields.
    if (!required.empty()) schema["required"] = std::move(required);
  }

  core::Json fields = core::Json::array();
  for (const auto& field : request.fields) fields.push_back(FieldJson(field));
  AgentQuestion question;
  question.type = std::string(kTypeInput);
  question.response_schema = core::Marshal(schema);
  question.payload = core::Marshal(core::Json{{"fields", std::move(fields)}});
  // The options of a lone field double as candidates, against which a selection answer is later
  // matched. With several fields they stay inside the payload's fields, since one flat list could
  // not tell whose options they are.
  if (request.fields.size() == 1 && !request.fields[0].options.empty()) {
    question.candidates = core::Marshal(OptionsJson(request.fields[0].options));
  }
  return question;
}

}  // namespace talveron::interaction
