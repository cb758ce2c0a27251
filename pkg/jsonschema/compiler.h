// Compiles JSON Schema documents for validation.
//
// The dialect is JSON Schema draft 2020-12 unless a document's "$schema"
// names another: draft 2019-09 and draft-07 (also draft-06 and draft-04,
// with its boolean "exclusiveMaximum"/"exclusiveMinimum") are read with
// their own forms of "items", "additionalItems", "dependencies" and "$ref",
// and a custom meta-schema selects vocabularies through its "$vocabulary".
// Draft 2019-09's "$recursiveRef" and "$recursiveAnchor" are not supported
// (they are ignored like unknown keywords).
// "format" and the content keywords are annotations only; they never fail
// a validation.
//
// Documents are found among the resources added here, the built-in draft
// 2020-12 meta-schemas and, when one is set, the loader. Nothing is fetched
// from the network: a "$ref" to an unknown document fails the compilation.
// Every 2020-12 document is checked against its meta-schema when compiled.
//
// A Compiler serves one thread at a time; the Schemas it makes are
// independent of it and may be shared freely.
//
//   Compiler compiler;
//   if (auto added = compiler.AddResource("tool.json", document); !added) …
//   auto schema = compiler.Compile("tool.json");
//   if (!schema) …                        // the schema does not compile
//   if (auto valid = schema->Validate(arguments); !valid) …
//       // valid.error().Message(): "/speed [maximum]: 值 5 大于最大值 2"
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/jsonschema/schema.h"

namespace talveron::jsonschema {

// Returns the document at an absolute URI (without fragment), or an error
// when it has none.
using DocumentLoader = std::function<core::Result<core::Json>(const std::string& uri)>;

class Compiler {
 public:
  Compiler();
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Adds a schema document under name: an absolute URI, or a relative name
  // such as "tool.json" (resolved against "mem://schemas/"). Fails when the
  // name carries a fragment or is taken.
  core::Status AddResource(std::string_view name, const core::Json& document);
  // Where documents that were not added come from.
  void SetLoader(DocumentLoader loader);

  // Compiles the schema at name (a resource name, optionally with a
  // fragment: "tool.json#/$defs/point"). The compiler may compile again;
  // documents stay loaded between calls.
  core::Result<Schema> Compile(std::string_view name);

  // Compiles a single document: AddResource(name, document) then
  // Compile(name) on a fresh compiler.
  static core::Result<Schema> CompileDocument(std::string_view name, const core::Json& document);

 private:
  // The draft 2020-12 meta-schema, compiled once for the process.
  static const Schema& DraftMetaschema();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talveron::jsonschema
