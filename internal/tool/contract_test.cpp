/*
 * Pins the exact JSON text of result envelopes, the failure on data that JSON cannot hold, the
 * recovery of a structured error from a wrapped one, and the conditions under which a context
 * yields an execution scope. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/tool/error.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"

namespace talveron::tool {
namespace {

TEST(ResultTest, Envelopes) {
  EXPECT_EQ(ErrorResult("TIMEOUT", "x", true),
            R"({"ok":false,"error":{"code":"TIMEOUT","message":"x","retryable":true}})");
  EXPECT_EQ(
      ErrorResult("UNKNOWN_TOOL", "工具 \"a<b>&c\" 未注册", false),
      R"({"ok":false,"error":{"code":"UNKNOWN_TOOL","message":"工具 \"a\u003cb\u003e\u0026c\" 未注册","retryable":false}})");
  EXPECT_EQ(OKResult(), R"({"ok":true})");

  struct Case {
    core::Json data;
    std::string want;
  };
  // The text is compared byte for byte: zeta stays ahead of alpha, and raw JSON loses its spaces.
  // A default-constructed value drops the data field, while an empty string, an empty array and 0
  // keep it.
  for (const Case& c : std::vector<Case>{
           {core::Json(), R"({"ok":true})"},
           {core::Json("<&>"), R"({"ok":true,"data":"\u003c\u0026\u003e"})"},
           {core::Json::object({{"zeta", 1}, {"alpha", "<&>"}}),
            R"({"ok":true,"data":{"zeta":1,"alpha":"\u003c\u0026\u003e"}})"},
           {core::Json::array(), R"({"ok":true,"data":[]})"},
           {core::Json(""), R"({"ok":true,"data":""})"},
           {core::Json(0), R"({"ok":true,"data":0})"},
           {core::Json(1.5), R"({"ok":true,"data":1.5})"},
           {core::RawJSON(R"({ "b": [1, 2] })"), R"({"ok":true,"data":{"b":[1,2]}})"},
       }) {
    auto got = OKResult(c.data);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ResultTest, UnwritableDataFails) {
  // The bad value sits at the top, inside an object and inside an array, so a check of the
  // outermost value alone would not pass.
  for (const core::Json& data : std::vector<core::Json>{
           core::Json(std::nan("")),
           core::Json::object({{"n", std::numeric_limits<double>::infinity()}}),
           core::Json::array({1, core::Json::binary({1, 2})}),
       }) {
    auto got = OKResult(data);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("序列化工具结果失败: ")) << got.error().Message();
  }
  EXPECT_EQ(OKResult(core::Json(std::nan(""))).error().Message(), "序列化工具结果失败: JSON 无法表示数值 NaN");
}

TEST(ErrorTest, TextAndPayloadSurviveWrapping) {
  core::Error err = NewError("ROBOT_BUSY", "机器人忙", true);
  EXPECT_EQ(err.Message(), "ROBOT_BUSY: 机器人忙");
  // AsError has to look through the added layer to the payload inside, and has to give nullptr for
  // an error that never carried one.
  core::Error wrapped = core::Error::Wrap("调用失败", err);
  const Error* found = AsError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "ROBOT_BUSY");
  EXPECT_EQ(found->message, "机器人忙");
  EXPECT_TRUE(found->retryable);
  EXPECT_EQ(AsError(core::Error::New("plain")), nullptr);
}

TEST(ScopeTest, PresentOnlyWithSessionProjectAndWorkspace) {
  ExecutionScope full;
  full.run_kind = "conversation";
  full.session_id = "cs-1";
  full.project_id = "proj-1";
  full.workspace_root = "/w";
  auto ctx = WithExecutionScope(core::Context::Background(), full);
  auto got = ExecutionScopeFromContext(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->run_kind, "conversation");
  EXPECT_EQ(got->workspace_root, "/w");

  // The scope travels to derived contexts.
  auto [child, cancel] = core::Context::WithCancel(ctx.WithValue<int>("other", 1));
  EXPECT_TRUE(ExecutionScopeFromContext(child).has_value());
  cancel();

  EXPECT_FALSE(ExecutionScopeFromContext(core::Context::Background()).has_value());
  // Each round starts from the full scope and blanks one field through its member pointer, so the
  // other two stay set and the blank one alone must make the scope absent. run_kind is not in the
  // list because it is not tested as a condition.
  for (auto clear : std::vector<std::string ExecutionScope::*>{&ExecutionScope::session_id, &ExecutionScope::project_id,
                                                               &ExecutionScope::workspace_root}) {
    ExecutionScope partial = full;
    partial.*clear = "";
    EXPECT_FALSE(ExecutionScopeFromContext(WithExecutionScope(core::Context::Background(), partial)).has_value());
  }
}

}  // namespace
}  // namespace talveron::tool
