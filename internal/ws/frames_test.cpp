#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/event/envelope.h"
#include "internal/ws/frames.h"
#include "pkg/core/json.h"

namespace talveron::ws {
namespace {

TEST(FramesTest, RepliesAndUnserialisableItems) {
  struct Case {
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {ErrorReply{"WS_BAD_MESSAGE", "消息不是合法 JSON"},
       R"({"type":"error","code":"WS_BAD_MESSAGE","message":"消息不是合法 JSON"})"},
      {SyncDoneReply{3}, R"({"type":"sync.done","count":3})"},
      {StudioSyncDoneReply{0, 12}, R"({"type":"sync.done","count":0,"last_sequence":12})"},
  };
  for (const auto& c : cases) {
    auto text = MarshalFrame(OutFrame(c.reply));
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
  event::Envelope bad;
  bad.payload = event::MakePayload(core::Json{{std::string("k\xff"), 1}});
  EXPECT_FALSE(MarshalFrame(OutFrame(MakeEventFrame(bad))));
  bad.payload = event::MakePayload(core::Json{{"k", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_FALSE(MarshalFrame(OutFrame(MakeEventFrame(bad))));
}

}  // namespace
}  // namespace talveron::ws
