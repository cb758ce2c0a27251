/*
 * Splits streamed text into reasoning and visible parts at tags that may be cut across fragments.
 * Write searches only for the tag that ends the current state and carries a possible tag beginning
 * over in pending_. Flush releases that remainder after the last Write, and VisibleModelContent
 * uses both on a whole text.
 */
#include "internal/agent/runner/think_tags.h"

#include <algorithm>

namespace talveron::agent::runner {
namespace {

void Append(std::vector<SplitPart>& parts, std::string_view text, bool reasoning) {
  if (text.empty()) return;
  if (!parts.empty() && parts.back().reasoning == reasoning) {
    parts.back().text.append(text);
    return;
  }
  parts.push_back(SplitPart{std::string(text), reasoning});
}

// The length of the longest end of text, shorter than tag, that begins tag.
std::size_t TrailingTagPrefixLength(std::string_view text, std::string_view tag) {
  // Tries the longest candidate first: for text "xab" and tag "abc", n starts at 2, "ab" matches
  // and 2 is returned.
  for (std::size_t n = std::min(tag.size() - 1, text.size()); n > 0; --n) {
    if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
  }
  return 0;
}

}  // namespace

std::vector<SplitPart> ThinkTagSplitter::Write(std::string_view fragment) {
  pending_.append(fragment);
  std::vector<SplitPart> parts;
  std::size_t start = 0;  // pending_ before start is used up
  while (start < pending_.size()) {
    const std::string_view rest = std::string_view(pending_).substr(start);
    const std::string_view tag = in_think_ ? kThinkClose : kThinkOpen;
    const std::size_t at = rest.find(tag);
    if (at != std::string_view::npos) {
      Append(parts, rest.substr(0, at), in_think_);
      start += at + tag.size();
      in_think_ = !in_think_;
      continue;
    }
    const std::size_t keep = TrailingTagPrefixLength(rest, tag);
    Append(parts, rest.substr(0, rest.size() - keep), in_think_);
    start = pending_.size() - keep;
    break;
  }
  // Erased only after the loop, because rest is a view into pending_; what stays is the held-back
  // tag beginning, if there is one.
  pending_.erase(0, start);
  return parts;
}

std::vector<SplitPart> ThinkTagSplitter::Flush() {
  std::vector<SplitPart> parts;
  // No more text can complete the tag, so the held-back piece counts as ordinary text of the
  // current state.
  Append(parts, pending_, in_think_);
  pending_.clear();
  return parts;
}

std::string VisibleModelContent(std::string_view text) {
  ThinkTagSplitter splitter;
  std::vector<SplitPart> parts = splitter.Write(text);
  for (auto& part : splitter.Flush()) parts.push_back(std::move(part));
  std::string out;
  for (const auto& part : parts) {
    if (!part.reasoning) out += part.text;
  }
  return out;
}

}  // namespace talveron::agent::runner
