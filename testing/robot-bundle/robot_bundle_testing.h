// The fixture robot runtime bundle of this folder for tests: a "fake" arm
// (model arm, backend fake, profile fake-v1, bundle fixture-arm 1.0.0,
// platform linux) with both rendering templates, a model registry, default
// SDK options {control_rate_hz: 50, simulated: true}, one ability "arm" and
// stub artifact files.
#pragma once

#include <filesystem>
#include <string>

namespace talveron::robot_bundle {

// The fixture's root folder in the source tree. Tests only read it.
std::string FixtureRoot();

// Copies the whole fixture to dest (created; it must not exist yet), for a
// test that changes the bundle. Throws on failure.
void CopyFixture(const std::filesystem::path& dest);

}  // namespace talveron::robot_bundle
