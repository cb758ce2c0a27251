// The conversations and the run the interaction service's tests ask in.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"

namespace talveron::interaction {

// Conversations "cs-1" of user "u-1" and "cs-2" of user "u-2", each in its
// user's default project, and the running leader run "run-1" of cs-1
// (trace "trace-1"). Call with ASSERT_NO_FATAL_FAILURE.
inline void SeedConversationsAndRun(const store::TestStore& ts) {
  for (const auto& [id, user] : {std::pair{"cs-1", "u-1"}, std::pair{"cs-2", "u-2"}}) {
    auto project = store::Projects(*ts).EnsureDefaultProject(user);
    ASSERT_TRUE(project) << project.error().Message();
    store::sqltest::ExecSQL(ts,
                            "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES "
                            "(?, ?, ?, ?, ?)",
                            {std::string(id), std::string(user), project->id, store::kT0, store::kT0});
  }
  store::RunSession run;
  run.id = "run-1";
  run.project_id = "proj-default-u-1";
  run.conversation_id = "cs-1";
  run.kind = "conversation";
  run.context_id = "leader:cs-1";
  run.agent_id = "leader";
  run.agent_name = "leader";
  run.trace_id = "trace-1";
  run.status = "running";
  run.started_at = store::kT0;
  run.updated_at = store::kT0;
  ASSERT_TRUE(store::Runs(*ts).CreateRunSession(run));
}

}  // namespace talveron::interaction
