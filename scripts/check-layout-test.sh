#!/usr/bin/env bash
# Tests scripts/check-layout.sh: it passes on a small clean tree that uses
# everything the rules allow, and fails on one planted violation of each
# rule, naming the file and line of exactly that violation.
set -euo pipefail

CHECK="$(cd "$(dirname "$0")" && pwd)/check-layout.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

put() {  # put FILE LINE...: writes the lines to FILE, creating its folder
  mkdir -p "${1%/*}"
  local f=$1
  shift
  printf '%s\n' "$@" > "$f"
}

# A tree that keeps every rule while using what they allow: pkg includes
# pkg; the store includes pkg, itself, the runtime records and system and
# library headers; other internal packages include internal/ and the
# store's area headers; the whole store is included by the store, the
# bootstrap, the programs, and tests and test helpers anywhere; tests, test
# helpers and test programs include *_testing.h; *_testing.cpp goes into a
# *_testing library or a *_test program; "@" on its own is fine; the
# transports include internal/ws/ and the application services, the
# packages below them the event vocabulary and the ports of internal/app/;
# the robot tools include the robot records, their test helpers the robot
# service; the real time is read in the programs, the wiring, tests and a
# file of the allow-list (a comment may name the readings).
clean_tree() {
  local t=$1
  put "$t/pkg/core/CMakeLists.txt" 'talveron_package(core DEPS fmt::fmt)' \
    '# A *_test program may list a helper: add_library(x y_testing.cpp) in a comment is no listing.' \
    'add_executable(core_extra_test' '  extra_test.cpp' '  clock_testing.cpp)'
  put "$t/pkg/core/clock.h" '#pragma once' '#include <chrono>' '// Mail user@example.org: one "@" is no marker.'
  put "$t/pkg/core/clock.cpp" '#include "pkg/core/clock.h"' '#include <fmt/format.h>'
  put "$t/pkg/core/clock_testing.h" '#pragma once' '#include "pkg/core/clock.h"'
  put "$t/pkg/core/clock_testing.cpp" '#include "pkg/core/clock_testing.h"' '#include <gtest/gtest.h>'
  put "$t/pkg/core/clock_test.cpp" '#include "pkg/core/clock_testing.h"' '#include <gtest/gtest.h>'
  put "$t/internal/robotruntime/records/run.h" '#pragma once' '#include "pkg/core/clock.h"'
  put "$t/internal/store/CMakeLists.txt" 'talveron_package(store DEPS talveron::core SQLite::SQLite3)'
  put "$t/internal/store/store.h" '#pragma once' '#include <sqlite3.h>' '#include "sqlite3ext.h"' \
    '#include "pkg/core/clock.h"' '#include "internal/robotruntime/records/run.h"' '#include "internal/store/db.h"'
  put "$t/internal/store/db.h" '#pragma once' '#include <string>'
  put "$t/internal/store/store.cpp" '#include "internal/store/store.h"'
  put "$t/internal/store/store_testing.cpp" '#include "internal/store/store.h"' '#include <gmock/gmock.h>'
  put "$t/internal/store/store_test.cpp" '#include "internal/store/store.h"' '#include "pkg/core/clock_testing.h"'
  put "$t/internal/event/CMakeLists.txt" 'talveron_package(event DEPS talveron::store)'
  put "$t/internal/store/events.h" '#pragma once' '#include "internal/store/db.h"'
  put "$t/internal/event/bus.cpp" '#include "internal/store/events.h"' '#include "internal/robotruntime/types.h"'
  put "$t/internal/event/bus_test.cpp" '#include "internal/store/store.h"' '#include "internal/event/bus_testing.h"'
  put "$t/internal/event/bus_testing.h" '#pragma once' '#include "internal/store/store.h"' \
    'talveron::store::Store& OpenBusStore();'
  put "$t/internal/event/envelope.h" '#pragma once' '#include "pkg/core/clock.h"'
  put "$t/internal/ws/hub.h" '#pragma once' '#include "internal/event/envelope.h"'
  put "$t/internal/workflow/events.cpp" '#include "internal/event/envelope.h"'
  put "$t/internal/workflow/CMakeLists.txt" '# Events through talveron::event, never talveron::ws.' \
    'talveron_package(workflow DEPS talveron::event talveron::wsx TEST_DEPS talveron::store_testing)'
  put "$t/internal/bootstrap/CMakeLists.txt" 'talveron_package(bootstrap DEPS talveron::ws talveron::workflow)'
  put "$t/internal/server/chat.cpp" '#include "internal/ws/hub.h"'
  put "$t/internal/bootstrap/app.cpp" '#include "internal/ws/hub.h"' '#include "internal/robot/service.h"' \
    '#include "internal/store/store.h"'
  put "$t/internal/agent/runtime/service.h" '#pragma once' '#include "internal/app/chat.h"'
  put "$t/internal/agent/robottools/robot_run_tool.h" '#pragma once' '#include "internal/robot/tool_port.h"' \
    '#include "internal/robot/errors.h"'
  put "$t/internal/agent/robottools/robottools_testing.h" '#pragma once' '#include "internal/robot/service.h"'
  put "$t/cmd/server/CMakeLists.txt" 'talveron_program(server DEPS talveron::store)'
  put "$t/cmd/server/main.cpp" '#include "internal/event/bus.h"' '#include "pkg/core/clock.h"'
  put "$t/cmd/server/wire.cpp" '#include "internal/store/store.h"'
  put "$t/cmd/server/main_test.cpp" '#include "pkg/core/clock_testing.h"'
  put "$t/testing/fakes/fake_main.cpp" '#include "pkg/core/clock_testing.h"'
  put "$t/testing/fakes/CMakeLists.txt" 'add_executable(fake_server fake_main.cpp)'
  # Agent libraries, each using only lower layers: the framework the
  # kernel, the runner both, their tests the test helpers of lower layers.
  put "$t/internal/agent/kernel/CMakeLists.txt" 'talveron_package(agent_kernel DEPS talveron::core)'
  put "$t/internal/agent/kernel/message.h" '#pragma once' '#include <string>'
  put "$t/internal/agent/kernel/callbacks_testing.h" '#pragma once' '#include "internal/agent/kernel/message.h"'
  put "$t/internal/agent/framework/CMakeLists.txt" '# Built on talveron::agent_runner? No: on the kernel.' \
    'talveron_package(agent_framework DEPS talveron::agent_kernel' '  TESTING_DEPS talveron::agent_kernel_testing)'
  put "$t/internal/agent/framework/agent.h" '#pragma once' '#include "internal/agent/kernel/message.h"'
  put "$t/internal/agent/framework/agent_test.cpp" '#include "internal/agent/framework/agent.h"' \
    '#include "internal/agent/kernel/callbacks_testing.h"'
  put "$t/internal/agent/runner/CMakeLists.txt" \
    'talveron_package(agent_runner DEPS talveron::agent_framework talveron::agent_kernel talveron::store)'
  put "$t/internal/agent/runner/runner.h" '#pragma once' '#include "internal/agent/framework/agent.h"' \
    '#include "internal/agent/kernel/message.h"' '#include "internal/store/runs.h"'
  put "$t/internal/app/CMakeLists.txt" 'talveron_package(app DEPS talveron::store)'
  put "$t/internal/app/projects.h" '#pragma once' '#include "internal/store/projects.h"' \
    'namespace talveron::app { using Project = store::Project; }'
  put "$t/internal/server/api/CMakeLists.txt" 'talveron_package(server_api DEPS talveron::app)'
  put "$t/internal/server/api/routes.cpp" '#include "internal/app/projects.h"' '// The store answers through app::Projects.' \
    'app::Project Read(app::Projects& projects);'
  put "$t/internal/server/api/routes_test.cpp" '#include "internal/store/store_testing.h"' \
    'talveron::store::Store* Open();'
  put "$t/internal/ws/CMakeLists.txt" 'talveron_package(ws DEPS talveron::app)'
  put "$t/internal/ws/hub_testing.h" '#pragma once' '#include "internal/store/store.h"' 'store::Store* TestStore();'
  put "$t/scripts/check-layout-realtime.txt" '# Files that may read the real time, each with its reason.' \
    'pkg/core/wall_clock.cpp The system clock itself.'
  put "$t/pkg/core/wall_clock.cpp" '#include "pkg/core/clock.h"' 'Time WallNow() { return Time::Now(); }'
  put "$t/cmd/server/clock.cpp" '#include "pkg/core/clock.h"' 'const core::Clock& clock = core::SystemClock();'
  put "$t/internal/bootstrap/app_clock.cpp" '#include "pkg/core/clock.h"' 'auto started = core::Time::Now();'
  put "$t/internal/event/clock_test.cpp" '#include "pkg/core/clock.h"' 'auto before = core::Time::Now();'
  put "$t/internal/server/api/clock.h" '#pragma once' '// Never core::Time::Now() or core::SystemClock(): a handler takes a Clock.'
}

