/*
 * Holds the shared test code for deployment readers: one function edits a document text, the other
 * runs a given load function on a real file and on a missing one.
 */
#include "pkg/robotdeploy/robotdeploy_testing.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace talveron::robotdeploy::testing {

std::string Edit(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  // Reports a missing text without stopping the test; the text then comes back unedited.
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

void ExpectLoadsAFileAndReturnsReadFailuresUnchanged(
    const std::function<core::Result<RobotDeployment>(const std::string&)>& load, std::string_view text,
    std::string_view folder_prefix) {
  // mkdtemp overwrites the six X in place, so it needs a writable string of its own.
  std::string tmpl = "/tmp/" + std::string(folder_prefix) + "-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  {
    // The inner block closes the stream, and so flushes the text, before load opens the file.
    std::ofstream out(dir / "robot-deployment.yaml");
    out << text;
  }
  auto d = load((dir / "robot-deployment.yaml").string());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->robot.id, "arm-1");
  auto missing = load((dir / "none.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "none.yaml").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace talveron::robotdeploy::testing
