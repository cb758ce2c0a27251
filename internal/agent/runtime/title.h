// Automatic conversation titles: a conversation that still has a default
// title takes the first message that says something as its title.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/runtime/attachment.h"

namespace talveron::agent::runtime {

// The title of a conversation whose first message gives none.
inline constexpr std::string_view kDefaultTitle = "新会话";
// An older default title, treated the same.
inline constexpr std::string_view kLegacyDefaultTitle = "新对话";
inline constexpr std::string_view kImageTitle = "图片分析";
inline constexpr std::string_view kImageTitleSuffix = " · 图片分析";
// Titles are cut to this many characters (code points, not bytes).
inline constexpr size_t kTitleRuneLimit = 20;

// True when text, trimmed and lower-cased, is exactly one of "hi",
// "hello", "你好", "在吗", "开始", "你好。", "你好！".
bool IsGenericConversationOpening(std::string_view text);

// The title a message suggests: its text with white space collapsed, cut
// to 20 characters, unless that is empty or a generic opening; else, with
// attachments, one made from the first attachment's name ("图片分析", or
// the name without its extension followed by " · 图片分析", cut to 20
// characters); else "".
std::string ConversationTitle(std::string_view text, const std::vector<MessageAttachment>& attachments);

// True for an empty title (after trimming) and the two default titles.
bool IsDefaultTitle(std::string_view title);

// The first 20 characters of text.
std::string CutTitle(std::string_view text);

}  // namespace talveron::agent::runtime
