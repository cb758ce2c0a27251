/*
 * Defines the error values that store code returns for expected outcomes, such as a missing record
 * or a conflicting update, so that callers can tell them apart by value.
 */
#include "internal/store/errors.h"

namespace talveron::store {

// The extern declarations in the included header give these const objects external linkage;
// without them each would be private to this file. The header repeats each message in a comment,
// so change both together.
const core::Error ErrNotFound = core::Error::New("记录不存在");
const core::Error ErrRevisionConflict = core::Error::New("数据已被其他操作更新");
const core::Error ErrInvalidState = core::Error::New("状态或状态迁移非法");
const core::Error ErrNotPending = core::Error::New("交互不在待应答状态");
const core::Error ErrStaleMapGeneration = core::Error::New("地图 generation 已过期");
const core::Error ErrProjectInactive = core::Error::New("Project 当前未激活");
const core::Error ErrProjectArchived = core::Error::New("Project 已归档");
const core::Error ErrConversationArchived = core::Error::New("Conversation 已归档");
const core::Error ErrConversationHasActiveWork = core::Error::New("Conversation 仍有未结束 Run 或待应答 Interaction");
const core::Error ErrProjectHasActiveWork = core::Error::New("Project 仍有未结束 Run 或待应答 Interaction");
const core::Error ErrDefaultProject = core::Error::New("Default Project 不能归档");
const core::Error ErrRobotReserved = core::Error::New("Robot 已被其他工作占用");
const core::Error ErrEventGap = core::Error::New("事件增量存在缺口");
const core::Error ErrSchemaIncompatible = core::Error::New("STORE_SCHEMA_INCOMPATIBLE");
const core::Error ErrContinuationInterrupted = core::Error::New("Interaction continuation 已中断，需要用户显式恢复");
const core::Error ErrWorkflowExists = core::Error::New("Project 已有未结束 Workflow");

}  // namespace talveron::store
