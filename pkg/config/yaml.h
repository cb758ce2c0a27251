// YAML node helpers of the configuration package (yaml-cpp based).
//
// Scalars are resolved with the YAML 1.2 core schema: a plain scalar is
// !!null, !!bool, !!int or !!float when it looks like one and !!str
// otherwise; quoted and block scalars are !!str; an explicit tag wins.
#pragma once

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "pkg/config/config.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::config {

// The node's tag in short form: "!!str", "!!int", "!!bool", "!!null",
// "!!float", "!!map", "!!seq", or an explicit tag ("!!binary", "!custom").
std::string NodeTag(const YAML::Node& node);

// The core-schema tag a plain scalar with this text resolves to.
std::string ResolvePlainTag(std::string_view text);

// Reads a duration from a YAML node. A mapping or a list fails with
// "时长字段必须为字符串: ..."; a text that does not parse with
// "解析时长 "<text>" 失败: ...".
core::Result<Duration> DurationFromYAML(const YAML::Node& node);

// Parses YAML text into a node tree; a syntax error fails with
// "yaml 语法错误: ...". An empty document gives a null node.
core::Result<YAML::Node> ParseYAMLNode(std::string_view data);

// A YAML value as JSON: a mapping becomes an object with its keys in byte
// order, a sequence a list, a scalar the value its tag resolves to (null,
// boolean, integer, float, else text). Fails for a mapping key that is not
// a scalar, a key given twice in one mapping, and a scalar whose explicit
// tag does not fit its text ("!!int abc").
core::Result<core::Json> YAMLToJson(const YAML::Node& node);

}  // namespace talveron::config
