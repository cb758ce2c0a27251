// The fixture robot runtime bundle of this folder for tests: a "fake" arm
// (model arm, backend fake, profile fake-v1, bundle fixture-arm 1.0.0,
// platform linux) with both rendering templates, a model registry, default
// SDK options {control_rate_hz: 50, simulated: true} and two abilities in
// this order: role "arm" (template arm-template, ability ArmAbility, file
// abilities/arm.zip) and role "gripper" (gripper-template, GripperAbility,
// abilities/gripper.zip). Each package is a zip whose ability.json names its
// template, as the fake ability framework reads it.
//
// Its ability framework (bin/ability-framework) runs the fake ability
// framework of testing/fake-ability-framework with the bundle's Python
// (python/bin/python3, which runs the system's python3), listening where the
// instance's rendered ability-framework/config.yaml says; see the script for
// the variables that script it and keep its request log (a copy made by
// CopyFixture finds the fake only through TALVERON_FAKE_ABILITY_FRAMEWORK).
// Its pilot (bin/talveron-pilot) runs the fake pilot of testing/fake-pilot
// with the bundle's Python; fake_pilot.py tells which variables choose how
// it answers a stop (a copy finds the fake only through
// TALVERON_FAKE_PILOT). The launcher and the SDK are stub files.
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
