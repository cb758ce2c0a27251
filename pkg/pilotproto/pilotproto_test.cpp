/*
 * Pins down the JSON exchanged between a pilot and the server by running the message writers and
 * decoders against literal texts. Uplink messages are decoded from hand-written JSON and from the
 * writers' own output, so a change on one side that the other does not follow shows up here. Where
 * a writer's output is compared with a whole string, key order and left-out keys are part of what
 * is tested. The last test covers the byte limit on close reasons.
 */
#include "pkg/pilotproto/pilotproto.h"

#include <gtest/gtest.h>

#include "pkg/core/json.h"

namespace talveron::pilotproto {
namespace {

TEST(Uplink, DecodesKnownKeysStrictlyAndIgnoresOthers) {
  // The input carries the unknown key "extra" beside the known ones; decoding has to succeed all
  // the same.
  auto reg = DecodeUplink(
      R"({"type":"register","pilot":{"pilot_instance_id":"p1"},"skills":[{"name":"pick","version":"1","enabled":true,"status":"installed","error":""}],"extra":1})");
  // ASSERT rather than EXPECT, because the lines below dereference the result and a failed decode
  // has no value to read.
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->type, "register");
  EXPECT_EQ(reg->pilot["pilot_instance_id"], "p1");
  ASSERT_EQ(reg->skills.size(), 1u);
  EXPECT_EQ(reg->skills[0].name, "pick");
  EXPECT_TRUE(reg->skills[0].enabled);

  auto event =
      DecodeUplink(R"({"type":"event","event_type":"skill.started","sequence":3,"payload":{"execution_id":"e"}})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->sequence, 3);
  EXPECT_EQ(event->payload["execution_id"], "e");

  // Each case breaks one thing, so a failure points at one rule. 18446744073709551616 is 2^64, one
  // more than an unsigned 64-bit integer can hold, so it must be refused and not wrapped round to
  // 0.
  struct Bad {
    const char* name;
    const char* text;
  } bad[] = {
      {"sequence as text", R"({"type":"event","sequence":"1"})"},
      {"sequence beyond 64 bits", R"({"type":"event","sequence":18446744073709551616})"},
      {"type not text", R"({"type":1})"},
      {"pilot not an object", R"({"type":"register","pilot":[]})"},
      {"skills not a list", R"({"type":"register","skills":{}})"},
      {"payload not an object", R"({"type":"heartbeat","payload":"x"})"},
      {"ok not a boolean", R"({"type":"command.ack","ok":"true"})"},
      {"executions of non-objects", R"({"type":"reconcile","executions":[1]})"},
      {"a list", R"([1])"},
      {"not JSON", "hello"},
  };
  for (const auto& b : bad) {
    // Adds the case's name to a failure message, as the loop shares one EXPECT line.
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(DecodeUplink(b.text));
  }
}

TEST(Uplink, MessagesAPilotWritesReadBack) {
  auto reg = DecodeUplink(
      RegisterMessage(core::Json{{"pilot_instance_id", "p1"}}, {pilotproto::InstalledSkillReport("a", "1", true)}));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->skills[0].status, "installed");
  // A pilot's skill record: its pilot_instance_id empty, updated_at the zero
  // time, an empty error left out.
  EXPECT_EQ(
      RegisterMessage(core::Json::object(), {pilotproto::InstalledSkillReport("a", "1", true)}),
      R"({"type":"register","pilot":{},"skills":[{"pilot_instance_id":"","name":"a","version":"1","enabled":true,)"
      R"("status":"installed","updated_at":"0001-01-01T00:00:00Z"}]})");
  auto ack = DecodeUplink(AckMessage("cmd-1", false, "no", nullptr));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->command_id, "cmd-1");
  EXPECT_FALSE(ack->ok);
  EXPECT_EQ(ack->error, "no");
  // The text "ignored" must not appear in the output: with ok true the error is dropped and the
  // result is written.
  EXPECT_EQ(AckMessage("cmd-2", true, "ignored", core::Json{{"valid", true}}),
            R"({"type":"command.ack","command_id":"cmd-2","ok":true,"result":{"valid":true}})");
  // Sequence 0 counts as no sequence, so the key is left out.
  EXPECT_EQ(EventMessage("skill.log", 0, core::Json::object()),
            R"({"type":"event","event_type":"skill.log","payload":{}})");
  // A null list is still written as [], so the reader finds a list under "executions".
  EXPECT_EQ(ReconcileMessage(nullptr), R"({"type":"reconcile","executions":[]})");
}

TEST(Command, KeysInOrderAndPayloadLeftOutWhenNull) {
  PilotCommand c{"execution.stop", "cmd-x", ToJson(ExecutionStop{"e1", "user"})};
  EXPECT_EQ(core::Marshal(ToJson(c)),
            R"({"type":"execution.stop","command_id":"cmd-x","payload":{"execution_id":"e1","reason":"user"}})");
  EXPECT_EQ(core::Marshal(ToJson(PilotCommand{"t", "cmd-y", nullptr})), R"({"type":"t","command_id":"cmd-y"})");
  auto back = DecodeCommand(core::Marshal(ToJson(c)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload["reason"], "user");
  EXPECT_FALSE(DecodeCommand(R"({"type":"t"})"));
  const std::string id = NewCommandID();
  // 40 characters are the 4 of "cmd-" and 36 more.
  EXPECT_EQ(id.size(), 40u);
  EXPECT_TRUE(id.starts_with("cmd-"));
}

TEST(CloseReason, CutsAt123BytesOnACharacterBoundary) {
  EXPECT_EQ(CloseReason("short"), "short");
  const std::string ascii(130, 'a');
  EXPECT_EQ(CloseReason(ascii).size(), 123u);
  // "机" is three bytes: 41 of them are 123 bytes, 42 are cut back to 41.
  std::string wide;
  for (int i = 0; i < 42; ++i) wide += "机";
  EXPECT_EQ(CloseReason(wide).size(), 123u);
  // One ASCII byte first: 1 + 40 * 3 = 121 fits, the 41st does not.
  EXPECT_EQ(CloseReason("x" + wide).size(), 121u);
  // 2 + 40 * 3 = 122; one more character would need 125 bytes.
  EXPECT_EQ(CloseReason("xy" + wide).size(), 122u);
  // 3 + 40 * 3 = 123 meets the limit exactly, so nothing of the 40th character is lost.
  EXPECT_EQ(CloseReason("xyz" + wide).size(), 123u);
}

}  // namespace
}  // namespace talveron::pilotproto
