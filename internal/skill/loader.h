// Loading every skill below a skills root.
#pragma once

#include <string>
#include <vector>

#include "internal/skill/skill.h"
#include "pkg/core/error.h"

namespace talveron::skill {

struct LoadResult {
  std::vector<Skill> skills;        // in walk order
  std::vector<core::Error> errors;  // one per problem met on the way
};

// Walks the tree below root depth first, the entries of each folder in byte
// order of their names, and loads every SKILL.md it meets (LoadFile); a
// folder that holds one is not searched further, so skill folders do not
// nest. Folders below the root whose name begins with "." are skipped;
// links are never followed (a root that is itself a link yields nothing).
// Never fails as a whole: a root that cannot be used gives no skills and the
// one error "技能目录 <root> 不可读: <cause>" or "技能路径 <root> 不是目录";
// other problems are listed as "扫描 <path> 失败: <cause>",
// "检查技能文件 <path> 失败: <cause>" or the error of LoadFile, and the walk
// goes on.
LoadResult LoadDir(const std::string& root);

}  // namespace talveron::skill
