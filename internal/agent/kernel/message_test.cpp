/*
 * Pins the exact JSON text a message is written as, what reading tolerates and refuses, and how
 * fragments join into one message. A single richly filled message serves the writing, round-trip
 * and single-fragment checks, so a change to it must be matched in the expected JSON text. The
 * joining checks build fragments by hand and pass them to ConcatMessages directly or through a
 * stream, and compare failures by their exact text.
 */
#include <gtest/gtest.h>

#include "internal/agent/kernel/message.h"
#include "internal/agent/kernel/message_concat.h"
#include "internal/agent/kernel/message_json.h"
#include "pkg/core/json.h"

namespace talveron::agent::kernel {
namespace {

// The two tool calls differ on purpose: the first has index 0, the second has no index and empty
// arguments. The image parts differ too, one with inline data and a mime type, the other with a
// URL and a detail level. Written and omitted forms of the same keys thus meet in one message.
Message FullMessage() {
  Message m = AssistantMessage("答复", {FunctionToolCall("call-1", "robot_run", R"({"robot":"r1"})")});
  m.tool_calls[0].index = 0;
  m.tool_calls.push_back(FunctionToolCall("call-2", "map_query", ""));
  m.user_input_multi_content = {ContentPart{"text", "看这张图", std::nullopt},
                                ContentPart{"image_url", "", ImagePart{"", "aGk=", "image/png", ""}}};
  m.assistant_output_multi_content = {ContentPart{"image_url", "", ImagePart{"https://x/a.png", "", "", "high"}}};
  m.name = "leader";
  m.tool_call_id = "call-0";
  m.tool_name = "robot_run";
  m.response_meta = ResponseMeta{"tool_calls", TokenUsage{1, 2, 3}};
  m.reasoning_content = "先想一想";
  return m;
}

TEST(MessageJsonTest, WritesKeysInOrderAndLeavesEmptyFieldsOut) {
  EXPECT_EQ(MarshalMessage(UserMessage("")), R"({"role":"user","content":""})");

  // A response_meta that is present but empty is written as {}, so it stays distinct from one that
  // is not set.
  Message meta_only = AssistantMessage("a");
  meta_only.response_meta = ResponseMeta{};
  EXPECT_EQ(MarshalMessage(meta_only), R"({"role":"assistant","content":"a","response_meta":{}})");

  // The comparison is on the whole text, so key order counts. Index 0 is written while the unset
  // index of call-2 is left out: the test is for being set, not for being non-zero. Arguments are
  // a JSON string, hence the escaped quotes, and are written even when empty.
  EXPECT_EQ(
      MarshalMessage(FullMessage()),
      R"({"role":"assistant","content":"答复",)"
      R"("user_input_multi_content":[{"type":"text","text":"看这张图"},)"
      R"({"type":"image_url","image":{"base64_data":"aGk=","mime_type":"image/png"}}],)"
      R"("assistant_output_multi_content":[{"type":"image_url","image":{"url":"https://x/a.png","detail":"high"}}],)"
      R"("name":"leader",)"
      R"("tool_calls":[{"index":0,"id":"call-1","type":"function",)"
      R"("function":{"name":"robot_run","arguments":"{\"robot\":\"r1\"}"}},)"
      R"({"id":"call-2","type":"function","function":{"name":"map_query","arguments":""}}],)"
      R"("tool_call_id":"call-0","tool_name":"robot_run",)"
      R"("response_meta":{"finish_reason":"tool_calls",)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}},)"
      R"("reasoning_content":"先想一想"})");
}

TEST(MessageJsonTest, ReadsBackWhatItWrites) {
  for (const Message& m : {FullMessage(), UserMessage(""), ToolMessage("{\"ok\":true}", "c1", "robot_run")}) {
    auto back = UnmarshalMessage(MarshalMessage(m));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, m);
  }
  std::vector<Message> list{SystemMessage("s"), UserMessage("u")};
  std::vector<Message> read;
  ASSERT_TRUE(MessagesFromJson(MessagesToJson(list), read));
  EXPECT_EQ(read, list);
}

TEST(MessageJsonTest, ReadingIsLenientButRefusesWrongTypes) {
  // The two nulls read as empty fields and the unknown key is dropped, so the result equals a
  // plain empty user message.
  auto lenient = UnmarshalMessage(R"({"role":"user","content":null,"extra":{"a":1},"tool_calls":null})");
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_EQ(*lenient, UserMessage(""));

  // A missing index must stay unset and not become 0, because 0 is a real index that joins a call
  // with other pieces numbered 0.
  auto index_absent = UnmarshalMessage(R"({"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f"}}]})");
  ASSERT_TRUE(index_absent);
  EXPECT_FALSE(index_absent->tool_calls.at(0).index.has_value());
  EXPECT_EQ(index_absent->tool_calls.at(0).function.name, "f");

  // The cases put a wrong type at different depths: a top-level field, the tool call list, a count
  // two objects down, and the document itself. The last one does not parse.
  for (const char* bad : {R"({"role":1})", R"({"tool_calls":{}})",
                          R"({"response_meta":{"usage":{"total_tokens":"x"}}})", R"([1])", "not json"}) {
    EXPECT_FALSE(UnmarshalMessage(bad)) << bad;
  }
  std::vector<Message> out;
  EXPECT_FALSE(MessagesFromJson(core::Json::object(), out));
}