# fails NAME EXPECTED PLANT: plants a violation in a fresh clean tree with
# the shell function PLANT (run inside the tree) and expects the check to
# fail with exactly one violation, whose line starts with EXPECTED.
fails() {
  local name=$1 expected=$2 plant=$3
  local t="$WORK/$name"
  clean_tree "$t"
  (cd "$t" && "$plant")
  local out rc=0
  out=$(bash "$CHECK" "$t" 2>/dev/null) || rc=$?
  local got
  got=$(grep -c . <<< "$out" || true)
  if [ "$rc" -ne 1 ] || [ "$got" -ne 1 ] || [[ "$out" != "$expected"* ]]; then
    echo "FAIL $name: want exit 1 and one line starting \"$expected\"; got exit $rc:"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name: $out"
  fi
}

# passes NAME PLANT: plants something the rules allow in a fresh clean tree
# and expects the check to pass.
passes() {
  local name=$1 plant=$2
  local t="$WORK/$name"
  clean_tree "$t"
  (cd "$t" && "$plant")
  local out rc=0
  out=$(bash "$CHECK" "$t" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ] || [ "$out" != "check-layout: ok" ]; then
    echo "FAIL $name: want a pass; got exit $rc:"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name: passes"
  fi
}

# The planted violations, one per function.
pkg_includes_internal() { echo '#include "internal/event/bus.h"' >> pkg/core/clock.cpp; }
pkg_includes_internal_angled() { sed -i '1i #  include <internal/store/store.h>' pkg/core/clock.h; }
store_includes_runtime() { echo '#include "internal/robotruntime/types.h"' >> internal/store/store.cpp; }
store_includes_event() { echo '#include "internal/event/bus.h"' >> internal/store/db.h; }
store_includes_cmd() { echo '#include "cmd/server/flags.h"' >> internal/store/store_test.cpp; }
marker_in_pkg() { echo '// @@SECTION users@@' >> pkg/core/clock.h; }
marker_in_internal() { echo '# @@TODO@@' >> internal/event/CMakeLists.txt; }
marker_in_cmd() { echo '  @@' >> cmd/server/main.cpp; }
marker_in_testing() { put testing/fakes/README.md 'Fakes.' 'See @@LINK@@.'; }
product_includes_testing_header() { echo '#include "pkg/core/clock_testing.h"' >> internal/store/store.cpp; }
header_includes_testing_header() { echo '#include "pkg/core/clock_testing.h"' >> pkg/core/clock.h; }
program_includes_testing_header() { echo '#include "pkg/core/clock_testing.h"' >> cmd/server/main.cpp; }
testing_source_in_library() { echo 'target_sources(talveron_core PRIVATE clock_testing.cpp)' >> pkg/core/CMakeLists.txt; }
testing_source_in_library_lines() {
  printf '%s\n' 'add_library(talveron_store_extra STATIC' '  extra.cpp  # the extra part' \
    '  ${CMAKE_CURRENT_SOURCE_DIR}/fixtures_testing.cpp' ')' >> internal/store/CMakeLists.txt
}
testing_source_in_program() { put cmd/server/flags_testing.cpp '#include "pkg/core/clock.h"'; }
testutil_in_library() { put internal/store/testutil.cpp '#include "internal/store/store.h"'; }
workflow_includes_ws() { echo '#include "internal/ws/envelope.h"' >> internal/workflow/events.cpp; }
event_includes_ws() { echo '#include <internal/ws/frames.h>' >> internal/event/envelope.h; }
aggregate_test_includes_ws() { put internal/aggregate/gateway_test.cpp '#include "internal/ws/hub.h"'; }
robot_includes_ws() { put internal/robot/service.cpp '#include "internal/ws/conn.h"'; }
runtime_includes_ws() { echo '#include "internal/ws/chat_handlers.h"' >> internal/agent/runtime/service.h; }
app_includes_ws() { echo '#include "internal/ws/gateway.h"' >> internal/app/projects.h; }
store_includes_ws() { echo '#include "internal/ws/hub.h"' >> internal/store/db.h; }
robottools_include_robot_service() { echo '#include "internal/robot/service.h"' >> internal/agent/robottools/robot_run_tool.h; }
robottools_source_includes_packages() {
  put internal/agent/robottools/robot_get_tool.cpp '#include "internal/robot/tool_port.h"' \
    '#include "internal/robot/skill_packages.h"'
}
workflow_links_ws() { sed -i 's/talveron::event /talveron::event talveron::ws /' internal/workflow/CMakeLists.txt; }
aggregate_test_links_ws() {
  put internal/aggregate/CMakeLists.txt 'talveron_package(aggregate DEPS talveron::event' '  TEST_DEPS talveron::ws_testing)'
}
kernel_includes_framework() { echo '#include "internal/agent/framework/agent.h"' >> internal/agent/kernel/message.h; }
framework_includes_runner() { sed -i '1a #include "internal/agent/runner/runner.h"' internal/agent/framework/agent_test.cpp; }
framework_includes_model() { echo '#include "internal/agent/model/options.h"' >> internal/agent/framework/agent.h; }
kernel_names_framework() { echo 'target_link_libraries(talveron_agent_kernel PUBLIC talveron::agent_framework)' >> internal/agent/kernel/CMakeLists.txt; }
agent_library_without_layer() { put internal/agent/planner/plan.h '#pragma once' '#include "internal/agent/kernel/message.h"'; }
gtest_in_library() { put pkg/core/matchers.cpp '#include "pkg/core/clock.h"' '#include <gmock/gmock.h>'; }
server_includes_store() { echo '#include "internal/store/projects.h"' >> internal/server/api/routes.cpp; }
ws_names_store() { put internal/ws/gateway.h '#pragma once' 'namespace talveron::ws { void Admit(talveron::store::Store& s); }'; }
whole_store_in_package() { echo '#include "internal/store/store.h"' >> internal/event/bus.cpp; }
whole_store_named_in_header() { echo 'void Use(talveron::store::Store& store);' >> internal/agent/robottools/robot_run_tool.h; }
whole_store_in_header() { sed -i '1a #  include <internal/store/store.h>' internal/robotruntime/records/run.h; }
time_now_in_http_handler() {
  put internal/server/api/date_handler.cpp '#include "internal/server/api/clock.h"' \
    'void Date(Writer& w) { w.Header("Date", talveron::core::Time::Now().FormatRFC3339()); }'
}
system_clock_in_component() { echo 'Events events(bus, core::SystemClock());' >> internal/workflow/events.cpp; }
steady_clock_in_component() {
  echo 'auto deadline = std::chrono::steady_clock::now() + limit;' >> internal/workflow/events.cpp
}
realtime_allowed_without_reason() { echo 'internal/workflow/events.cpp' >> scripts/check-layout-realtime.txt; }
realtime_allowed_file_missing() { echo 'pkg/core/gone.cpp Was the clock.' >> scripts/check-layout-realtime.txt; }
time_now_in_program() {
  put cmd/server/date.cpp '#include "pkg/core/clock.h"' \
    'void Date(Writer& w) { w.Header("Date", talveron::core::Time::Now().FormatRFC3339()); }'
}

