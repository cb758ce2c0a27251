// The parsed form of a template, shared by the parser (parse.cpp) and the
// executor (template.cpp).
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/texttemplate/template.h"
#include "pkg/texttemplate/value.h"

namespace talveron::texttemplate {

// One argument of a command.
struct Operand {
  enum class Kind {
    kField,     // a field path from dot (no fields: dot itself)
    kVariable,  // a variable and a field path after it
    kLiteral,   // a string, number or boolean
  };
  Kind kind = Kind::kField;
  std::string variable;             // "$" or "$x" for kVariable
  std::vector<std::string> fields;  // the path's names, in order
  Value literal;                    // for kLiteral
  std::string text;                 // the operand as written, for messages
};

enum class Function { kNone, kQuote, kJSON };

// One stage of a pipeline: a function call, or a single operand.
struct Command {
  Function function = Function::kNone;
  std::string function_name;
  std::vector<Operand> args;  // for kNone exactly one
};

struct Pipeline {
  std::vector<std::string> declared;  // "$x" (one) or "$i", "$v" (two, range only)
  std::vector<Command> commands;      // at least one
};

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith };
  Kind kind = Kind::kText;
  int line = 1;
  std::string text;   // kText
  Pipeline pipeline;  // every kind but kText
  std::vector<Node> body;
  std::vector<Node> else_body;  // "{{else if}}" is a single kIf node here
};

struct Tree {
  std::vector<Node> nodes;
};

// Parses text (see template.h); errors read "<name>:<line>: <text>".
core::Result<Tree> ParseTree(const std::string& name, std::string_view text);

}  // namespace talveron::texttemplate