Message Fragment(std::string content) { return AssistantMessage(std::move(content)); }

// Follows one answer split over three fragments. Texts are appended in fragment order, and tool
// call pieces with the same index become one call.
TEST(MessageConcatTest, JoinsTextsToolCallsAndMetadata) {
  Message first = Fragment("你");
  first.reasoning_content = "想";
  ToolCall call_a = FunctionToolCall("call-a", "robot_run", R"({"ro)");
  call_a.index = 0;
  first.tool_calls = {call_a};
  first.response_meta = ResponseMeta{"", TokenUsage{12, 0, 12}};

  Message second;  // no role: a plain continuation
  second.content = "好";
  second.reasoning_content = "好了";
  // A later piece carries just the index and more argument text; id, type and name come from the
  // first piece. The halves {"ro and bot":"r1"} give {"robot":"r1"}.
  ToolCall call_a_rest;
  call_a_rest.index = 0;
  call_a_rest.function.arguments = R"(bot":"r1"})";
  ToolCall call_b = FunctionToolCall("call-b", "map_query", "{}");
  call_b.index = 1;
  // Without an index this call is taken as complete and stays an entry of its own, third in the
  // result.
  ToolCall whole = FunctionToolCall("call-c", "file_read", "{}");
  second.tool_calls = {call_a_rest, call_b, whole};

  Message last = Fragment("");
  // Usage is not summed: {12, 0, 12} and {0, 7, 19} must give {12, 7, 19}, the larger value of
  // each field, where a sum would give a total of 31.
  last.response_meta = ResponseMeta{"tool_calls", TokenUsage{0, 7, 19}};

  auto joined = ConcatMessages({first, second, last});
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(joined->role, "assistant");
  EXPECT_EQ(joined->content, "你好");
  EXPECT_EQ(joined->reasoning_content, "想好了");
  ASSERT_EQ(joined->tool_calls.size(), 3u);
  EXPECT_EQ(joined->tool_calls[0].id, "call-a");
  EXPECT_EQ(joined->tool_calls[0].type, "function");
  EXPECT_EQ(joined->tool_calls[0].function.name, "robot_run");
  EXPECT_EQ(joined->tool_calls[0].function.arguments, R"({"robot":"r1"})");
  EXPECT_EQ(joined->tool_calls[1].id, "call-b");
  EXPECT_EQ(joined->tool_calls[2].id, "call-c");
  ASSERT_TRUE(joined->response_meta);
  EXPECT_EQ(joined->response_meta->finish_reason, "tool_calls");
  EXPECT_EQ(joined->response_meta->usage, (TokenUsage{12, 7, 19}));
}

TEST(MessageConcatTest, OneFragmentComesBackUnchangedAndNoneFails) {
  auto one = ConcatMessages({FullMessage()});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, FullMessage());

  auto none = ConcatMessages({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "合并消息片段失败: 没有任何片段");
}

// Two ids under the same index 0 cannot be one call, so joining must fail. The error names both
// values in fragment order, here call-a before call-b.
TEST(MessageConcatTest, RefusesFragmentsThatDisagree) {
  ToolCall a = FunctionToolCall("call-a", "f", "");
  a.index = 0;
  ToolCall b = FunctionToolCall("call-b", "f", "");
  b.index = 0;
  struct Case {
    std::vector<Message> fragments;
    std::string message;
  } cases[] = {
      {{UserMessage("a"), AssistantMessage("b")}, R"(合并消息片段失败: 片段的 role 不一致（"user" 与 "assistant"）)"},
      {{ToolMessage("a", "c1"), ToolMessage("b", "c2")},
       R"(合并消息片段失败: 片段的 tool_call_id 不一致（"c1" 与 "c2"）)"},
      {{AssistantMessage("", {a}), AssistantMessage("", {b})},
       R"(合并消息片段失败: 第 0 号工具调用的 id 不一致（"call-a" 与 "call-b"）)"},
  };
  for (const auto& c : cases) {
    auto joined = ConcatMessages(c.fragments);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().Message(), c.message);
  }
}

TEST(MessageConcatTest, ReadsAStreamToItsEnd) {
  auto stream = StreamOf<Message>({Fragment("a"), Fragment("b")});
  auto joined = ConcatMessageStream(stream);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->content, "ab");
  EXPECT_TRUE(stream.Closed());

  // An error in the middle of the stream is passed on with its own text, and the "a" already read
  // is not returned as a partial answer.
  auto failing = StreamOfResults<Message>({Fragment("a"), core::Fail("连接中断")});
  auto failed = ConcatMessageStream(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "连接中断");
}

}  // namespace
}  // namespace talveron::agent::kernel