clean_tree "$WORK/clean"
if out=$(bash "$CHECK" "$WORK/clean" 2>&1) && [ "$out" = "check-layout: ok" ]; then
  echo "ok   clean tree passes"
else
  echo "FAIL clean tree: the check failed:"
  echo "$out" | sed 's/^/    /'
  failures=$((failures + 1))
fi

fails pkg-includes-internal "pkg/core/clock.cpp:3: pkg/ includes \"internal/event/bus.h\"" pkg_includes_internal
fails pkg-includes-internal-angled "pkg/core/clock.h:1: pkg/ includes \"internal/store/store.h\"" \
  pkg_includes_internal_angled
fails store-includes-runtime "internal/store/store.cpp:2: the store includes \"internal/robotruntime/types.h\"" \
  store_includes_runtime
fails store-includes-event "internal/store/db.h:3: the store includes \"internal/event/bus.h\"" store_includes_event
fails store-includes-cmd "internal/store/store_test.cpp:3: the store includes \"cmd/server/flags.h\"" store_includes_cmd
fails marker-in-pkg "pkg/core/clock.h:4: leftover \"@@\" marker" marker_in_pkg
fails marker-in-internal "internal/event/CMakeLists.txt:2: leftover \"@@\" marker" marker_in_internal
fails marker-in-cmd "cmd/server/main.cpp:3: leftover \"@@\" marker" marker_in_cmd
fails marker-in-testing "testing/fakes/README.md:2: leftover \"@@\" marker" marker_in_testing
fails product-includes-testing-header \
  "internal/store/store.cpp:2: product source includes the test helper \"pkg/core/clock_testing.h\"" \
  product_includes_testing_header
