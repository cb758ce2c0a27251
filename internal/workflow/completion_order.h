// Keeps the announcements of a workflow's task completions ahead of the
// announcement of the workflow's own completion, also when tasks complete
// on several threads at once.
//
// A task completion is under way from before its store change until it has
// been announced. A workflow does not complete while one of its task
// completions is under way: its completion is put off, and falls to the
// last of those completions once it is over. Nobody waits.
//
// The lock guards only the table; no call leaves the class under it.
#pragma once

#include <map>
#include <string>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {

class CompletionOrder {
 public:
  // A task of the workflow starts completing.
  void Begin(const std::string& workflow_id) EXCLUDES(mu_);
  // That completion is over (announced, or refused by the store). True
  // when the workflow's completion was put off meanwhile and this was the
  // last completion under way: the caller settles the workflow now.
  bool End(const std::string& workflow_id) EXCLUDES(mu_);
  // Whether the workflow may complete now; false puts its completion off
  // to the last task completion under way.
  bool MayComplete(const std::string& workflow_id) EXCLUDES(mu_);

 private:
  struct Completions {
    int under_way = 0;
    bool put_off = false;
  };
  core::Mutex mu_;
  std::map<std::string, Completions> workflows_ GUARDED_BY(mu_);
};

}  // namespace talveron::workflow
