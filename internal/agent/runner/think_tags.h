// Reasoning written into answer text between "<think>" and "</think>".
//
// ThinkTagSplitter tells such reasoning from the visible answer in a text
// that arrives in fragments, also when a tag is cut across fragments: a
// fragment's end that may be the start of the tag looked for is held back
// until the next fragment or Flush. Only the tag that would change the mode
// is looked for ("</think>" inside a think block, "<think>" outside), and
// tags are exact and case-sensitive; the tags never appear in any part.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talveron::agent::runner {

inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";

struct SplitPart {
  std::string text;
  bool reasoning = false;  // the text lay inside a think block

  bool operator==(const SplitPart&) const = default;
};

// One splitter serves one stream of text, read by one thread at a time.
class ThinkTagSplitter {
 public:
  // The parts the fragment completes, in order; neighbouring parts of the
  // same kind are joined.
  std::vector<SplitPart> Write(std::string_view fragment);
  // What is held back, as one last part (reasoning when a think block is
  // open); nothing when nothing is held back.
  std::vector<SplitPart> Flush();

  bool InThink() const { return in_think_; }

 private:
  std::string pending_;
  bool in_think_ = false;
};

// The text without its think blocks (an unclosed block runs to the end);
// nothing is trimmed.
std::string VisibleModelContent(std::string_view text);

}  // namespace talveron::agent::runner
