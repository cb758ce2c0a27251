// Helpers for tests of the model drivers against the fake provider
// (testing/fake_llm_provider): endpoints and canned answers in each
// provider's stream format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/llm/llm.h"
#include "testing/fake_llm_provider/fake_llm_provider_testing.h"

namespace talveron::agent::model::modeltest {

inline constexpr std::string_view kTestKey = "sk-test-secret-key-0123456789";

// An endpoint of the component at base_url (model "test-model").
llm::Provider Endpoint(std::string name, std::string component, std::string base_url,
                       core::Json options = core::Json::object());

// One chat completions chunk with the delta (and finish reason when given).
std::string OpenAIChunk(const core::Json& delta, std::string_view finish_reason = "");
// The final usage chunk (no choices).
std::string OpenAIUsage(int64_t prompt, int64_t completion);
std::string OpenAIDone();
// A whole streamed answer: the text in two pieces, the finish reason, usage
// 10/5/15 and the end mark.
fakellm::FakeReply OpenAIAnswer(std::string_view text, std::string_view finish_reason = "stop");

// One Messages API event; the type is also the event name.
std::string ClaudeEvent(const core::Json& data);
// A whole streamed answer: message_start, one text block, message_delta
// with the stop reason and usage 10/5, message_stop.
fakellm::FakeReply ClaudeAnswer(std::string_view text, std::string_view stop_reason = "end_turn");

// An error answer with a JSON body.
fakellm::FakeReply ErrorAnswer(int status, std::string_view message);

// The request's body as JSON (null when it is not JSON).
core::Json Body(const fakellm::RecordedRequest& request);
// The roles of the body's messages.
std::vector<std::string> Roles(const fakellm::RecordedRequest& request);

}  // namespace talveron::agent::model::modeltest
