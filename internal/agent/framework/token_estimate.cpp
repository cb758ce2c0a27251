/*
 * Counts in integer quarter tokens and rounds once per message, after all its texts are summed;
 * the fixed amounts for framing and images are whole tokens and are added after that. A history is
 * the plain sum of its messages.
 */
#include "internal/agent/framework/token_estimate.h"

#include "internal/agent/framework/text_cut.h"

namespace talveron::agent::framework {
namespace {

// Quarter tokens, so that ASCII bytes of several texts add up before the
// message's sum is rounded.
int64_t QuarterTokens(std::string_view text) {
  int64_t quarters = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      quarters += 1;
      ++i;
      continue;
    }
    quarters += 4;
    // Steps over the whole character, so its continuation bytes are not counted again: "ab中" gives
    // 1 + 1 + 4 = 6 quarters.
    i += CharLength(text, i);
  }
  return quarters;
}

// Adding 3 makes the integer division round up: 6 quarters give 9 / 4 = 2, and 0 stays 0.
int64_t RoundUp(int64_t quarters) { return (quarters + 3) / 4; }

}  // namespace

int64_t EstimateTextTokens(std::string_view text) { return RoundUp(QuarterTokens(text)); }

int64_t EstimateTokens(const kernel::Message& message) {
  int64_t quarters = QuarterTokens(message.content) + QuarterTokens(message.reasoning_content) +
                     QuarterTokens(message.name) + QuarterTokens(message.tool_name);
  int64_t images = 0;
  for (const auto* parts : {&message.user_input_multi_content, &message.assistant_output_multi_content}) {
    for (const auto& part : *parts) {
      quarters += QuarterTokens(part.text);
      if (part.image) ++images;
    }
  }
  for (const auto& call : message.tool_calls) {
    quarters += QuarterTokens(call.function.name) + QuarterTokens(call.function.arguments);
  }
  // A message with the content "hello" and one image, and no other text, gives 4 + 1000 + 2 =
  // 1006.
  return kTokensPerMessage + images * kTokensPerImage + RoundUp(quarters);
}

int64_t EstimateTokens(const std::vector<kernel::Message>& messages) {
  int64_t total = 0;
  for (const auto& message : messages) total += EstimateTokens(message);
  return total;
}

}  // namespace talveron::agent::framework
