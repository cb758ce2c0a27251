/*
 * Hands the process's arguments to LauncherMain and exits with the status it returns.
 */
#include "cmd/ability-launcher/launcher.h"

int main(int argc, char** argv) { return talveron::abilitylauncher::LauncherMain(argc, argv); }
