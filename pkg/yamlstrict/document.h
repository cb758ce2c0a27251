// Strict reading of YAML documents: the first document of a text as a tree
// of nodes, aliases expanded and their growth bounded. decoder.h reads such
// a tree into records.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::yamlstrict {

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMap };
  Kind kind = Kind::kNull;
  std::string tag;  // resolved short form: "!!str", "!!int", "!!map" ...
  std::string value;
  int line = 0;
  size_t weight = 1;                               // nodes in this subtree with aliases expanded (saturating)
  std::vector<std::shared_ptr<const Node>> items;  // sequence items, or key, value, key, value ...
};
using NodePtr = std::shared_ptr<const Node>;

// The first YAML document of data; later documents are not read. Fails for
// input over max_bytes, a NUL byte, invalid UTF-8, input without a document
// and syntax errors. An empty document ("---") gives a node of kind kNull.
core::Result<NodePtr> ParseFirstDocument(std::string_view data, size_t max_bytes);

// Whether another document follows the first one of data: false when the
// first document ends the input (comments and a closing "..." included), true
// when a second one begins (an empty one after "---" too). Fails with "yaml
// 语法错误: …" when the text after the first document is not YAML. Call it
// on a text that ParseFirstDocument has accepted.
core::Result<bool> HasSecondDocument(std::string_view data);

// The text of the file at path for ParseFirstDocument: the whole file, or
// its first max_bytes + 1 bytes when it is larger, so that the parse refuses
// it as too large without the rest being read. Failures read "open <path>:
// <system text>" or "read <path>: <system text>".
core::Result<std::string> ReadDocumentFile(const std::string& path, size_t max_bytes);

}  // namespace talveron::yamlstrict
