/*
 * Checks the text of queued items against exact JSON, the failures for data JSON cannot hold, and
 * the hand-built message bytes against Beast's own. The Beast comparison runs on in-memory
 * streams, so the bytes a server writes can be read raw at the client's end.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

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
  // The byte 0xFF occurs in no valid UTF-8, and here it sits in a key, not a value.
  event::Envelope bad;
  bad.payload = event::MakePayload(core::Json{{std::string("k\xff"), 1}});
  EXPECT_FALSE(MarshalFrame(OutFrame(MakeEventFrame(bad))));
  bad.payload = event::MakePayload(core::Json{{"k", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_FALSE(MarshalFrame(OutFrame(MakeEventFrame(bad))));
}

// The connections write messages they build themselves: each must be
// byte for byte what Beast, as the server side with its default settings
// (no compression, fragments of 4,096 bytes), writes for the same text.
TEST(FramesTest, MessagesAreByteForByteWhatBeastWrites) {
  namespace websocket = boost::beast::websocket;
  // The sizes lie on both sides of two limits: 125/126 for the length form, 4,096/4,097 for the
  // split. 8,192 must end in a full frame with no empty one after it; 70,000 makes 17 full frames
  // and one of 368 bytes.
  for (size_t size : {0, 1, 125, 126, 4096, 4097, 8192, 65536, 70000}) {
    boost::asio::io_context ioc;
    websocket::stream<boost::beast::test::stream> server(ioc);
    websocket::stream<boost::beast::test::stream> client(ioc);
    server.next_layer().connect(client.next_layer());
    server.async_accept([](boost::beast::error_code ec) { EXPECT_FALSE(ec) << ec.message(); });
    client.async_handshake("127.0.0.1", "/", [](boost::beast::error_code ec) { EXPECT_FALSE(ec) << ec.message(); });
    ioc.run();
    // Handshake bytes left unread here would be counted into the comparison below.
    ASSERT_TRUE(client.next_layer().str().empty());
    std::string text(size, 'x');
    // The letters change along the text, so a piece copied from the wrong offset shows.
    for (size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('a' + i % 26);
    server.text(true);
    server.write(boost::asio::buffer(text));
    EXPECT_EQ(client.next_layer().str(), EncodeTextMessage(text)) << size << " bytes";
  }
}

}  // namespace
}  // namespace talveron::ws
