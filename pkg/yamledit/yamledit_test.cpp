/*
 * Checks RootMapping's edits by comparing whole texts, so a lost comment, a shifted blank or a
 * changed key order fails a case just as a wrong value does. The tables pair a short document with
 * the text expected after the edits, and the loops below them parse, edit and compare. Edits on
 * one document build on each other, since a later call works on the text the earlier one left.
 * Refused edits are checked twice: for the error they return, and for having left the text as it
 * was.
 */
#include "pkg/yamledit/yamledit.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace talveron::yamledit {
namespace {

// One edit for Apply. With set true it becomes Set(key, value); with set false it becomes
// Remove(key) and value is not read, so the tables leave it "".
struct Op {
  bool set;
  std::string key;
  std::string value;
};

// Parses once and runs ops in order on the same RootMapping, so each edit has to cope with the
// text its predecessor produced. The first failing edit ends the run and its error is returned in
// place of a text.
core::Result<std::string> Apply(std::string text, const std::vector<Op>& ops) {
  auto doc = RootMapping::Parse(std::move(text));
  if (!doc) return core::Fail(doc.error());
  for (const Op& op : ops) {
    auto s = op.set ? doc->Set(op.key, op.value) : doc->Remove(op.key);
    if (!s) return core::Fail(s.error());
  }
  return doc->Text();
}

// Covers Set and Remove, alone and in sequence, on block and flow roots. The expected text is
// written out in full because the untouched bytes matter as much as the edited entry.
TEST(RootMappingTest, EditsOnlyTheTouchedEntries) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Op> ops;
    std::string want;
  };
  // Two cases that reward a close look: the indented root shows that an appended key takes the
  // two-space indentation of its siblings, and the flow root shows that removing the first entry
  // also takes its comma and blank, leaving "{b: v, c: x}". Where values would read back as
  // another type they are quoted, and this holds for keys too: n comes out as "n" while k stays
  // plain.
  const Case cases[] = {
      {"replace keeps comments and order",
       "# head\nname: a  # the name\nmodel: old # m\n\n# tools\ntools:\n  pinned: [x]\n",
       {{true, "model", "new"}},
       "# head\nname: a  # the name\nmodel: new # m\n\n# tools\ntools:\n  pinned: [x]\n"},
      {"append at the end of the mapping",
       "name: a\ntools:\n  - x\n  - y\n",
       {{true, "model", "m"}},
       "name: a\ntools:\n  - x\n  - y\nmodel: m\n"},
      {"append to a file without final newline", "name: a", {{true, "model", "m"}}, "name: a\nmodel: m\n"},
      {"remove a scalar entry with its line",
       "name: a\nmodel: m # c\nmode: worker\n",
       {{false, "model", ""}},
       "name: a\nmode: worker\n"},
      {"remove a nested value",
       "name: a\ndepth_models:\n  planner: x\n  b: [1, 2]\n# keep\nmode: w\n",
       {{false, "depth_models", ""}},
       "name: a\n# keep\nmode: w\n"},
      {"remove an absent key", "name: a\n", {{false, "model", ""}}, "name: a\n"},
      {"first occurrence only", "a: 1\nb: 2\n", {{true, "a", "x"}, {true, "b", "z"}}, "a: x\nb: z\n"},
      {"an empty value", "model:\nname: a\n", {{true, "model", "m"}}, "model: m\nname: a\n"},
      {"remove an empty value", "model:\nname: a\n", {{false, "model", ""}}, "name: a\n"},
      {"a nested value replaced", "x:\n  a: 1\ny: 2\n", {{true, "x", "v"}}, "x: v\ny: 2\n"},
      {"a block scalar replaced", "x: |\n  line\ny: 2\n", {{true, "x", "v"}}, "x: v\ny: 2\n"},
      {"a quoted value", "x: 'old'\n", {{true, "x", "a: b"}}, "x: \"a: b\"\n"},
      {"values that read as other types are quoted",
       "x: 1\n",
       {{true, "x", "true"}, {true, "k", "12"}, {true, "n", "no"}},
       "x: \"true\"\nk: \"12\"\n\"n\": \"no\"\n"},
      {"indented root", "  a: 1\n  b: 2\n", {{true, "c", "3"}, {false, "a", ""}}, "  b: 2\n  c: \"3\"\n"},
      {"flow root", "{a: 1, b: 2}\n", {{true, "c", "x"}, {false, "a", ""}, {true, "b", "v"}}, "{b: v, c: x}\n"},
      {"empty flow root", "{}\n", {{true, "c", "x"}}, "{c: x}\n"},
      {"second document untouched", "a: 1\n---\na: 2\n", {{true, "a", "x"}}, "a: x\n---\na: 2\n"},
  };
  for (const Case& c : cases) {
    auto got = Apply(c.in, c.ops);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// SetPlain writes its text unquoted, so here true stays a YAML boolean, where Set would write
// "true" in quotes.
TEST(RootMappingTest, SetPlainReplacesOnlyTheValueText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Every case sets on to true. The gap of three blanks before yes and the comment behind it
  // survive, as does the anchor &x, so that the alias *x in the next line still has its target.
  const Case cases[] = {
      {"plain value, comment and spacing kept", "a: 1\non:   yes # c\n", "a: 1\non:   true # c\n"},
      {"tag and quotes go", "on: !!bool \"false\"\n", "on: true\n"},
      {"single quotes go", "on: 'no'\n", "on: true\n"},
      {"anchor stays", "on: &x no\nb: *x\n", "on: &x true\nb: *x\n"},
      {"alias replaced", "b: &x no\non: *x\n", "b: &x no\non: true\n"},
      {"empty value", "on:\nb: 1\n", "on: true\nb: 1\n"},
      {"first entry only, nested keys untouched", "m:\n  on: no\non: no\non: no\n", "m:\n  on: no\non: true\non: no\n"},
      {"flow root", "{on: no, b: 1}\n", "{on: true, b: 1}\n"},
  };
  for (const Case& c : cases) {
    auto doc = RootMapping::Parse(c.in);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().Message();
    auto set = doc->SetPlain("on", "true");
    ASSERT_TRUE(set) << c.name << ": " << set.error().Message();
    EXPECT_EQ(doc->Text(), c.want) << c.name;
  }

  // A document that SetPlain must refuse for the key on, with the error it must return.
  struct Refusal {
    std::string in;
    core::Error want;
  };
  // In the first entry on exists only inside m, which does not count as a root key. In the last
  // one the first on holds a mapping, and the later scalar on does not make up for it.
  const Refusal refusals[] = {
      {"a: 1\nm:\n  on: no\n", ErrKeyMissing},
      {"on: [no]\n", ErrValueNotScalar},
      {"on:\n  x: 1\non: no\n", ErrValueNotScalar},
  };
  for (const Refusal& r : refusals) {
    auto doc = RootMapping::Parse(r.in);
    ASSERT_TRUE(doc) << r.in;
    auto set = doc->SetPlain("on", "true");
    ASSERT_FALSE(set) << r.in;
    EXPECT_TRUE(core::Is(set.error(), r.want)) << r.in << ": " << set.error().Message();
    // A refusal must come before any byte is changed.
    EXPECT_EQ(doc->Text(), r.in);
  }
}

// Each case makes two fills on one document, so the second call meets the state the first one
// left. Without a sim mapping, for example, the first call creates it with runtimes_dir and the
// second appends catalog_dir inside it.
TEST(RootMappingTest, FillNestedSetsOnlyMissingOrBlankKeys) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // after filling runtimes_dir, then catalog_dir
    // Whether at least one of the two fills altered the text.
    bool changed;
  };
  // What counts as blank is settled here: "", a missing value, a quoted text of blanks and an
  // empty block scalar are filled, while a written null or ~ stays. Appended keys follow the last
  // entry of the mapping and go before a comment that trails it, as "# note" and "# tail" show.
  const Case cases[] = {
      {"no outer mapping: appended at the end, comments kept", "# head\nserver:\n  a: 1 # c\n# tail\n",
       "# head\nserver:\n  a: 1 # c\nsim:\n  runtimes_dir: /r\n  catalog_dir: /c d\n# tail\n", true},
      {"no final newline", "a: 1", "a: 1\nsim:\n  runtimes_dir: /r\n  catalog_dir: /c d\n", true},
      {"missing keys appended with the mapping's indentation", "sim:\n    other: x # keep\n    # note\nb: 2\n",
       "sim:\n    other: x # keep\n    runtimes_dir: /r\n    catalog_dir: /c d\n    # note\nb: 2\n", true},
      {"blank values filled, other values left", "sim:\n  runtimes_dir: \"\"  # empty\n  catalog_dir: null\n",
       "sim:\n  runtimes_dir: /r  # empty\n  catalog_dir: null\n", true},
      {"an empty value and blanks", "sim:\n  runtimes_dir:\n  catalog_dir: '  '\nz: 1\n",
       "sim:\n  runtimes_dir: /r\n  catalog_dir: /c d\nz: 1\n", true},
      {"a blank block scalar", "sim:\n  catalog_dir: x\n  runtimes_dir: >-\n\nz: 1\n",
       "sim:\n  catalog_dir: x\n  runtimes_dir: /r\n\nz: 1\n", true},
      {"set values, ~ and collections stay", "sim:\n  runtimes_dir: ~\n  catalog_dir: [a]\n",
       "sim:\n  runtimes_dir: ~\n  catalog_dir: [a]\n", false},
      {"an alias stays", "x: &p /p\nsim:\n  runtimes_dir: *p\n  catalog_dir: /q\n",
       "x: &p /p\nsim:\n  runtimes_dir: *p\n  catalog_dir: /q\n", false},
      {"nested keys of the same name elsewhere are not looked at",
       "other:\n  runtimes_dir: \"\"\nsim:\n  catalog_dir: /q\n  deep:\n    runtimes_dir: /z\n",
       "other:\n  runtimes_dir: \"\"\nsim:\n  catalog_dir: /q\n  deep:\n    runtimes_dir: /z\n  runtimes_dir: /r\n",
       true},
      {"empty flow mapping", "sim: {}\nb: 1\n", "sim: {runtimes_dir: /r, catalog_dir: /c d}\nb: 1\n", true},
      {"flow mapping", "sim: {a: [1], runtimes_dir: ''}\n", "sim: {a: [1], runtimes_dir: /r, catalog_dir: /c d}\n",
       true},
      {"flow root", "{a: 1}\n", "{a: 1, sim: {runtimes_dir: /r, catalog_dir: /c d}}\n", true},
      {"first outer entry only, second document untouched", "sim:\n  x: 1\nsim: 2\n---\nsim: {}\n",
       "sim:\n  x: 1\n  runtimes_dir: /r\n  catalog_dir: /c d\nsim: 2\n---\nsim: {}\n", true},
  };
  for (const Case& c : cases) {
    auto doc = RootMapping::Parse(c.in);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().Message();
    auto first = doc->FillNested("sim", "runtimes_dir", "/r");
    ASSERT_TRUE(first) << c.name << ": " << first.error().Message();
    auto second = doc->FillNested("sim", "catalog_dir", "/c d");
    ASSERT_TRUE(second) << c.name << ": " << second.error().Message();
    EXPECT_EQ(doc->Text(), c.want) << c.name;
    // The returned flags and the actual difference in the text are compared with the same
    // expectation, so a flag that disagrees with what happened to the text fails the case.
    EXPECT_EQ(*first || *second, c.changed) << c.name;
    EXPECT_EQ(c.in != doc->Text(), c.changed) << c.name;
  }

  // An outer key that is present but empty is refused too: "sim:" holds null, not a mapping,
  // although an empty value of the inner key would be filled.
  for (const char* text : {"sim: 3\n", "sim:\nb: 1\n", "sim: [a]\n", "sim: *x\nx: &x {}\n"}) {
    auto doc = RootMapping::Parse(text);
    if (!doc) continue;  // an alias before its anchor does not parse
    auto filled = doc->FillNested("sim", "runtimes_dir", "/r");
    ASSERT_FALSE(filled) << text;
    EXPECT_TRUE(core::Is(filled.error(), ErrValueNotMapping)) << text << ": " << filled.error().Message();
    EXPECT_EQ(doc->Text(), text);
  }
}

