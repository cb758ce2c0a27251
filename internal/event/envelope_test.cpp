/*
 * Checks how envelopes are built and the exact JSON text they give. Both tests use a fake clock
 * set to a fixed instant, so the time parts can be compared literally, while the random part of an
 * id is either matched by pattern or overwritten. The JSON is compared as whole strings, which
 * pins key order, left-out keys and escaping together.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/event/envelope.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::event {
namespace {

TEST(EnvelopeTest, NewEnvelopeFillsOnlyItsArgumentsAndAProvisionalID) {
  // The instant is in nanoseconds; the id keeps whole milliseconds, so 1797422400123456789 becomes
  // 1797422400123 and the last six digits are dropped.
  core::FakeClock clock(core::Time::FromUnixNano(1797422400123456789));
  auto e =
      NewEnvelope("cs-1", kChannelDialogue, "run.started", kImportanceNormal, MakePayload(core::Json{{"a", 1}}), clock);
  EXPECT_TRUE(std::regex_match(e.id, std::regex(R"(^evt-1797422400123-[0-9a-f]{16}$)"))) << e.id;
  EXPECT_EQ(e.session_id, "cs-1");
  EXPECT_EQ(e.ts, clock.Now());
  EXPECT_EQ(e.channel, "dialogue");
  EXPECT_EQ(e.type, "run.started");
  EXPECT_EQ(e.importance, "normal");
  EXPECT_TRUE(e.project_id.empty());
  EXPECT_EQ(e.revision, 0);
  // Two envelopes of the same millisecond differ by their random part.
  EXPECT_NE(NewEventID(clock), NewEventID(clock));
}

TEST(EnvelopeTest, JsonKeysInOrderWithEmptyFieldsLeftOut) {
  // Half a second past the full second, expected in the text as ".5" without trailing zeros.
  core::FakeClock clock(core::Time::FromUnix(1797422400, 500000000));
  auto bare = NewEnvelope("", kChannelDialogue, "message.done", kImportanceNormal, nullptr, clock);
  bare.id = "evt-1";
  EXPECT_EQ(core::Marshal(EnvelopeJson(bare)),
            R"({"id":"evt-1","ts":"2026-12-16T12:00:00.5Z","agent":{"id":"","role":"","name":""},)"
            R"("channel":"dialogue","type":"message.done","importance":"normal","parent":{},"payload":null})");

  Envelope full = bare;
  full.project_id = "proj-1";
  full.session_id = "cs-1";
  full.resource_type = "agent_run";
  full.resource_id = "run-1";
  full.revision = 3;
  full.sequence = 7;
  full.agent = {"a", "leader", "Leader"};
  // The empty trace id checks that ParentJson leaves out one key on its own, so only run_id is
  // expected.
  full.parent = {"run-1", ""};
  full.payload = MakePayload(core::Json{{"text", "<ok> & done"}});
  EXPECT_EQ(core::Marshal(EnvelopeJson(full)),
            R"({"id":"evt-1","project_id":"proj-1","session_id":"cs-1","resource_type":"agent_run",)"
            R"("resource_id":"run-1","revision":3,"sequence":7,"ts":"2026-12-16T12:00:00.5Z",)"
            R"("agent":{"id":"a","role":"leader","name":"Leader"},"channel":"dialogue","type":"message.done",)"
            R"("importance":"normal","parent":{"run_id":"run-1"},"payload":{"text":"\u003cok\u003e \u0026 done"}})");
}

}  // namespace
}  // namespace talveron::event
