// The agent framework: one chat-model agent that calls its model, runs the
// tools the model asks for, feeds their results back and repeats.
//
// The pieces, one header each:
//   tool.h             Tool: what the agent calls (description + invocation)
//   middleware.h       Middleware: hooks before each model call and around
//                      each tool call, in list order (first link outermost)
//   agent_event.h      AgentEvent: what a run reports (model output, tool
//                      results, sub-agent output, errors, interrupts)
//   agent.h            Agent / NewAgent: the tool loop with its iteration
//                      limit and return-directly tools
//   interrupt.h        Interrupt / ToolResumeOf: a tool stops the run and
//                      reads the decision when the run is resumed
//   checkpoint.h       RunState and its versioned JSON bytes; types of
//                      interrupt information registered by name
//   checkpoint_store.h CheckpointStore: where interrupted runs are kept;
//                      LoadRunState and SaveRunState over it
//   agent_tool.h       NewAgentTool: an agent run inside a tool call, its
//                      events passed through, its interrupts passed up
//   tool_search.h      NewToolSearchMiddleware: tools offered to the model
//                      only after it found them with "tool_search"
//   patch_tool_calls.h NewPatchToolCallsMiddleware: placeholder results for
//                      tool calls a history left without one
//   summarization.h    NewSummarizationMiddleware: the history replaced by a
//                      model-written summary above a token estimate
//   reduction.h        NewReductionMiddleware: large and old tool results
//                      offloaded and replaced by a notice
//   filesystem.h       NewFilesystemMiddleware: file tools (ls, read_file,
//                      write_file, edit_file, glob, grep) over a FileBackend
//   local_backend.h    NewLocalBackend: those operations on host paths
//                      beneath one root folder
//   skill.h            NewSkillMiddleware: skills loaded on request through
//                      the tool "skill"
//   token_estimate.h   EstimateTokens: the token estimate of those links
//   text_cut.h         cutting text at character boundaries
//
// Messages, chat models, streams and callback handlers are the agent
// kernel's records (internal/agent/kernel). Running an agent for a caller,
// with its checkpoints and traces, is the agent runner's job
// (internal/agent/runner).
#pragma once

#include "internal/agent/framework/agent.h"
#include "internal/agent/framework/agent_event.h"
#include "internal/agent/framework/agent_tool.h"
#include "internal/agent/framework/checkpoint.h"
#include "internal/agent/framework/checkpoint_store.h"
#include "internal/agent/framework/filesystem.h"
#include "internal/agent/framework/interrupt.h"
#include "internal/agent/framework/local_backend.h"
#include "internal/agent/framework/middleware.h"
#include "internal/agent/framework/patch_tool_calls.h"
#include "internal/agent/framework/reduction.h"
#include "internal/agent/framework/skill.h"
#include "internal/agent/framework/summarization.h"
#include "internal/agent/framework/text_cut.h"
#include "internal/agent/framework/token_estimate.h"
#include "internal/agent/framework/tool.h"
#include "internal/agent/framework/tool_search.h"
