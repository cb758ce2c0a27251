/*
 * Edits the root mapping of a YAML text by splicing bytes, so that whatever lies outside the
 * splice keeps its comments, quoting and layout. Each public operation first runs Scan, which
 * turns libfyaml's parse events into an entry list with byte offsets, then finds the entry, works
 * out a range and replaces only that. FillNested also runs ScanNested to get the same kind of
 * layout for a mapping one level down. Offsets are stale once the text changes, so none are kept
 * between calls. New keys and values go through ScalarText, which quotes where needed, except in
 * SetPlain, which inserts the caller's text as it stands.
 */
#include "pkg/yamledit/yamledit.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <libfyaml.h>

#include "pkg/core/text.h"

namespace talveron::yamledit {

const core::Error ErrRootNotMapping = core::Error::New("YAML 文档的根节点不是映射");
// Has to stay below ErrRootNotMapping, which it wraps: objects in one source file are initialised
// in the order they are defined.
const core::Error ErrNoDocument = core::Error::WrapText("YAML 文档的根节点不是映射", ErrRootNotMapping);
const core::Error ErrKeyMissing = core::Error::New("YAML 映射缺少要修改的键");
const core::Error ErrValueNotScalar = core::Error::New("YAML 映射项的值不是标量");
const core::Error ErrUnknownPosition = core::Error::New("无法确定 YAML 映射项在文本中的位置");
const core::Error ErrValueNotMapping = core::Error::New("YAML 映射项的值不是映射");

namespace {

// The same value that std::string's searches return for "not found", so offsets and search results
// share one test. As the largest size_t it loses in std::min but would win in std::max, which is
// why some comparisons below treat it separately.
constexpr size_t kNone = std::string::npos;

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// One parser event, freed when it goes out of scope.
class Event {
 public:
  // Takes ownership of the event. The event is given back to the parser that produced it, so an
  // Event must be gone before that parser is destroyed.
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  ~Event() {
    if (event_) fy_parser_event_free(parser_, event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  fy_event* get() const { return event_; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

// A token that is null or carries no mark gives kNone, so callers can pass optional tokens
// straight in.
size_t StartOf(fy_token* token) {
  const fy_mark* m = token ? fy_token_start_mark(token) : nullptr;
  return m ? m->input_pos : kNone;
}
size_t EndOf(fy_token* token) {
  const fy_mark* m = token ? fy_token_end_mark(token) : nullptr;
  return m ? m->input_pos : kNone;
}

// Where a scalar's text ends, its closing quote included.
size_t ScalarEnd(std::string_view data, fy_token* value) {
  size_t end = EndOf(value);
  if (end == kNone) return end;
  fy_scalar_style style = fy_token_scalar_style(value);
  // The end mark can lie before the closing quote, so the byte there is looked at and stepped over
  // only if it is that quote. In a: 'x' the text ends at 5, where the quote is, and the result is
  // 6.
  if ((style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) && end < data.size() &&
      data[end] == (style == FYSS_SINGLE_QUOTED ? '\'' : '"')) {
    ++end;
  }
  return end;
}

// Where a scalar's text starts: its tag or opening quote included (an
// anchor before it is not).
size_t ScalarBegin(std::string_view data, fy_event* e) {
  size_t begin = StartOf(e->scalar.value);
  fy_scalar_style style = fy_token_scalar_style(e->scalar.value);
  // The mirror of ScalarEnd: in a: "x" the text starts at 4 and the quote at 3, so 3 is returned.
  if ((style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) && begin != kNone && begin > 0 &&
      data[begin - 1] == (style == FYSS_SINGLE_QUOTED ? '\'' : '"')) {
    --begin;
  }
  // A tag stands before the value and so has the smaller offset; a tag without a mark gives kNone,
  // which cannot win the minimum.
  if (e->scalar.tag) begin = std::min(begin, StartOf(e->scalar.tag));
  return begin;
}

// Copies the text, because the library's pointer belongs to a token that goes away with its event.
// The length is passed along, so the text need not end in a null byte.
std::string TokenText(fy_token* token) {
  size_t len = 0;
  const char* text = token ? fy_token_get_text(token, &len) : nullptr;
  return text ? std::string(text, len) : std::string();
}

// An event parser over a text, with the diagnostics it collects.
struct Parser {
  // Declared before the parser so that it is destroyed after it: the parser is configured with a
  // pointer to this diag.
  std::unique_ptr<fy_diag, DiagDeleter> diag;
  std::unique_ptr<fy_parser, ParserDeleter> parser;

  // The parser reads data in place, without a copy, so the text must stay alive and unchanged for
  // as long as the Parser exists. The scans below let their Parser go before returning, and only
  // then do the editing methods change the text.
  static core::Result<std::unique_ptr<Parser>> Open(std::string_view data) {
    auto p = std::make_unique<Parser>();
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    // With no output stream, and the quiet flag below, errors are not printed; they are collected
    // for SyntaxError to pick up.
    diag_cfg.fp = nullptr;
    diag_cfg.colorize = false;
    p->diag.reset(fy_diag_create(&diag_cfg));
    if (!p->diag) return core::Fail("创建 YAML 解析器失败");
    fy_diag_set_collect_errors(p->diag.get(), true);
    fy_parse_cfg cfg{};
    cfg.flags = FYPCF_QUIET;
    cfg.diag = p->diag.get();
    p->parser.reset(fy_parser_create(&cfg));
    if (!p->parser || fy_parser_set_string(p->parser.get(), data.data(), data.size()) != 0) {
      return core::Fail("创建 YAML 解析器失败");
    }
    return p;
  }

  // The first error the parser reported.
  core::Error SyntaxError() const {
    // A null iterator asks for the first collected error; the general message below serves when
    // none was recorded.
    void* it = nullptr;
    if (fy_diag_error* err = fy_diag_errors_iterate(diag.get(), &it)) {
      return core::Error::New(fmt::format("第 {} 行第 {} 列：{}", err->line, err->column, err->msg ? err->msg : ""));
    }
    return core::Error::New("YAML 语法错误");
  }
};

// One entry of a mapping, as byte positions in the text.
struct Entry {
  std::string key;           // the key's text; empty for keys that are no scalar
  size_t begin = kNone;      // where the key starts
  size_t key_end = kNone;    // where the key's text ends
  size_t value_end = kNone;  // where the value's text ends; kNone when it has none
  // The value itself when it is a scalar or an alias: its tag, quotes or
  // star included, an anchor before it not; begin == end when it is empty.
  bool value_is_collection = false;
  size_t node_begin = kNone;
  size_t node_end = kNone;
  // Filled by the nested scan only: the value is a scalar, its text, and
  // whether it is a literal or folded block scalar.
  bool value_is_scalar = false;
  bool value_is_block = false;
  std::string value_text;
};

// What a scan reports about one mapping. The offsets refer to the text that was scanned and are
// worthless after any change to it.
struct Layout {
  bool flow = false;
  size_t close = kNone;         // flow: where the closing brace is
  size_t document_end = kNone;  // where the next document starts; kNone for none
  std::vector<Entry> entries;
};

// Looks at the first document up to its root mapping's end; with
// whole_document, on up to where the next document starts.
core::Result<Layout> Scan(std::string_view data, bool whole_document = false) {
  auto opened = Parser::Open(data);
  if (!opened) return core::Fail(opened.error());
  fy_parser* parser = (*opened)->parser.get();

  Layout layout;
  bool root_seen = false;
  int documents = 0;
  // The number of open collections, 1 being the root mapping. At depth 1 expect_key flips after
  // each complete node. For a: [1, 2] the key flips it to "value", the bracket raises depth to 2,
  // the two numbers change nothing, and the closing bracket returns to depth 1 and flips it back
  // to "key".
  int depth = 0;
  bool expect_key = true;
  while (true) {
    // The event is freed at the end of each round, so anything kept in the layout must be copied
    // out of it.
    Event ev(parser, fy_parser_parse(parser));
    fy_event* e = ev.get();
    // A null event means either a parse failure or the end of the events; only the stream's error
    // flag tells them apart.
    if (!e) {
      if (fy_parser_get_stream_error(parser)) return core::Fail((*opened)->SyntaxError());
      break;
    }
    // The test runs after the next event was fetched, so an error that the parser reports right
    // behind the root mapping still fails the scan.
    if (e->type == FYET_STREAM_END || (root_seen && depth == 0 && !whole_document)) break;
    if (e->type == FYET_DOCUMENT_START && ++documents > 1) {
      const fy_mark* m = fy_event_start_mark(e);
      if (m) layout.document_end = m->input_pos;
      break;
    }
    // Stream and document markers carry no node. With whole_document, nothing after the root's end
    // is recorded, but reading goes on to find the next document.
    if (e->type == FYET_STREAM_START || e->type == FYET_DOCUMENT_START || e->type == FYET_DOCUMENT_END ||
        e->type == FYET_NONE || (root_seen && depth == 0)) {
      continue;
    }
    if (!root_seen) {
      root_seen = true;
      // The first node event decides: a root that is a scalar, a sequence or an alias is refused.
      if (e->type != FYET_MAPPING_START) return core::Fail(ErrRootNotMapping);
      fy_token* start = e->mapping_start.mapping_start;
      layout.flow = start && fy_token_get_type(start) == FYTT_FLOW_MAPPING_START;
      depth = 1;
      continue;
    }
    const bool opens = e->type == FYET_MAPPING_START || e->type == FYET_SEQUENCE_START;
    const bool closes = e->type == FYET_MAPPING_END || e->type == FYET_SEQUENCE_END;
    if (closes) {
      fy_token* end = e->type == FYET_MAPPING_END ? e->mapping_end.mapping_end : e->sequence_end.sequence_end;
      // Only a flow collection's closing bracket is text that can extend a value; a block
      // collection ends with its last scalar, alias or flow bracket. In a: [1, 2] the numbers end
      // at 5 and 8, and the bracket moves value_end to 9.
      const bool flow_end =
          end && (fy_token_get_type(end) == FYTT_FLOW_MAPPING_END || fy_token_get_type(end) == FYTT_FLOW_SEQUENCE_END);
      --depth;
      if (depth == 0) {
        if (layout.flow) layout.close = StartOf(end);
        continue;
      }
      if (flow_end && !layout.entries.empty()) {
        Entry& entry = layout.entries.back();
        // While a key is expected, the bracket belongs to a collection used as a key and must not
        // count as the value's end. The unset value_end is taken as 0, because kNone would win the
        // maximum.
        if (!expect_key) entry.value_end = std::max(entry.value_end == kNone ? 0 : entry.value_end, EndOf(end));
      }
      // Back at depth 1, the collection just closed was itself a whole key or value, so the turn
      // passes on.
      if (depth == 1) expect_key = !expect_key;
      continue;
    }
    if (depth == 1 && expect_key) {
      Entry entry;
      const fy_mark* m = fy_event_start_mark(e);
      entry.begin = m ? m->input_pos : kNone;
      // For a key that is no scalar, key_end stays kNone; Find uses that to pass over it, even
      // when asked for an empty key.
      if (e->type == FYET_SCALAR) {
        entry.key = TokenText(e->scalar.value);
        entry.key_end = ScalarEnd(data, e->scalar.value);
      }
      layout.entries.push_back(std::move(entry));
    } else if (!layout.entries.empty()) {
      Entry& entry = layout.entries.back();
      size_t end = kNone;
      if (e->type == FYET_SCALAR) {
        // A scalar token without width, such as the missing value in "a:", gives no end. value_end
        // then stays kNone and the editing methods go by the colon.
        end = StartOf(e->scalar.value) == EndOf(e->scalar.value) ? kNone : ScalarEnd(data, e->scalar.value);
      } else if (e->type == FYET_ALIAS) {
        end = EndOf(e->alias.anchor);
      }
      if (!expect_key || depth > 1) {
        if (end != kNone && (entry.value_end == kNone || end > entry.value_end)) entry.value_end = end;
      }
      // Only the node directly under the root key sets the node range; scalars deeper inside a
      // collection just move value_end.
      if (depth == 1 && !expect_key) {
        if (e->type == FYET_SCALAR) {
          entry.node_begin = ScalarBegin(data, e);
          entry.node_end = ScalarEnd(data, e->scalar.value);
        } else if (e->type == FYET_ALIAS) {
          entry.node_begin = StartOf(e->alias.anchor);
          entry.node_end = EndOf(e->alias.anchor);
          // The token's mark may point at the alias name, so the range is widened by one when the
          // byte before it is the star.
          if (entry.node_begin != kNone && entry.node_begin > 0 && data[entry.node_begin - 1] == '*') {
            --entry.node_begin;
          }
        } else {
          entry.value_is_collection = opens;
        }
      }
    }
    // Opening a collection does not flip expect_key; that waits for the matching end event.
    if (opens) {
      ++depth;
      continue;
    }
    if (depth == 1) expect_key = !expect_key;
  }
  // The events ended without a node, as with an empty text.
  if (!root_seen) return core::Fail(ErrNoDocument);
  return layout;
}

// The value of one root entry, for FillNested.
struct Nested {
  bool found = false;       // the root has an entry of that key
  bool is_mapping = false;  // the first such entry's value is a mapping
  Layout inner;             // that mapping's entries
};

// Reads the first document's events one node at a time.
class NestedScanner {
 public:
  // Keeps a reference to the parser and a view of the text, so both must outlive the scanner. Run
  // consumes the parser's events and can be used only once per parser.
  NestedScanner(const Parser& parser, std::string_view data) : parser_(parser), data_(data) {}

  // Steps through the root's key and value pairs and stops at the first scalar key equal to outer.
  // What follows that entry is not read here; FillNested has already scanned the whole root
  // mapping by then.
  core::Result<Nested> Run(std::string_view outer) {
    Nested nested;
    std::unique_ptr<Event> root;
    while (true) {
      auto ev = Next();
      if (!ev) return core::Fail(ev.error());
      if (!*ev) return core::Fail(ErrNoDocument);
      fy_event_type type = (*ev)->get()->type;
      if (type == FYET_STREAM_START || type == FYET_DOCUMENT_START || type == FYET_NONE) continue;
      if (type != FYET_MAPPING_START) return core::Fail(ErrRootNotMapping);
      root = std::move(*ev);
      break;
    }
    while (true) {
      auto key = Next();
      if (!key) return core::Fail(key.error());
      if (!*key) return core::Fail(BadEnd());
      fy_event* k = (*key)->get();
      // SkipIfCollection and ScanMapping consume the end events of inner collections, so a mapping
      // end in a key's place is the root's own.
      if (k->type == FYET_MAPPING_END) return nested;
      std::string key_text = k->type == FYET_SCALAR ? TokenText(k->scalar.value) : std::string();
      if (auto skipped = SkipIfCollection(k); !skipped) return core::Fail(skipped.error());
      auto value = Next();
      if (!value) return core::Fail(value.error());
      if (!*value) return core::Fail(BadEnd());
      fy_event* v = (*value)->get();
      // The type is tested too, because a collection used as a key has an empty key_text and would
      // otherwise match an empty outer.
      if (k->type == FYET_SCALAR && key_text == outer) {
        nested.found = true;
        // Found, but without is_mapping: scalars, sequences and aliases end here, an alias to a
        // mapping included.
        if (v->type != FYET_MAPPING_START) return nested;
        nested.is_mapping = true;
        if (auto s = ScanMapping(v, nested.inner); !s) return core::Fail(s.error());
        return nested;
      }
      if (auto skipped = SkipIfCollection(v); !skipped) return core::Fail(skipped.error());
    }
  }

 private:
  static core::Error BadEnd() { return core::Error::New("YAML 文档意外结束"); }

  // Has three outcomes: a failure, a null pointer when the events have run out, or an event owned
  // by the caller.
  core::Result<std::unique_ptr<Event>> Next() {
    fy_parser* p = parser_.parser.get();
    auto ev = std::make_unique<Event>(p, fy_parser_parse(p));
    if (!ev->get()) {
      if (fy_parser_get_stream_error(p)) return core::Fail(parser_.SyntaxError());
      return std::unique_ptr<Event>();
    }
    return ev;
  }

  // After a collection's start event: reads up to its end; the largest end
  // position of a scalar, alias or flow bracket inside (kNone for none).
  core::Result<size_t> SkipIfCollection(fy_event* start) {
    // A scalar or alias has nothing more to read, so callers may pass any key or value event
    // without checking its type.
    if (start->type != FYET_MAPPING_START && start->type != FYET_SEQUENCE_START) return kNone;
    size_t max_end = kNone;
    auto note = [&](size_t end) {
      if (end != kNone && (max_end == kNone || end > max_end)) max_end = end;
    };
    // The start event was already read by the caller, so counting begins at 1 and stops at the end
    // event that matches it.
    for (int depth = 1; depth > 0;) {
      auto ev = Next();
      if (!ev) return core::Fail(ev.error());
      if (!*ev) return core::Fail(BadEnd());
      fy_event* e = (*ev)->get();
      switch (e->type) {
        case FYET_MAPPING_START:
        case FYET_SEQUENCE_START:
          ++depth;
          break;
        case FYET_MAPPING_END:
        case FYET_SEQUENCE_END: {
          fy_token* end = e->type == FYET_MAPPING_END ? e->mapping_end.mapping_end : e->sequence_end.sequence_end;
          if (end &&
              (fy_token_get_type(end) == FYTT_FLOW_MAPPING_END || fy_token_get_type(end) == FYTT_FLOW_SEQUENCE_END)) {
            note(EndOf(end));
          }
          --depth;
          break;
        }
        case FYET_SCALAR:
          if (StartOf(e->scalar.value) != EndOf(e->scalar.value)) note(ScalarEnd(data_, e->scalar.value));
          break;
        case FYET_ALIAS:
          note(EndOf(e->alias.anchor));
          break;
        default:
          break;
      }
    }
    return max_end;
  }

  // After a mapping's start event: its entries, up to its end.
  core::Status ScanMapping(fy_event* start, Layout& layout) {
    fy_token* open = start->mapping_start.mapping_start;
    layout.flow = open && fy_token_get_type(open) == FYTT_FLOW_MAPPING_START;
    while (true) {
      auto key = Next();
      if (!key) return core::Fail(key.error());
      if (!*key) return core::Fail(BadEnd());
      fy_event* k = (*key)->get();
      if (k->type == FYET_MAPPING_END) {
        // Where AppendEntry puts the first entry of an empty flow mapping.
        if (layout.flow) layout.close = StartOf(k->mapping_end.mapping_end);
        return core::Ok();
      }
      Entry entry;
      const fy_mark* m = fy_event_start_mark(k);
      entry.begin = m ? m->input_pos : kNone;
      if (k->type == FYET_SCALAR) {
        entry.key = TokenText(k->scalar.value);
        entry.key_end = ScalarEnd(data_, k->scalar.value);
      }
      // Reads past a collection used as a key, so that the next event is the value.
      if (auto skipped = SkipIfCollection(k); !skipped) return core::Fail(skipped.error());
      auto value = Next();
      if (!value) return core::Fail(value.error());
      if (!*value) return core::Fail(BadEnd());
      fy_event* v = (*value)->get();
      if (v->type == FYET_SCALAR) {
        entry.value_is_scalar = true;
        entry.value_text = TokenText(v->scalar.value);
        fy_scalar_style style = fy_token_scalar_style(v->scalar.value);
        entry.value_is_block = style == FYSS_LITERAL || style == FYSS_FOLDED;
        entry.node_begin = ScalarBegin(data_, v);
        entry.node_end = ScalarEnd(data_, v->scalar.value);
        if (StartOf(v->scalar.value) != EndOf(v->scalar.value)) entry.value_end = entry.node_end;
      } else if (v->type == FYET_ALIAS) {
        // An alias is not marked as a scalar, so FillNested takes the entry as filled and leaves
        // it alone.
        entry.value_end = EndOf(v->alias.anchor);
      } else {
        entry.value_is_collection = true;
        auto end = SkipIfCollection(v);
        if (!end) return core::Fail(end.error());
        // Stays kNone when nothing inside the collection has a width, such as a block mapping
        // whose scalars are all empty.
        entry.value_end = *end;
      }
      layout.entries.push_back(std::move(entry));
    }
  }

  const Parser& parser_;
  std::string_view data_;
};

core::Result<Nested> ScanNested(std::string_view data, std::string_view outer) {
  auto opened = Parser::Open(data);
  if (!opened) return core::Fail(opened.error());
  return NestedScanner(**opened, data).Run(outer);
}

// Where the line holding pos starts.
size_t LineStart(std::string_view text, size_t pos) {
  // The search starts before pos, so a pos on a newline belongs to the line it ends; pos 0 is
  // handled first because pos - 1 would wrap around. In "a: 1\nb: 2" pos 6 finds the newline at 4
  // and gives 5.
  size_t nl = pos == 0 ? kNone : text.rfind('\n', pos - 1);
  return nl == kNone ? 0 : nl + 1;
}
// Just after the newline that ends the line holding pos (the text's end
// when it has none).
size_t LineEnd(std::string_view text, size_t pos) {
  size_t nl = text.find('\n', pos);
  return nl == kNone ? text.size() : nl + 1;
}

// The colon after an entry's key.
size_t ColonOf(std::string_view text, const Entry& entry) {
  if (entry.key_end == kNone) return kNone;
  // Starting behind the key skips colons inside it: for "a:b": 1, quotes included, the key ends at
  // 5 and the colon found is the one at 5, not the one at 2.
  return text.find(':', entry.key_end);
}

// With duplicate keys the first entry is found, so that is the one the editing methods change.
const Entry* Find(const Layout& layout, std::string_view key) {
  for (const Entry& entry : layout.entries) {
    if (entry.key == key && entry.key_end != kNone) return &entry;
  }
  return nullptr;
}

core::Error BadLayout() { return ErrUnknownPosition; }

// Appends an entry at the end of a mapping: flow_text inside the braces of
// a flow mapping; for a block mapping, the lines that block makes from the
// indentation of the mapping's keys, after its last entry.
core::Status AppendEntry(std::string& text, const Layout& layout, std::string_view flow_text,
                         const std::function<std::string(const std::string& indent)>& block) {
  if (layout.flow) {
    if (layout.close == kNone) return core::Fail(BadLayout());
    if (layout.entries.empty()) {
      text.insert(layout.close, flow_text);
      return core::Ok();
    }
    const Entry& last = layout.entries.back();
    // Goes behind the last value, not before the brace, so a trailing comma stays last: {a: 1,}
    // becomes {a: 1, b: 2,}.
    size_t at = last.value_end != kNone ? last.value_end : ColonOf(text, last);
    if (at == kNone) return core::Fail(BadLayout());
    // Without a value, at is the colon itself; the new text belongs after it.
    if (last.value_end == kNone) ++at;
    text.insert(at, ", " + std::string(flow_text));
    return core::Ok();
  }
  // A block mapping without entries has no key to take the indentation from.
  if (layout.entries.empty()) return core::Fail(BadLayout());
  const Entry& first = layout.entries.front();
  const Entry& last = layout.entries.back();
  if (first.begin == kNone) return core::Fail(BadLayout());
  // The first key's column, as that many spaces. Entries of a block mapping must line up, or the
  // new line would belong to another level.
  const std::string indent(first.begin - LineStart(text, first.begin), ' ');
  size_t last_end = last.value_end != kNone ? last.value_end : ColonOf(text, last);
  if (last_end == kNone) return core::Fail(BadLayout());
  // A block scalar's text ends after its newline: the entry ends before it.
  if (last_end > 0 && text[last_end - 1] == '\n') --last_end;
  // The end of the whole line, so a comment behind the last value stays with that value.
  size_t at = LineEnd(text, last_end);
  std::string insert = block(indent);
  // When the last line has no newline, the new entry must bring one: "a: 1" becomes "a: 1\nb:
  // 2\n".
  if (at == text.size() && !text.empty() && text.back() != '\n') insert = "\n" + insert;
  text.insert(at, insert);
  return core::Ok();
}

// Says whether s can stand unquoted as a key or value. It leans towards false, since quoting a
// text that did not need it does no harm, while a missing quote could change its meaning.
bool PlainSafe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != kNone) return false;
  for (unsigned char c : s) {
    // Commas and brackets are refused anywhere in the text, because the same scalar may be put
    // inside a flow mapping, where they would end it. Bytes from 0x80 up pass, so UTF-8 text can
    // stay plain.
    if (c < 0x20 || c == 0x7f || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  }
  // ": " and a colon at the end would turn the text into a key, and " #" would start a comment.
  if (s.find(": ") != kNone || s.find(" #") != kNone || s.back() == ':') return false;
  // Texts that a YAML reader takes for another type stay strings only quoted.
  static constexpr std::string_view kSpecial[] = {
      "null", "Null", "NULL", "~",  "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES",
      "no",   "No",   "NO",   "on", "On",   "ON",   "off",  "Off",   "OFF",   "y",     "Y",   "n",   "N"};
  for (std::string_view special : kSpecial) {
    if (s == special) return false;
  }
  const char c = s.front();
  if ((c >= '0' && c <= '9') || c == '.' || c == '+') return false;  // numbers, .inf, .nan
  return true;
}

}  // namespace

// Gives the text itself when PlainSafe allows it, and a double-quoted scalar otherwise; the empty
// string becomes "". The result stays on one line, since newlines are written as escapes.
std::string ScalarText(std::string_view text) {
  if (PlainSafe(text)) return std::string(text);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The other control characters become two-digit escapes, so byte 0x1b is written as \x1b.
        // c is unsigned, which keeps UTF-8 bytes out of this branch.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Scans only to refuse a text whose root is no mapping or that has a syntax error; the layout is
// dropped and each later call makes its own.
core::Result<RootMapping> RootMapping::Parse(std::string text) {
  auto layout = Scan(text);
  if (!layout) return core::Fail(layout.error());
  return RootMapping(std::move(text));
}

// Replaces everything between the colon and the value's end, an anchor or tag included, and
// appends an entry when the key is missing. What follows the value stays: in "a: 1 # x" bytes 2 to
// 4 are replaced, giving "a: 2 # x" for the value "2" only if ScalarText left it plain; as it
// quotes digits, the text reads a: "2" # x.
core::Status RootMapping::Set(std::string_view key, std::string_view value) {
  auto layout = Scan(text_);
  if (!layout) return core::Fail(layout.error());
  const std::string scalar = ScalarText(value);
  if (const Entry* entry = Find(*layout, key)) {
    const size_t colon = ColonOf(text_, *entry);
    if (colon == kNone) return core::Fail(BadLayout());
    size_t end = entry->value_end == kNone || entry->value_end < colon ? colon + 1 : entry->value_end;
    // A block scalar's text runs past its newline: that newline stays.
    while (end > colon + 1 && (text_[end - 1] == '\n' || text_[end - 1] == ' ')) --end;
    text_.replace(colon + 1, end - colon - 1, " " + scalar);
    return core::Ok();
  }
  const std::string line = ScalarText(key) + ": " + scalar;
  return AppendEntry(text_, *layout, line, [&](const std::string& indent) { return indent + line + "\n"; });
}

// A missing key counts as success and leaves the text as it was.
core::Status RootMapping::Remove(std::string_view key) {
  auto layout = Scan(text_);
  if (!layout) return core::Fail(layout.error());
  const Entry* entry = Find(*layout, key);
  if (!entry) return core::Ok();
  size_t end = entry->value_end != kNone ? entry->value_end : ColonOf(text_, *entry);
  if (end == kNone || entry->begin == kNone) return core::Fail(BadLayout());
  // An entry without a value ends just after its colon.
  if (entry->value_end == kNone) ++end;
  if (layout->flow) {
    size_t begin = entry->begin;
    // One comma has to go with the entry. In {a: 1, b: 2} removing a erases bytes 1 to 7, its
    // comma and space included, and leaves {b: 2}; removing b finds no comma behind it and takes
    // the one before, erasing bytes 5 to 11.
    size_t comma = text_.find_first_not_of(" \t\r\n", end);
    if (comma != kNone && text_[comma] == ',') {
      end = text_.find_first_not_of(" \t\r\n", comma + 1);
      if (end == kNone) end = text_.size();
    } else {
      size_t before = text_.find_last_not_of(" \t\r\n", begin == 0 ? 0 : begin - 1);
      if (begin > 0 && before != kNone && text_[before] == ',') begin = before;
    }
    text_.erase(begin, end - begin);
    return core::Ok();
  }
  // A block scalar's end lies behind its newline; without this step LineEnd would take the
  // following line too.
  if (end > 0 && text_[end - 1] == '\n') --end;
  size_t begin = LineStart(text_, entry->begin);
  // If anything but blanks stands before the key on its line, that part is kept and erasing starts
  // at the key.
  if (text_.find_first_not_of(" \t", begin) != entry->begin) begin = entry->begin;
  // Removes whole lines, including a comment behind the value; comment lines above the entry stay.
  text_.erase(begin, LineEnd(text_, end) - begin);
  return core::Ok();
}

// Puts text in unquoted and unchecked, so it must already be valid YAML for that place. Unlike Set
// it needs an existing key, and it keeps an anchor before the value, since the node range starts
// after it; a tag is replaced along with the value.
core::Status RootMapping::SetPlain(std::string_view key, std::string_view text) {
  auto layout = Scan(text_);
  if (!layout) return core::Fail(layout.error());
  const Entry* entry = Find(*layout, key);
  if (!entry) return core::Fail(ErrKeyMissing);
  if (entry->value_is_collection) return core::Fail(ErrValueNotScalar);
  size_t begin = entry->node_begin;
  size_t end = entry->node_end;
  std::string replacement(text);
  if (begin == kNone || end == kNone || begin == end) {
    // An empty value has no text of its own: the new one goes right behind
    // the key's colon.
    const size_t colon = ColonOf(text_, *entry);
    if (colon == kNone) return core::Fail(BadLayout());
    begin = end = colon + 1;
    replacement = " " + replacement;
  }
  // Keeps replace from throwing on offsets that do not fit the text.
  if (begin > text_.size() || end > text_.size() || begin > end) return core::Fail(BadLayout());
  text_.replace(begin, end - begin, replacement);
  return core::Ok();
}

core::Status RootMapping::KeepFirstDocument() {
  // The scan has to run on past the root mapping, since only then does it reach the start of a
  // second document. With a single document document_end stays kNone and nothing is cut.
  auto layout = Scan(text_, /*whole_document=*/true);
  if (!layout) return core::Fail(layout.error());
  if (layout->document_end != kNone && layout->document_end < text_.size()) text_.resize(layout->document_end);
  return core::Ok();
}

// Returns true when it changed the text and false when the inner key already has something in it.
// A missing outer entry is added whole, a missing inner key is appended to the existing mapping,
// and a blank inner scalar is overwritten.
core::Result<bool> RootMapping::FillNested(std::string_view outer, std::string_view key, std::string_view value) {
  auto root = Scan(text_);
  if (!root) return core::Fail(root.error());
  const std::string entry_line = ScalarText(key) + ": " + ScalarText(value);
  if (!Find(*root, outer)) {
    const std::string name = ScalarText(outer);
    // In a flow root the new entry reads outer: {key: value}; in a block root it takes two lines,
    // the inner one indented two spaces further than the root's keys.
    auto added = AppendEntry(text_, *root, name + ": {" + entry_line + "}", [&](const std::string& indent) {
      return indent + name + ":\n" + indent + "  " + entry_line + "\n";
    });
    if (!added) return core::Fail(added.error());
    return true;
  }
  auto nested = ScanNested(text_, outer);
  if (!nested) return core::Fail(nested.error());
  if (!nested->found) return core::Fail(BadLayout());
  // An outer key with an empty value ends here as well, since an empty value is a scalar.
  if (!nested->is_mapping) return core::Fail(ErrValueNotMapping);
  const Layout& inner = nested->inner;
  const Entry* entry = Find(inner, key);
  if (!entry) {
    auto added =
        AppendEntry(text_, inner, entry_line, [&](const std::string& indent) { return indent + entry_line + "\n"; });
    if (!added) return core::Fail(added.error());
    return true;
  }
  // Only a scalar with blank text is filled, such as an empty value or ""; a written null has the
  // text "null" and is kept, as are collections and aliases.
  if (!entry->value_is_scalar || !core::TrimUnicodeSpace(entry->value_text).empty()) return false;
  size_t begin = entry->node_begin;
  size_t end = entry->node_end;
  std::string replacement = ScalarText(value);
  if (entry->value_is_block) {
    // A blank block scalar: the rest of its indicator's line gives way to
    // the text (a tag or anchor before the indicator stays); the blank lines
    // of its body stay blank lines.
    const size_t colon = ColonOf(text_, *entry);
    if (colon == kNone) return core::Fail(BadLayout());
    const size_t line_end = text_.find('\n', colon);
    begin = text_.find_first_of("|>", colon + 1);
    end = line_end == kNone ? text_.size() : line_end;
    if (begin == kNone || begin > end) return core::Fail(BadLayout());
  } else if (begin == kNone || end == kNone || begin == end) {
    // An empty value has no text of its own: the new one goes right behind
    // the key's colon.
    const size_t colon = ColonOf(text_, *entry);
    if (colon == kNone) return core::Fail(BadLayout());
    begin = end = colon + 1;
    replacement = " " + replacement;
  }
  if (begin > text_.size() || end > text_.size() || begin > end) return core::Fail(BadLayout());
  text_.replace(begin, end - begin, replacement);
  return true;
}

}  // namespace talveron::yamledit
