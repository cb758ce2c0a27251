/*
 * Derives a conversation title from a message and recognises titles that are still defaults.
 * ConversationTitle tries the text first, with greetings filtered out by
 * IsGenericConversationOpening, and turns to the first attachment's name only when the text gives
 * nothing. Titles built from either source pass through CutTitle, so the length limit is applied
 * in one place.
 */
#include "internal/agent/runtime/title.h"

#include <array>

#include "internal/agent/framework/text_cut.h"
#include "pkg/core/text.h"

namespace talveron::agent::runtime {

namespace {

// Compared with lower-cased input, so ASCII entries here must be lower case.
constexpr std::array<std::string_view, 7> kGenericOpenings = {"hi",   "hello",  "你好",  "在吗",
                                                              "开始", "你好。", "你好！"};

// Changes only A to Z; the bytes of multi-byte UTF-8 characters lie outside that range and pass
// through intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string CutTitle(std::string_view text) { return std::string(framework::PrefixOfChars(text, kTitleRuneLimit)); }

bool IsGenericConversationOpening(std::string_view text) {
  std::string lowered = AsciiLower(core::TrimUnicodeSpace(text));
  for (std::string_view opening : kGenericOpenings) {
    if (lowered == opening) return true;
  }
  return false;
}

bool IsDefaultTitle(std::string_view title) {
  std::string_view trimmed = core::TrimUnicodeSpace(title);
  return trimmed.empty() || trimmed == kDefaultTitle || trimmed == kLegacyDefaultTitle;
}

std::string ConversationTitle(std::string_view text, const std::vector<MessageAttachment>& attachments) {
  std::string collapsed;
  for (std::string_view word : core::SplitUnicodeSpace(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  // The whole text must equal a greeting to be skipped: "Hi" is, "hi there" becomes the title.
  if (!collapsed.empty() && !IsGenericConversationOpening(collapsed)) return CutTitle(collapsed);
  if (attachments.empty()) return "";
  std::string name(core::TrimUnicodeSpace(attachments.front().name));
  // Only the last extension goes: "a.tar.gz" gives "a.tar". A leading dot is kept, so ".png" stays
  // whole.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) name.resize(dot);
  // Tested after the extension is removed, so "blob.png" also gets the bare title.
  if (name.empty() || name == "blob") return std::string(kImageTitle);
  // The cut covers the suffix too: it takes 7 of the 20 characters, so a name longer than 13 loses
  // part of it.
  return CutTitle(name + std::string(kImageTitleSuffix));
}

}  // namespace talveron::agent::runtime
