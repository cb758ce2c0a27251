// JSON Schema validation of a typical tool-argument object: the schema is
// compiled once and each iteration validates the parsed arguments.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "pkg/core/json.h"
#include "pkg/jsonschema/compiler.h"

namespace {

using talveron::core::Json;
using talveron::jsonschema::Compiler;
using talveron::jsonschema::Schema;

// Both object levels are closed by "additionalProperties": false, so an unlisted key fails at the
// top level and inside a pose. Each entry of "targets" reaches the pose rules through the "$ref",
// which makes reference resolution part of the measured work. Keep kValidArguments in step with
// changes here.
constexpr const char* kSchema = R"({
  "type": "object",
  "properties": {
    "robot_id": {"type": "string", "pattern": "^[a-z0-9-]{1,64}$"},
    "skill": {"type": "string", "enum": ["pick", "place", "navigate", "inspect"]},
    "speed": {"type": "number", "exclusiveMinimum": 0, "maximum": 2},
    "timeout_s": {"type": "integer", "minimum": 1, "maximum": 3600},
    "targets": {"type": "array", "minItems": 1, "maxItems": 16, "items": {"$ref": "#/$defs/pose"}},
    "params": {"type": "object", "additionalProperties": {"type": ["string", "number", "boolean"]}},
    "dry_run": {"type": "boolean"}
  },
  "required": ["robot_id", "skill"],
  "additionalProperties": false,
  "$defs": {
    "pose": {
      "type": "object",
      "properties": {"x": {"type": "number"}, "y": {"type": "number"}, "yaw": {"type": "number"}},
      "required": ["x", "y"],
      "additionalProperties": false
    }
  }
})";

constexpr const char* kValidArguments = R"({
  "robot_id": "arm-01", "skill": "pick", "speed": 0.5, "timeout_s": 120,
  "targets": [{"x": 0.31, "y": -0.12, "yaw": 1.57}, {"x": 0.5, "y": 0.2}],
  "params": {"grip": "soft", "force": 12.5, "verify": true}, "dry_run": false
})";

// Breaks many rules at once: "robot_id" has a capital and a space, "skill" is outside the enum,
// "speed" 3 exceeds 2, "timeout_s" 0 is below 1, one pose has a string "x" and the next has none,
// "grip" is null and "extra" is not a listed property.
constexpr const char* kInvalidArguments = R"({
  "robot_id": "Arm 01", "skill": "juggle", "speed": 3, "timeout_s": 0,
  "targets": [{"x": "0.31", "y": -0.12}, {"y": 0.2}], "params": {"grip": null}, "extra": 1
})";

Json Parse(const char* text) {
  auto parsed = talveron::core::Parse(text);
  // The inputs are constants of this program, so a parse failure ends the run before the result is
  // dereferenced.
  if (!parsed) std::abort();
  return *parsed;
}

Schema CompileToolSchema() {
  auto schema = Compiler::CompileDocument("tool.json", Parse(kSchema));
  if (!schema) std::abort();
  return *schema;
}

void BM_CompileToolSchema(benchmark::State& state) {
  // Parsed once outside the loop, so the timing covers compilation without JSON parsing.
  Json document = Parse(kSchema);
  for (auto _ : state) {
    auto schema = Compiler::CompileDocument("tool.json", document);
    benchmark::DoNotOptimize(schema);
  }
}
BENCHMARK(BM_CompileToolSchema);

void BM_IsValidToolArguments(benchmark::State& state) {
  Schema schema = CompileToolSchema();
  Json arguments = Parse(kValidArguments);
  for (auto _ : state) benchmark::DoNotOptimize(schema.IsValid(arguments));
}
BENCHMARK(BM_IsValidToolArguments);

// Takes the same schema and arguments as BM_IsValidToolArguments, so the gap between the two is
// the cost of Validate over IsValid.
void BM_ValidateToolArguments(benchmark::State& state) {
  Schema schema = CompileToolSchema();
  Json arguments = Parse(kValidArguments);
  for (auto _ : state) benchmark::DoNotOptimize(schema.Validate(arguments));
}
BENCHMARK(BM_ValidateToolArguments);

// The gate's whole step: parse the argument text, then validate.
void BM_ParseAndValidateToolArguments(benchmark::State& state) {
  Schema schema = CompileToolSchema();
  for (auto _ : state) {
    // Parsing sits inside the loop here; the time above BM_ValidateToolArguments is roughly the
    // cost of parsing.
    auto arguments = talveron::core::Parse(kValidArguments);
    benchmark::DoNotOptimize(schema.Validate(*arguments));
  }
}
BENCHMARK(BM_ParseAndValidateToolArguments);

void BM_ValidateInvalidToolArguments(benchmark::State& state) {
  Schema schema = CompileToolSchema();
  Json arguments = Parse(kInvalidArguments);
  for (auto _ : state) benchmark::DoNotOptimize(schema.Validate(arguments));
}
BENCHMARK(BM_ValidateInvalidToolArguments);

void BM_IsValidToolArgumentsThreads(benchmark::State& state) {
  // The benchmark library runs this function once on each of the four threads. The static is
  // initialized by one of them while the others wait, so all validate against one shared schema,
  // while each has its own arguments.
  static const Schema schema = CompileToolSchema();
  Json arguments = Parse(kValidArguments);
  for (auto _ : state) benchmark::DoNotOptimize(schema.IsValid(arguments));
}
BENCHMARK(BM_IsValidToolArgumentsThreads)->Threads(4);

// "uniqueItems" over a long array of distinct objects.
void BM_UniqueItems(benchmark::State& state) {
  auto schema = Compiler::CompileDocument("unique.json", Json{{"uniqueItems", true}});
  if (!schema) std::abort();
  Json items = Json::array();
  // The items differ only in "id", so no duplicate can end the check early. Comparing every pair
  // would take n(n-1)/2 comparisons, 49,995,000 for 10000 items; the three sizes show how the time
  // grows.
  for (int64_t i = 0; i < state.range(0); ++i) items.push_back(Json{{"id", i}, {"name", "item"}});
  for (auto _ : state) benchmark::DoNotOptimize(schema->IsValid(items));
}
BENCHMARK(BM_UniqueItems)->Arg(16)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
