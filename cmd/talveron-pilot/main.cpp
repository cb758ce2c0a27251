// talveron-pilot: the robot-side program. "talveron-pilot skill run ..."
// runs one robot skill locally without a server (internal/pilot/localrun);
// any other command line is the permanent mode (internal/pilot/permanent).
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "internal/pilot/localrun/command.h"
#include "internal/pilot/permanent/command.h"
#include "internal/pilot/ticker/ticker.h"
#include "pkg/core/clock.h"
#include "pkg/httpstream/global_init.h"

int main(int argc, char** argv) {
  const std::span<char* const> args(argv, static_cast<size_t>(argc));
  const bool local_run = args.size() >= 2 && std::string(args[1]) == "skill";
  // Before any thread starts (libcurl's global start is not thread-safe).
  if (auto curl = talveron::httpstream::GlobalInit(); !curl) {
    std::cerr << (local_run ? "talveron-pilot 本地 Skill 调试失败: " : "talveron-pilot 启动失败: ")
              << curl.error().Message() << std::endl;
    return 1;
  }
  if (local_run) {
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    auto ran = talveron::pilot::localrun::RunLocalSkillCommand(
        rest, {std::cin, std::cout, std::cerr}, talveron::core::SystemClock(), talveron::pilot::ticker::SteadyClock());
    if (!ran) {
      std::cerr << "talveron-pilot 本地 Skill 调试失败: " << ran.error().Message() << std::endl;
      return 1;
    }
    return 0;
  }
  return talveron::pilot::permanent::RunPermanentCommand(args.subspan(1), std::cerr, talveron::core::SystemClock(),
                                                         talveron::pilot::ticker::SteadyClock());
}
