// A compiled JSON Schema and the report of a validation.
//
// A Schema is made by a Compiler (compiler.h) and never changes afterwards:
// any number of threads may validate with one Schema at the same time.
// Copies share the compiled form.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::jsonschema {

class Schema;

namespace detail {
struct Graph;
struct Node;
Schema MakeSchema(std::shared_ptr<const Graph> graph, const Node* root);
}  // namespace detail

// One reason why an instance fails its schema.
struct ValidationError {
  // JSON pointer of the failing value inside the instance ("" = the whole
  // instance).
  std::string instance_location;
  // JSON pointer of the keyword as reached from the root schema, through
  // every "$ref" followed on the way ("/properties/speed/maximum").
  std::string keyword_location;
  // The keyword's absolute place: its schema resource's URI and a pointer.
  std::string absolute_keyword_location;
  // The failing keyword ("type", "required" …; "false" for a false schema).
  std::string keyword;
  std::string message;

  // "/speed [maximum]: 值 5 大于最大值 2"; the whole instance is "(根)".
  std::string Text() const;
};

struct ValidationReport {
  std::vector<ValidationError> errors;

  bool valid() const { return errors.empty(); }
  // The errors' texts joined by "; " (at most the first 20, then a count of
  // the rest).
  std::string Text() const;
};

class Schema {
 public:
  // Succeeds when the instance is valid. Otherwise the error's text is the
  // report's Text(), and the report itself rides along as data
  // (error.As<ValidationReport>()).
  core::Status Validate(const core::Json& instance) const;
  // Every error found (the report of Validate).
  ValidationReport Evaluate(const core::Json& instance) const;
  // Valid or not, without collecting reasons: the fastest check.
  bool IsValid(const core::Json& instance) const;

  // The absolute URI the schema was compiled from.
  const std::string& uri() const;

 private:
  friend Schema detail::MakeSchema(std::shared_ptr<const detail::Graph> graph, const detail::Node* root);
  Schema(std::shared_ptr<const detail::Graph> graph, const detail::Node* root);

  std::shared_ptr<const detail::Graph> graph_;
  const detail::Node* root_ = nullptr;
};

}  // namespace talveron::jsonschema
