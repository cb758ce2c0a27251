// ability-launcher: runs an ability's Python entry script, <root>/main.py,
// with the interpreter that TALVERON_ABILITY_PYTHON names, and ends every
// process the script started when the script ends.
//
// The launcher lies in a folder directly below the ability root (its own
// path is read from /proc/self/exe, so a symbolic link to it counts where
// its target lies). The script gets the launcher's arguments unchanged,
// after its own path, and the launcher's environment with ABILITY_ROOT set
// to the root; its working folder and open descriptors are the launcher's.
//
// The process tree, without a job object on Linux:
//   - the launcher is a child subreaper (PR_SET_CHILD_SUBREAPER): processes
//     of the script's tree whose parent ends are handed to it, not to init;
//   - the script runs as the leader of a new process group, with
//     PR_SET_PDEATHSIG(SIGKILL) so that it dies with the launcher;
//   - when the script ends, the launcher kills its process group (its
//     ended leader, kept unreaped meanwhile, holds the group's id) and every
//     process handed to it, until none is left, and only then collects the
//     script's exit;
//   - SIGTERM, SIGINT or SIGHUP to the launcher end the tree the same way,
//     after which the launcher ends by the same signal.
// Best effort: after a SIGKILL of the launcher only the script dies; the
// processes it started in other groups live on.
//
// Exit status: the script's exit status (128 + N when signal N ended it), or
// 1 with one line on standard error when the launcher itself fails:
//   "Missing Ability main.py"
//   "TALVERON_ABILITY_PYTHON must select the bundled Python"
//   "TALVERON_ABILITY_PYTHON must be an absolute executable path"
//   "<step> failed: <errno>" for the steps "Locate Ability", "Check Ability
//   main.py" and "Check Ability Python" (the file cannot be looked at, as
//   opposed to missing), "Set Ability root", "Create Ability job" (becoming
//   a subreaper), "Set Ability job policy" (taking the signals), "Start
//   Ability Python" (the exec's error included), "Wait for Ability Python"
//   and "Read Ability exit status".
#pragma once

namespace talveron::abilitylauncher {

int LauncherMain(int argc, char** argv);

}  // namespace talveron::abilitylauncher
