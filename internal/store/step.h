// One step of work written to the store as one transaction.
//
// While a Step is open on a thread, the store calls that thread makes join
// one transaction: the first call takes the connection and begins it,
// the following ones run inside it (their own transactions become
// savepoints of it, so a part that fails is undone alone), and Commit
// makes all of them durable with one commit, and one sync. Nothing written
// inside a step is visible to other threads before its commit; other
// threads' calls wait for the connection meanwhile, as they wait for any
// transaction. Destroying an open step rolls all of it back.
//
// Like every lease of the connection, a committed step returns once its
// commit is on disk (unless the thread's DeferredSync waits for it later).
//
// A step belongs to the thread that opened it and holds the connection
// from its first store call to its end: only store calls (and what does
// not wait for other threads) belong inside it. Steps do not nest.
//
//   store::Step step;
//   conversations.AppendChatMessage(message);   // begins the transaction
//   runs.CreateRunSession(run);                  // joins it
//   if (auto committed = step.Commit(); !committed) ...
#pragma once

#include "pkg/core/error.h"

namespace talveron::store {

class Step {
 public:
  // Opens the step on the calling thread; aborts the process when one is
  // open there already (a programming error).
  Step();
  // Rolls back what is not committed.
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // Commits the step's writes (nothing to do when it made no store call)
  // and ends it; the writes are gone when the commit fails.
  core::Status Commit();
  // Undoes the step's writes and ends it (nothing when already ended).
  void Rollback();

 private:
  // Ends the thread's step with COMMIT or ROLLBACK and gives its lease of
  // the connection back.
  static core::Status End(bool commit);

  bool open_ = true;
};

}  // namespace talveron::store
