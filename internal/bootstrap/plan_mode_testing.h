// The chat server fixture with the helpers of the Plan Mode tests: chat
// messages sent with the plan intent, the frames of one run, its tool
// results and answer, and scripted tool calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/bootstrap/task_road_script_testing.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {

class PlanModeServerTest : public ChatServerTest {
 protected:
  static std::string PlanMessage(const std::string& session_id, const std::string& text) {
    return task_road::PlanMessage(session_id, text);
  }

  // The frames of one run until its "message.done", leaving out the error
  // reply a failed run also sends.
  std::vector<core::Json> RunFrames(Client& c) {
    std::vector<core::Json> frames;
    while (frames.empty() || Type(frames.back()) != "message.done") {
      auto frame = c.ReadJson();
      if (!frame) {
        ADD_FAILURE() << "no message.done: " << c.last_error.message();
        break;
      }
      if (Type(*frame) != "error") frames.push_back(*frame);
    }
    return frames;
  }

  // The results of the run's tool calls, in order, as envelopes.
  static std::vector<core::Json> ToolResults(const std::vector<core::Json>& frames) {
    std::vector<core::Json> out;
    for (const auto& f : frames) {
      if (Type(f) != "tool.result") continue;
      auto parsed = core::Parse(f["payload"]["result"].get<std::string>());
      out.push_back(parsed ? *parsed : core::Json());
    }
    return out;
  }

  static std::string Answer(const std::vector<core::Json>& frames) {
    return frames.empty() ? "" : frames.back()["payload"].value("text", "");
  }

  // A scripted model reply calling the tool name with arguments.
  static std::string Call(const std::string& name, const std::string& arguments) {
    return task_road::Call(name, arguments);
  }
};

}  // namespace talveron::bootstrap::runtime_wiring_test
