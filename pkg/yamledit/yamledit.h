// In-place edits of the top-level keys of a YAML document.
//
// The document is parsed only to find where its root mapping's entries lie
// in the text; an edit replaces or removes just those bytes, so every other
// key, its order, its comments and its layout stay byte for byte. Only the
// first document of a stream is looked at and edited.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::yamledit {

// The error of a document whose root is not a mapping (an empty document
// included); recognise it with core::Is.
extern const core::Error ErrRootNotMapping;
// The error of a text with no document at all (nothing but comments or
// blanks); it is also ErrRootNotMapping, with the same message.
extern const core::Error ErrNoDocument;
// SetPlain's errors: the key is absent; its value is a mapping or sequence.
extern const core::Error ErrKeyMissing;
extern const core::Error ErrValueNotScalar;
// An entry whose place in the text cannot be told apart.
extern const core::Error ErrUnknownPosition;
// FillNested's error: the value of the outer key is not a mapping.
extern const core::Error ErrValueNotMapping;

// The YAML form of text as a plain scalar when that reads back as the same
// string, otherwise as a double-quoted scalar.
std::string ScalarText(std::string_view text);

// The root mapping of one document.
class RootMapping {
 public:
  // Fails with "第 <line> 行第 <column> 列：<parser message>" on a syntax
  // error and with ErrRootNotMapping (ErrNoDocument when there is no
  // document at all).
  static core::Result<RootMapping> Parse(std::string text);

  // Sets the first entry of key to the string value (written as
  // ScalarText); a missing key is appended at the end of the mapping.
  core::Status Set(std::string_view key, std::string_view value);
  // Removes the first entry of key with its value; nothing when absent.
  core::Status Remove(std::string_view key);
  // Replaces the value of the first entry of key with text written as it
  // is (a plain scalar such as true or 12). A scalar value loses its tag and
  // quotes, an alias its star, an anchor stays; the spacing around the value
  // and a comment after it stay. An empty value gets " <text>" behind the
  // colon. Fails with ErrKeyMissing and ErrValueNotScalar.
  core::Status SetPlain(std::string_view key, std::string_view text);
  // Drops every document after the first from the text.
  core::Status KeepFirstDocument();

  // Fills in one setting of a nested mapping: inside the mapping that is
  // the value of the root's first entry outer, the first entry of key gets
  // the string value (written as ScalarText) when its value is a scalar
  // whose text is blank ("", an empty value); a key that is missing there is
  // appended at the end of that mapping, and a missing outer is appended at
  // the end of the root as a new mapping holding the key. Any other value
  // of key (null written out, a text, a collection, an alias) stays. The
  // rest of the text stays byte for byte. Returns whether the text changed;
  // fails with ErrValueNotMapping when outer's value is not a mapping.
  core::Result<bool> FillNested(std::string_view outer, std::string_view key, std::string_view value);

  const std::string& Text() const { return text_; }

 private:
  explicit RootMapping(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace talveron::yamledit
