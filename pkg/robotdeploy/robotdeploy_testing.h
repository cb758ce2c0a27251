// Test helpers of the robot deployment readers: document texts edited in
// place, and the loading of a document from a file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/robotdeploy/deployment.h"

namespace talveron::robotdeploy::testing {

// text with the first occurrence of from replaced by to; a test failure
// when from does not occur.
std::string Edit(std::string text, const std::string& from, const std::string& to);

// Checks a reader of deployment files: it reads text (a document of robot
// "arm-1") from a file in a fresh folder "/tmp/<folder_prefix>-XXXXXX",
// and a missing file fails with the open error, unchanged.
void ExpectLoadsAFileAndReturnsReadFailuresUnchanged(
    const std::function<core::Result<RobotDeployment>(const std::string&)>& load, std::string_view text,
    std::string_view folder_prefix);

}  // namespace talveron::robotdeploy::testing