fails header-includes-testing-header \
  "pkg/core/clock.h:4: product source includes the test helper \"pkg/core/clock_testing.h\"" \
  header_includes_testing_header
fails program-includes-testing-header \
  "cmd/server/main.cpp:3: product source includes the test helper \"pkg/core/clock_testing.h\"" \
  program_includes_testing_header
fails testing-source-in-library "pkg/core/CMakeLists.txt:6: target_sources(talveron_core ...) builds a *_testing" \
  testing_source_in_library
fails testing-source-in-library-lines \
  "internal/store/CMakeLists.txt:2: add_library(talveron_store_extra ...) builds a *_testing" \
  testing_source_in_library_lines
fails testing-source-in-program "cmd/server/flags_testing.cpp:1: test helper built into the program" \
  testing_source_in_program
fails testutil-in-library "internal/store/testutil.cpp:1: test helper built into the product package" \
  testutil_in_library
fails gtest-in-library "pkg/core/matchers.cpp:2: a source of the product package of pkg/core includes \"gmock/gmock.h\"" \
  gtest_in_library
fails workflow-includes-ws \
  "internal/workflow/events.cpp:2: below the transports, includes \"internal/ws/envelope.h\"" workflow_includes_ws
fails event-includes-ws "internal/event/envelope.h:3: below the transports, includes \"internal/ws/frames.h\"" \
  event_includes_ws
