// Command-line flags of the programs beside the server.
//
// Each command builds its own FlagSet, named by the command as the user
// typed it ("login", "runtime install", "stop"), and parses the words after
// the command with it:
//
//   flags::FlagSet set("login");
//   std::string server, password;
//   set.String("server", "http://127.0.0.1:8080", "服务地址").Bind(&server);
//   set.String("password", "", "密码（必填）").Bind(&password).Secret().Env({"TALVERON_PASSWORD"});
//   auto parsed = set.ParseArgv({argv + 2, argv + argc});
//   if (!parsed) return core::Is(parsed.error(), flags::ErrHelp) ? 0 : 2;
//
// The grammar:
// - A flag is written with one or two leading dashes (-c and --c are the
//   same flag); its value follows "=" or is the next argument, whatever
//   that argument looks like.
// - A switch (Bool) takes no value, or "=" and a boolean: 1, t, T, TRUE,
//   true, True for on and 0, f, F, FALSE, false, False for off. It never
//   takes the next argument: "--force true" leaves "true" as the first
//   remaining argument.
// - A repeatable text flag (Strings) collects one value per use, in order.
// - Parsing stops at the first argument that is not a flag ("-" alone is
//   not one) or after "--"; the arguments from there on are the result's
//   Args().
// - -h, -help, --h and --help ask for help unless the set defines a flag of
//   that name.
//
// On a parse failure the set writes the error's text and its flag listing
// to its output (standard error unless SetOutput says otherwise) and
// returns the error; on a help request it writes the listing alone and
// returns ErrHelp. The listing is a heading with the set's name, then every
// flag in the order of definition with its value kind, its help text and
// its default. The caller picks the exit status.
#pragma once

#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::flags {

// Returned by Parse after a help flag; the listing has been written.
extern const core::Error ErrHelp;

enum class Kind { kString, kBool, kDuration, kStrings };

// Checks one text value (of a String or Strings flag, or taken from the
// environment) and returns the value to keep, which may differ (trimmed,
// say). A refusal is reported as an invalid value of the flag, with the
// refusal's text after it.
using TextCheck = std::function<core::Result<std::string>(std::string value)>;

class FlagSet;

namespace detail {
struct FlagDef;
struct FlagValue;
}  // namespace detail

// A defined flag, refined right after its definition. A refinement that does
// not fit the flag's kind (binding a bool to a string, Env on a switch) is a
// definition error that every Parse of the set reports.
class Flag {
 public:
  // Stores the flag's value in target: the default at once, then every
  // value that Parse gives it. Several flags may share one target (two
  // names of one setting); the last one given wins.
  Flag& Bind(std::string* target);
  Flag& Bind(bool* target);
  Flag& Bind(core::Duration* target);
  Flag& Bind(std::vector<std::string>* target);

  // The value is a credential: the listing never shows it, error texts
  // never quote it, and ParseArgv overwrites it in the process's argument
  // strings.
  Flag& Secret();

  // String flags only: when the flag is not on the command line, the first
  // of these environment variables that holds a non-empty value gives its
  // value in place of the default.
  Flag& Env(std::initializer_list<std::string_view> names);

  // String and Strings flags only: every value passes check before it is
  // kept.
  Flag& Check(TextCheck check);

 private:
  friend class FlagSet;
  Flag(FlagSet* set, detail::FlagDef* def) : set_(set), def_(def) {}
  FlagSet* set_;
  detail::FlagDef* def_;  // owned by set_; null after a definition error
};

// What Parse found.
class ParseResult {
 public:
  ParseResult();
  ~ParseResult();
  ParseResult(ParseResult&&) noexcept;
  ParseResult& operator=(ParseResult&&) noexcept;
  ParseResult(const ParseResult&);
  ParseResult& operator=(const ParseResult&);

  // The arguments after the flags (from the first non-flag, or after "--").
  const std::vector<std::string>& Args() const { return args_; }

  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // Whether the flag's value came from one of its environment variables.
  bool FromEnvironment(std::string_view name) const;

  // The flag's value: given, from the environment, or the default. A name
  // the set does not define, or a flag of another kind, reads as the empty
  // value of the asked kind.
  const std::string& String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  core::Duration Duration(std::string_view name) const;
  const std::vector<std::string>& Strings(std::string_view name) const;

 private:
  friend class FlagSet;
  const detail::FlagValue* Find(std::string_view name, Kind kind) const;

  std::vector<std::string> args_;
  std::vector<detail::FlagValue> values_;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const;

  // Definitions. name is written without dashes ("c", "server-http"); it is
  // non-empty, does not start with "-" and holds no "=" or white space, and
  // is defined once per set.
  Flag String(std::string name, std::string default_value, std::string usage);
  Flag Bool(std::string name, bool default_value, std::string usage);
  Flag Duration(std::string name, core::Duration default_value, std::string usage);
  Flag Strings(std::string name, std::string usage);

  // Where the error and the listing go; nullptr writes nothing.
  void SetOutput(std::ostream* out);

  // Parses the words after the command name.
  core::Result<ParseResult> Parse(std::span<const std::string> args);
  // Parses the process's own argument strings (the part of argv after the
  // command name) and then overwrites, in place, the value of every secret
  // flag in them, so that the process's command line (/proc/<pid>/cmdline,
  // ps) no longer shows it. The flag's name stays readable. Also done when
  // parsing fails after the secret was read.
  core::Result<ParseResult> ParseArgv(std::span<char* const> args);

  // The flag listing, ending in a line break.
  std::string Usage() const;

 private:
  friend class Flag;
  struct Impl;
  core::Result<ParseResult> ParseWords(std::span<const std::string> args,
                                       std::vector<std::pair<size_t, size_t>>* secrets);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talveron::flags
