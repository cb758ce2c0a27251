// The prices of a model endpoint and the cost estimate of one call.
#pragma once

#include <cstdint>

namespace talveron::llm {

// Prices per 1000 tokens.
// Field names as the configuration's price records give them.
// NOLINTBEGIN(readability-identifier-naming)
struct Price {
  double Prompt = 0;      // per 1000 prompt tokens
  double Completion = 0;  // per 1000 completion tokens
  friend bool operator==(const Price&, const Price&) = default;
};
// NOLINTEND(readability-identifier-naming)

// prompt × Prompt ÷ 1000 + completion × Completion ÷ 1000, unrounded.
double EstimateCost(int64_t prompt_tokens, int64_t completion_tokens, const Price& price);

}  // namespace talveron::llm
