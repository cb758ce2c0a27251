/*
 * Tests the option rules, the settings they produce and the models built from endpoints. Two tests
 * run tables of cases, one through ValidateOptions and one through NewChatModel, and compare the
 * whole error message, so a change of wording must be made here too. The others look at the filled
 * configurations and at the type name, callbacks flag or class of the built model. No test asks a
 * model for an answer.
 */
#include "internal/agent/model/options.h"

#include <gtest/gtest.h>

#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/model/model_testing.h"
#include "internal/agent/model/new_chat_model.h"
#include "internal/agent/model/retry_pause.h"
#include "internal/agent/model/safe_retry.h"
#include "pkg/core/json.h"

namespace talveron::agent::model {
namespace {

using core::Json;

// Runs each case under the endpoint name "e", which is why the expected messages quote it.
TEST(ValidateOptions, Rules) {
  struct Case {
    std::string component;
    Json options;
    std::string want;  // empty: accepted
  };
  // Several cases sit at the edge of a rule. 8192.0 passes as a whole number and 8192.5 does not;
  // 1e30 is whole but beyond 64 bits. A max_tokens of 0 is refused for claude and accepted for
  // openai. "mock" and "gemini" have no rules, so even a text as max_tokens passes.
  const std::vector<Case> cases = {
      {"claude", {{"max_tokens", 0}}, "模型端点 \"e\" 的 options.max_tokens 必须大于 0"},
      {"claude", {{"max_tokens", -3}}, "模型端点 \"e\" 的 options.max_tokens 必须大于 0"},
      {"claude", {{"max_tokens", 8192}, {"temperature", 0.5}}, ""},
      {"openai", {{"max_tokens", "8192"}}, "模型端点 \"e\" 的 options.max_tokens 应为整数，实际: string"},
      {"openai", {{"max_tokens", 8192.5}}, "模型端点 \"e\" 的 options.max_tokens 应为整数，实际: 8192.5"},
      {"openai", {{"max_tokens", 8192.0}}, ""},
      {"openai", {{"max_tokens", 0}}, ""},
      {"openai", {{"max_tokens", nullptr}}, "模型端点 \"e\" 的 options.max_tokens 应为整数，实际: <nil>"},
      {"openai", {{"max_tokens", true}}, "模型端点 \"e\" 的 options.max_tokens 应为整数，实际: bool"},
      {"openai", {{"max_tokens", 1e30}}, "模型端点 \"e\" 的 options.max_tokens 应为整数，实际: 1e+30"},
      {"openai", {{"timeout_seconds", 0}}, "模型端点 \"e\" 的 options.timeout_seconds 必须大于 0"},
      {"openai", {{"temperature", 1}}, ""},
      {"openai", {{"temperature", "hot"}}, "模型端点 \"e\" 的 options.temperature 应为数值，实际: string"},
      {"claude", {{"temperature", Json::array({1})}}, "模型端点 \"e\" 的 options.temperature 应为数值，实际: list"},
      {"openai", {{"reasoning_effort", "high"}}, ""},
      {"openai",
       {{"reasoning_effort", "HIGH"}},
       "模型端点 \"e\" 的 options.reasoning_effort 应为 low/medium/high，实际: HIGH"},
      {"openai", {{"reasoning_effort", 3}}, "模型端点 \"e\" 的 options.reasoning_effort 应为 low/medium/high，实际: 3"},
      {"claude", {{"reasoning_effort", "high"}}, "模型端点 \"e\" 的 Claude options 含未识别键 \"reasoning_effort\""},
      {"claude", {{"timeout_seconds", 60}}, "模型端点 \"e\" 的 Claude options 含未识别键 \"timeout_seconds\""},
      {"openai", {{"Max_Tokens", 1}}, "模型端点 \"e\" 的 options 含未识别键 \"Max_Tokens\""},
      {"mock", {{"anything", {{"at", "all"}}}, {"max_tokens", "x"}}, ""},
      {"gemini", {{"max_tokens", "x"}}, ""},
  };
  for (const auto& c : cases) {
    // Names the case in a failure report, since the line number is the same for the whole table.
    SCOPED_TRACE(c.component + " " + core::Marshal(c.options));
    auto st = ValidateOptions(c.component, "e", c.options);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // ASSERT and not EXPECT, because the next line reads an error that exists only on failure.
      // It also ends the test, so later cases do not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// Checks where the options end up, and that settings without an option keep their defaults.
TEST(ApplyOptions, SetsTheClientSettings) {
  OpenAIConfig openai;
  auto st = ApplyOptions(
      openai, modeltest::Endpoint(
                  "e", "openai", "http://h",
                  {{"max_tokens", 8192.0}, {"temperature", 1}, {"timeout_seconds", 60}, {"reasoning_effort", "low"}}));
  ASSERT_TRUE(st) << st.error().Message();
  // Given as the real 8192.0 and stored as an integer; the temperature goes the other way, from
  // the integer 1 to 1.0f.
  EXPECT_EQ(openai.max_tokens, 8192);
  EXPECT_EQ(openai.temperature, 1.0f);
  EXPECT_EQ(openai.timeout, std::chrono::seconds(60));
  EXPECT_EQ(openai.reasoning_effort, "low");

  // An endpoint without options leaves the defaults alone: a timeout of 300 seconds and no
  // max_tokens.
  OpenAIConfig untouched;
  ASSERT_TRUE(ApplyOptions(untouched, modeltest::Endpoint("e", "openai", "http://h")));
  EXPECT_EQ(untouched.timeout, std::chrono::seconds(300));
  EXPECT_FALSE(untouched.max_tokens);

  ClaudeConfig claude;
  ASSERT_TRUE(ApplyClaudeOptions(claude, modeltest::Endpoint("e", "claude", "", {{"temperature", 0.25}})));
  // Only the temperature was given, so 4096 is the configuration's own default. 0.25 has an exact
  // float form, which lets the next line compare for equality.
  EXPECT_EQ(claude.max_tokens, 4096);
  EXPECT_EQ(claude.temperature, 0.25f);
}

// The table also fixes the order of the checks. A claude endpoint without key and model is told
// about the key first; an openai endpoint without base URL and key is told about the base URL
// first.
TEST(NewChatModel, RefusesIncompleteEndpoints) {
  struct Case {
    llm::Provider provider;
    std::string key;
    std::string want;
  };
  auto without_model = modeltest::Endpoint("x", "claude", "");
  // The endpoint helper is not given a model in its arguments, so the field is emptied afterwards.
  without_model.Model = "";
  // The variable in the message is derived from the endpoint's name: "my-ep" ends it with MY_EP,
  // in capitals and with the dash as an underscore. A bad base URL is reported under a different
  // prefix for each of the two drivers.
  const std::vector<Case> cases = {
      {modeltest::Endpoint("my-ep", "claude", ""), "",
       "模型端点 \"my-ep\" 缺少 API key：请设置环境变量 TALVERON_LLM_API_KEY_MY_EP"},
      {without_model, "", "模型端点 \"x\" 缺少 API key：请设置环境变量 TALVERON_LLM_API_KEY_X"},
      {without_model, "k", "模型端点 \"x\" 缺少 model"},
      {modeltest::Endpoint("x", "openai", ""), "", "模型端点 \"x\" 缺少 base_url"},
      {modeltest::Endpoint("x", "openai", "http://h"), "",
       "模型端点 \"x\" 缺少 API key：请设置环境变量 TALVERON_LLM_API_KEY_X"},
      {modeltest::Endpoint("x", "gemini", "http://h"), "k",
       "模型端点 \"x\" 的驱动 \"gemini\" 未知：当前支持 \"openai\" / \"claude\" / \"mock\""},
      {modeltest::Endpoint("x", "openai", "ftp://h"), "k",
       "构建模型端点 \"x\" 的内核模型失败: base_url \"ftp://h\" 不是 http:// 或 https:// 地址"},
      {modeltest::Endpoint("x", "claude", "ftp://h"), "k",
       "构建模型端点 \"x\" 的 Claude 模型失败: base_url \"ftp://h\" 不是 http:// 或 https:// 地址"},
      {modeltest::Endpoint("x", "claude", "", {{"max_tokens", 0}}), "k",
       "模型端点 \"x\" 的 options.max_tokens 必须大于 0"},
      {modeltest::Endpoint("x", "openai", "http://h", {{"stream", true}}), "k",
       "模型端点 \"x\" 的 options 含未识别键 \"stream\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto model = NewChatModel(core::Context::Background(), c.key, c.provider);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().Message(), c.want);
  }
}

// Passes an empty key and an option that neither real driver knows; both would be refused for
// "openai" or "claude".
TEST(NewChatModel, MockIgnoresKeyAndOptions) {
  auto model = NewChatModel(core::Context::Background(), "",
                            modeltest::Endpoint("m", "mock", "", {{"whatever", Json::array({1, 2})}}));
  ASSERT_TRUE(model) << model.error().Message();
  // The cast succeeds only when the returned object is itself the mock; a wrapper around it would
  // give a null pointer.
  EXPECT_NE(dynamic_cast<kernel::MockChatModel*>(model->get()), nullptr);
}

// OpenAIChatModel gives "OpenAI" as its type name, so the empty name below shows that another
// object stands in front of it.
TEST(NewChatModel, RealDriversAreWrappedForContinuation) {
  auto model = NewChatModel(core::Context::Background(), "k", modeltest::Endpoint("x", "openai", "http://h"));
  ASSERT_TRUE(model) << model.error().Message();
  // The continuation wrapper offers no type name and no callbacks.
  EXPECT_EQ((*model)->GetType(), "");
  EXPECT_FALSE((*model)->IsCallbacksEnabled());
}

// Builds three times from one settings object that is changed between the steps, so fields not set
// again keep their earlier values.
TEST(BuildEndpointModel, BuildsARetryWrappedModelFromParts) {
  EndpointSettings endpoint;
  endpoint.component = "openai";
  endpoint.base_url = "http://127.0.0.1:9";
  endpoint.model = "m";
  endpoint.options_json = R"({"max_tokens": 100})";
  endpoint.api_key = "k";
  auto model = BuildEndpointModel(core::Context::Background(), endpoint, RealRetryPause());
  ASSERT_TRUE(model) << model.error().Message();
  EXPECT_TRUE(IsSafeRetryModel(**model));
  // NewChatModel alone gives an empty type name for this driver; with the retry wrapper outside it
  // reads "unknown".
  EXPECT_EQ((*model)->GetType(), "unknown");

  // Valid JSON of the wrong kind, so the refusal comes from the object rule and not from parsing.
  // The name was never set, so the message shows the default "model".
  endpoint.options_json = "[1]";
  auto refused = BuildEndpointModel(core::Context::Background(), endpoint, RealRetryPause());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "模型端点 \"model\" 的 options 不是 JSON 对象");

  endpoint.component = "mock";
  // An empty text means no options and must not be treated as broken JSON.
  endpoint.options_json = "";
  auto mock = BuildEndpointModel(core::Context::Background(), endpoint, RealRetryPause());
  ASSERT_TRUE(mock);
  // Unlike in the openai case, the mock's own type name is seen here.
  EXPECT_EQ((*mock)->GetType(), "Mock");
  EXPECT_TRUE((*mock)->IsCallbacksEnabled());
}

}  // namespace
}  // namespace talveron::agent::model
