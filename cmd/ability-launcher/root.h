// Where an ability lives, as its launcher finds it.
#pragma once

#include <string>
#include <string_view>

namespace talveron::abilitylauncher {

// The ability root of a launcher whose executable is at exe_path: the parent
// of the folder that holds it, found lexically (the last component removed
// twice, with the separator before it). A launcher in a folder directly
// below "/" has "/" as its root.
std::string AbilityRoot(std::string_view exe_path);

// root joined with name by one "/".
std::string JoinPath(std::string_view root, std::string_view name);

}  // namespace talveron::abilitylauncher