// The cut falls at the start of the next document's "---" line. A "..." line and the comments
// after it still belong to the kept part, as the third case shows.
TEST(RootMappingTest, KeepFirstDocumentDropsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"a: 1\n", "a: 1\n"},
      {"a: 1\n---\nb: 2\n", "a: 1\n"},
      {"a: 1\n...\n# tail\n---\n- x\n", "a: 1\n...\n# tail\n"},
  };
  for (const auto& [in, want] : cases) {
    auto doc = RootMapping::Parse(in);
    ASSERT_TRUE(doc) << in;
    ASSERT_TRUE(doc->KeepFirstDocument()) << in;
    EXPECT_EQ(doc->Text(), want) << in;
  }
}

// Sorts the failures of Parse into three groups: no document at all, a document whose root is
// something else, and a syntax error.
TEST(RootMappingTest, RefusesDocumentsWithoutARootMapping) {
  for (const char* text : {"", "# only a comment\n", "- a\n- b\n", "plain\n"}) {
    auto doc = RootMapping::Parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(core::Is(doc.error(), ErrRootNotMapping)) << text;
    // The message has to be the same for both kinds of missing mapping; only core::Is tells them
    // apart.
    EXPECT_EQ(doc.error().Message(), ErrRootNotMapping.Message()) << text;
  }
  for (const char* text : {"", "# only a comment\n"}) {
    EXPECT_TRUE(core::Is(RootMapping::Parse(text).error(), ErrNoDocument)) << text;
  }
  // "---" alone opens a document with an empty root, so it must not be reported as ErrNoDocument.
  for (const char* text : {"- a\n", "plain\n", "---\n"}) {
    EXPECT_FALSE(core::Is(RootMapping::Parse(text).error(), ErrNoDocument)) << text;
  }
  // The unclosed list is a syntax error, which must carry its position in the message and must not
  // pass for a missing root mapping.
  auto bad = RootMapping::Parse("a: [1, 2\n");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(core::Is(bad.error(), ErrRootNotMapping));
  EXPECT_NE(bad.error().Message().find("第 "), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace talveron::yamledit
