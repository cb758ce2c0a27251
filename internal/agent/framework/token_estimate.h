// The token estimate the summarisation and reduction links compare with
// their thresholds.
//
// No provider tokenizer is at hand, so the count is an estimate that errs
// on the large side for mixed Chinese and English text:
//   - ASCII text: one token per 4 bytes (English words and JSON average
//     about that);
//   - every other character (a code point beyond ASCII, or a byte that is
//     not valid UTF-8): one token each (a Chinese character is one or two
//     tokens with common tokenizers);
//   - an image part: 1000 tokens, whatever its size;
//   - every message: 4 tokens for its role and framing.
// The texts counted are the content, the reasoning text, the text parts,
// the speaker and tool names and each tool call's name and arguments.
// Each message's sum is rounded up.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/agent/kernel/message.h"

namespace talveron::agent::framework {

inline constexpr int64_t kTokensPerMessage = 4;
inline constexpr int64_t kTokensPerImage = 1000;

// The estimate of one text alone (rounded up).
int64_t EstimateTextTokens(std::string_view text);
int64_t EstimateTokens(const kernel::Message& message);
int64_t EstimateTokens(const std::vector<kernel::Message>& messages);

}  // namespace talveron::agent::framework