fails aggregate-test-includes-ws \
  "internal/aggregate/gateway_test.cpp:1: below the transports, includes \"internal/ws/hub.h\"" \
  aggregate_test_includes_ws
fails robot-includes-ws "internal/robot/service.cpp:1: below the transports, includes \"internal/ws/conn.h\"" \
  robot_includes_ws
fails workflow-links-ws "internal/workflow/CMakeLists.txt:2: below the transports, links the WebSocket library" \
  workflow_links_ws
fails aggregate-test-links-ws "internal/aggregate/CMakeLists.txt:2: below the transports, links the WebSocket library" \
  aggregate_test_links_ws
fails runtime-includes-ws \
  "internal/agent/runtime/service.h:3: below the transports, includes \"internal/ws/chat_handlers.h\"" \
  runtime_includes_ws
fails app-includes-ws "internal/app/projects.h:4: below the transports, includes \"internal/ws/gateway.h\"" \
  app_includes_ws
fails store-includes-ws "internal/store/db.h:3: the store includes \"internal/ws/hub.h\"" store_includes_ws
fails robottools-include-robot-service \
  "internal/agent/robottools/robot_run_tool.h:4: the robot tools include \"internal/robot/service.h\"" \
  robottools_include_robot_service
fails robottools-source-includes-packages \
  "internal/agent/robottools/robot_get_tool.cpp:2: the robot tools include \"internal/robot/skill_packages.h\"" \
  robottools_source_includes_packages
