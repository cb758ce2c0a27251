// A small text template engine for the templates of robot runtime bundles,
// which are written in the action language of Go's text/template. This is
// the whole language it accepts, the contract for bundle authors:
//
// Text and actions
//   - Text outside "{{" and "}}" is copied as it is.
//   - "{{- " (the dash followed by a space, tab, carriage return or line
//     feed) removes all white space (those four characters) before the
//     action; " -}}" removes all white space after it.
//   - "{{/* comment */}}" prints nothing; the comment may span lines and
//     must be followed directly by "}}" (or " -}}"); "{{- /* ... */ -}}"
//     trims like any action.
//   - Anything else between "{{" and "}}" is an action; an action may span
//     lines. An action that holds a pipeline prints its value (below).
//
// Pipelines
//   - An argument is one of:
//       .                 the current data ("dot"),
//       .A.B.C            a field path from dot: a record's field by its
//                         name, or a map's entry by its key. A map key that
//                         is not present, a record field that does not
//                         exist, or a path through a value that is neither
//                         a record nor a map is an error (never an empty
//                         value),
//       $ and $x.A.B      the data the template was executed with ($), or a
//                         variable, followed by an optional field path,
//       "text"            a string with the escapes \a \b \f \n \r \t \v
//                         \\ \" \ooo (octal) \xhh \uhhhh \Uhhhhhhhh,
//       `text`            a raw string, taken as it is (it may span lines),
//       123, -4, 0x1f, 1.5, 2e3   numbers (ints, or floats when written
//                         with a point or exponent),
//       true, false       booleans.
//   - A command is one argument, or a function name followed by its
//     arguments. "a | f" passes the value of a as the last argument of f;
//     every stage after the first must be a function.
//   - Functions (the only ones; any other name is an error when the
//     template is parsed):
//       quote s  s, which must be a string, as a double-quoted literal:
//                \" and \\ escaped, \a \b \f \n \r \t \v for those
//                controls, \xhh for other ASCII controls and for bytes that
//                are not valid UTF-8, \uhhhh or \Uhhhhhhhh for other
//                non-printable characters; printable characters (Chinese
//                text included) are kept as they are.
//       json v   v as compact JSON text: map keys sorted, record fields in
//                their order under their JSON keys, "<", ">", "&", U+2028
//                and U+2029 inside strings written as \u003c, \u003e,
//                \u0026, \u2028, \u2029; a float that is not finite is an
//                error.
//   - "$x := pipeline" declares the variable $x with the pipeline's value;
//     the action prints nothing. A variable lives until the "{{end}}" of
//     the if, range or with that declares it (or encloses the
//     declaration), else to the end of the template. Using a variable that
//     is not declared is an error when the template is parsed.
//
// Printing: a string as it is; true and false; ints in decimal; floats in
// the shortest form that reads back the same, with an exponent ("1e+06",
// "1.5e-05") when the decimal exponent is below -4 or 6 and above; null as
// "<nil>"; a list as "[a b]", a map as "map[k1:v1 k2:v2]" (keys sorted), a
// record as "{v1 v2}".
//
// Control structures (each closed by "{{end}}")
//   - {{if pipeline}} T1 {{end}}, {{if p}} T1 {{else}} T0 {{end}} and
//     {{if p}} T1 {{else if q}} T2 {{else}} T0 {{end}}: a value is false
//     when it is null, false, 0, "" or an empty list or map; everything
//     else (every record) is true.
//   - {{range pipeline}} T1 {{end}}, with an optional {{else}} T0 run when
//     there is nothing to visit: visits the items of a list in order, or
//     the values of a map in the order of its sorted keys, with dot set to
//     each; null visits nothing; any other value is an error.
//     "{{range $v := p}}" sets $v to each item; "{{range $i, $v := p}}"
//     sets $i to the index (an int) or the key and $v to the item; the
//     variables do not exist in the {{else}} part.
//   - {{with pipeline}} T1 {{end}} (optional {{else}} T0): runs T1 with dot
//     set to the value when it is true (as for if), else T0.
//
// Everything else of Go's language (parentheses, "=" assignment, other
// functions such as eq, index, printf or len, define, template, block,
// break, continue, nil, character constants) is refused when the template
// is parsed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/error.h"
#include "pkg/texttemplate/value.h"

namespace talveron::texttemplate {

struct Tree;

// A parsed template; copies share the parsed tree, and Execute may run on
// several threads at once.
class Template {
 public:
  // Parses text. name is the template's name in messages: "<name>:<line>:
  // <what is wrong>", line being that of the action (or text) at fault.
  static core::Result<Template> Parse(std::string name, std::string_view text);

  // Runs the template on data and returns the whole output; the first
  // failure ("<name>:<line>: <.path or function>: <what is wrong>") ends
  // the run and no output is returned.
  core::Result<std::string> Execute(const Value& data) const;

  const std::string& Name() const { return name_; }

 private:
  Template(std::string name, std::shared_ptr<const Tree> tree) : name_(std::move(name)), tree_(std::move(tree)) {}

  std::string name_;
  std::shared_ptr<const Tree> tree_;
};

// The functions as the engine applies them, for callers and tests.
std::string Quote(std::string_view s);
core::Result<std::string> JSON(const Value& value);
// A value printed as an action prints it.
std::string Print(const Value& value);

}  // namespace talveron::texttemplate
