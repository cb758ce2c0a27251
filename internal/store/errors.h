// The store's shared error values. Callers compare with core::Is(), also
// through wrapping.
#pragma once

#include "pkg/core/error.h"

namespace talveron::store {

extern const core::Error ErrNotFound;                   // "记录不存在"
extern const core::Error ErrRevisionConflict;           // "数据已被其他操作更新"
extern const core::Error ErrInvalidState;               // "状态或状态迁移非法"
extern const core::Error ErrNotPending;                 // "交互不在待应答状态"
extern const core::Error ErrStaleMapGeneration;         // "地图 generation 已过期"
extern const core::Error ErrProjectInactive;            // "Project 当前未激活"
extern const core::Error ErrProjectArchived;            // "Project 已归档"
extern const core::Error ErrConversationArchived;       // "Conversation 已归档"
extern const core::Error ErrConversationHasActiveWork;  // "Conversation 仍有未结束 Run 或待应答 Interaction"
extern const core::Error ErrProjectHasActiveWork;       // "Project 仍有未结束 Run 或待应答 Interaction"
extern const core::Error ErrDefaultProject;             // "Default Project 不能归档"
extern const core::Error ErrRobotReserved;              // "Robot 已被其他工作占用"
extern const core::Error ErrEventGap;                   // "事件增量存在缺口"
extern const core::Error ErrSchemaIncompatible;         // "STORE_SCHEMA_INCOMPATIBLE"
extern const core::Error ErrContinuationInterrupted;    // "Interaction continuation 已中断，需要用户显式恢复"
extern const core::Error ErrWorkflowExists;             // "Project 已有未结束 Workflow"

}  // namespace talveron::store