fails whole-store-in-package "internal/event/bus.cpp:3: includes the whole store \"internal/store/store.h\"" \
  whole_store_in_package
fails whole-store-in-header "internal/robotruntime/records/run.h:2: includes the whole store \"internal/store/store.h\"" \
  whole_store_in_header
fails whole-store-named-in-header \
  "internal/agent/robottools/robot_run_tool.h:4: names the whole store (store::Store)" whole_store_named_in_header

fails time-now-in-http-handler \
  "internal/server/api/date_handler.cpp:2: reads the real time (Time::Now()); outside cmd/ and internal/bootstrap/" \
  time_now_in_http_handler
fails system-clock-in-component \
  "internal/workflow/events.cpp:2: reads the real time (SystemClock()); outside cmd/ and internal/bootstrap/" \
  system_clock_in_component
fails steady-clock-in-component \
  "internal/workflow/events.cpp:2: reads the real time (steady_clock::now()); outside cmd/ and internal/bootstrap/" \
  steady_clock_in_component
fails realtime-allowed-without-reason \
  "scripts/check-layout-realtime.txt:3: internal/workflow/events.cpp is allowed to read the real time without a reason" \
  realtime_allowed_without_reason
fails realtime-allowed-file-missing "scripts/check-layout-realtime.txt:3: pkg/core/gone.cpp does not exist" \
  realtime_allowed_file_missing
passes time-now-in-program time_now_in_program

fails kernel-includes-framework \
  "internal/agent/kernel/message.h:3: the agent library kernel (layer 1) includes \"internal/agent/framework/agent.h\" of framework (layer 2)" \
  kernel_includes_framework
fails framework-includes-runner \
  "internal/agent/framework/agent_test.cpp:2: the agent library framework (layer 2) includes \"internal/agent/runner/runner.h\" of runner (layer 3)" \
  framework_includes_runner
fails framework-includes-model \
  "internal/agent/framework/agent.h:3: the agent library framework (layer 2) includes \"internal/agent/model/options.h\" of model (layer 2)" \
  framework_includes_model
fails kernel-names-framework \
  "internal/agent/kernel/CMakeLists.txt:2: the agent library kernel (layer 1) names talveron::agent_framework of framework (layer 2)" \
  kernel_names_framework
fails agent-library-without-layer \
  "internal/agent/planner/plan.h:2: internal/agent/planner has no layer in the agent layers" agent_library_without_layer
fails server-includes-store \
  "internal/server/api/routes.cpp:4: a transport includes \"internal/store/projects.h\"" server_includes_store
fails ws-names-store "internal/ws/gateway.h:2: a transport names store::" ws_names_store

if [ "$failures" -gt 0 ]; then
  echo "check-layout-test: $failures case(s) failed" >&2
  exit 1
fi
echo "check-layout-test: all cases passed"
