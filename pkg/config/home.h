// The user's home folder: the per-user ".talveron" folder and the robot
// launcher's default data folders live below it.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace talveron::config {

// $HOME when it is set and not empty, else the home folder of the current
// user's password database entry. Error text: "环境变量 HOME 未设置，用户数据库中
// 也没有当前用户的主目录".
core::Result<std::string> HomeDir();

}  // namespace talveron::config
