// The test tools of agent-probe: echo, sleep, fail and interrupt.
#pragma once

#include <memory>
#include <vector>

#include "internal/agent/framework/tool.h"

namespace talveron::agent_probe {

// echo    returns its argument text;
// sleep   waits {"ms": n} milliseconds (or until the run ends), then
//         returns "slept <n>ms";
// fail    fails the call (and so the run) with "probe tool failure";
// interrupt stops the run for an approval; resumed with true it returns
//         "approved: <arguments>", with false "rejected: <arguments>".
std::vector<std::shared_ptr<agent::framework::Tool>> ProbeTools();

}  // namespace talveron::agent_probe
