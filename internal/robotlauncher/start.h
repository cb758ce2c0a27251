// "start": an operator brings a robot up by hand from one robot deployment
// document. Start reads the document strictly, chooses the instance's data
// directory, finds the server (the flags, or DNS-SD on the local network the
// first time), exchanges the one-time join code for a pilot credential the
// first time (kept in connection.yaml and reused by every later start),
// turns the deployment into a robot instance document, renders the instance
// directory (first start) or refreshes its configuration (later starts),
// writes the completed deployment the pilot reads, and runs the supervisor
// in the same process until it is stopped.
//
// From the moment the data directory exists until its files are written, it
// is locked (data_directory_lock.h): two starts of one directory at once
// cannot both claim or render.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "internal/robotlauncher/command.h"
#include "internal/robotlauncher/connection.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/dnssd/browser.h"
#include "pkg/robotdeploy/deployment.h"
#include "pkg/robotinstance/config.h"

namespace talveron::robotlauncher {

// What Start works with besides its options and clock; the defaults are the
// real ones.
struct StartDependencies {
  // The DNS-SD browser of the discovery; null: the host's mDNS daemon.
  dnssd::Browser* browser = nullptr;
  // The longest the claim of a join code may take.
  core::Duration claim_timeout = kClaimTimeout;
  // Runs the prepared instance directory (absolute); Run when empty.
  std::function<core::Status(const core::Context&, const std::string&)> run;
};

// Prepares the instance and runs it under ctx (the stop context):
//  1. options.deployment_path must be set ("start 需要 --config");
//  2. the deployment is read (robotdeploy::LoadRobotDeployment);
//  3. the data directory (DefaultDataDirectory of robot.id when empty) is
//     made absolute, created (0750) and locked;
//  4. without <data>/connection.yaml the server is found by discovery when
//     neither server flag is set (ResolveServerByDiscovery);
//  5. the connection of pilot.id (LoadOrClaimConnection);
//  6. the bundle root (ResolveBundleRoot of options.bundle_directory);
//  7. the deployment is completed: pilot.robot_skill_directory
//     <data>/pilot/skills, a zero worker timeout 30 s, a zero heartbeat
//     interval 2 s, and for backend "fake" the SDK option state_path
//     <data>/pilot/robot-state.sqlite;
//  8. the instance document (InstanceConfigFromDeployment);
//  9. without <data>/instance.yaml the directory is rendered
//     (RenderInitialInstance), else its configuration is refreshed;
// 10. the completed deployment is written to <data>/robot-deployment.yaml
//     (0640, atomically);
// 11. connection.yaml is saved (0600), and the lock released;
// 12. the supervisor runs (Run) and its result is returned.
// Every failure before step 12 is returned and nothing runs; a claim whose
// start fails later leaves no connection.yaml (the join code is spent).
// clock stamps enrolled_at, the rendered state and the run's state.
core::Status Start(const core::Context& ctx, StartOptions options, const StartDependencies& deps,
                   const core::Clock& clock);

// <base>/talveron/robots/<name>: the base is XDG_STATE_HOME (trimmed), else
// <home>/.local/state ("确定 Robot 默认数据目录: …" when no home folder is
// known); the name is the trimmed robot id with every ".." and then every
// "/" and "\" replaced by "_" ("Robot ID 不能为空" when it is empty).
core::Result<std::string> DefaultDataDirectory(std::string_view robot_id);

// configured made absolute; when empty, the folder above the one holding
// this program's executable (the launcher lives in <bundle>/bin).
core::Result<std::string> ResolveBundleRoot(const std::string& configured);

// The robot instance document of a deployment: the robot and its SDK
// settings, the ability framework (listening on 127.0.0.1), the server
// connection and credential, the pilot id, the bundle root.
robotinstance::Config InstanceConfigFromDeployment(const std::string& bundle_root,
                                                   const robotdeploy::RobotDeployment& deployment,
                                                   const ConnectionConfig& connection);

// Renders a new instance directory from an in-memory document: the document
// goes to a private temporary file ".robot-instance-<random>.yaml" beside
// the directory, which is removed again whatever Render did.
core::Result<robotinstance::State> RenderInitialInstance(const std::string& data_directory,
                                                         const robotinstance::Config& config, const core::Clock& clock);

// "start --config d.yaml [--data-dir D] [--bundle B] [--join-code C]
// [--server-http U] [--server-ws W]": Start under the stop context.
core::Status StartCommand(std::span<char* const> args, std::ostream& out, std::ostream& err, const core::Clock& clock);

}  // namespace talveron::robotlauncher
