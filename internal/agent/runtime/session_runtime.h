// One built agent of a conversation: the runner, the profile it runs with
// and the endpoint it resolved to. The conversation leader's runtime is
// cached and shared by the conversation's runs, one after another; the
// runtime of another member or of other reasoning options serves one run.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/profile/profile.h"
#include "internal/agent/runner/runner.h"
#include "internal/agent/runtime/model_resolution.h"

namespace talveron::agent::runtime {

struct SessionRuntime {
  std::shared_ptr<runner::Runner> runner;
  // A private copy of the role's profile with the reasoning effort and
  // visibility this runtime uses; the loader's profile is never changed.
  std::shared_ptr<const profile::Profile> profile;
  bool supports_vision = false;  // the endpoint's capabilities contain "image"
  ModelResolution model_resolution;
  // The registered (dotted) name of each tool by the name the model calls
  // it ("robot_get" -> "robot.get").
  std::map<std::string, std::string> tool_names;

  // The registered name of the tool the model calls model_name; the model's
  // name itself for a tool without one.
  std::string RegisteredToolName(std::string_view model_name) const {
    auto it = tool_names.find(std::string(model_name));
    return it == tool_names.end() ? std::string(model_name) : it->second;
  }
};

}  // namespace talveron::agent::runtime
