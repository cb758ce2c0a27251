// The action runner: carries out the robot actions that running robot
// skills ask for. It finds the ability instance and task that serve an
// action on the robot (the binding catalog), starts the task through the
// ability task client, follows the action's state and feedback by asking
// the ability, stops it on request, and keeps every action as an
// ActionExecution in the action journal.
//
// A start is idempotent per (skill execution id, action key): a skill
// worker that repeats a start after a restart gets the action it already
// has. A physical action holds its robot's foreground slot (RobotSlots,
// shared with the ability debug service) from before its first save until
// the ability reports it "succeeded", "failed" or "stopped", or its start is
// refused; an action that ends "interrupted" keeps the slot until a person
// confirms the robot (ConfirmInterrupted) or the pilot restarts.
//
// One runner serves every worker thread of the pilot. Its locks guard only
// its throttles; no lock is held during a journal or ability call, so a slow
// ability holds up only the caller waiting for it. There is no lock per
// action: two concurrent refreshes of one action both ask the ability and
// the later save wins (a terminal status is never replaced, the journal
// sees to that).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pilot/ability/ability_client.h"
#include "internal/pilot/actions/errors.h"
#include "internal/pilot/actions/feedback_throttle.h"
#include "internal/pilot/actions/request.h"
#include "internal/pilot/bindings/catalog.h"
#include "internal/pilot/records/action.h"
#include "internal/pilot/robotslots/robot_slots.h"
#include "internal/pilot/store/interfaces.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::actions {

// What an operation gives: the action, an error, or both. An ability
// failure turns into the action's state ("failed" or "interrupted") and is
// also returned beside the record, so that callers can tell both.
struct [[nodiscard]] ActionOutcome {
  std::optional<records::ActionExecution> action;  // the runner's copy; nothing when it gives no record
  std::optional<core::Error> error;
};

// What Feedback gives: the recorded items above the asked sequence, whether
// the action has ended, and the refresh's error, which may come beside the
// items (for example after the action was marked "interrupted").
struct [[nodiscard]] FeedbackOutcome {
  std::vector<records::AbilityFeedback> items;
  bool terminal = false;
  std::optional<core::Error> error;
};

class Runner {
 public:
  // The shortest period at which a caller polls an action.
  static constexpr core::Duration kMinPollInterval = std::chrono::milliseconds(200);

  // catalog, client and slots must outlive the runner; so must journal when
  // given (the pilot database), else the runner keeps its actions in a
  // fresh memory journal of its own. The journal's active physical actions
  // take their robots' slots again (a slot another holder has stays with
  // it); a journal that cannot list its actions takes none. clock stamps
  // every time of the records.
  Runner(const bindings::Catalog& catalog, ability::AbilityClient& client, robotslots::RobotSlots& slots,
         store::ActionJournal* journal, const core::Clock& clock);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the action, or gives the one already stored under the request's
  // skill execution id and key:
  //   - same normalised request, still active: refreshed, no second task;
  //   - same request, ended: the stored record, the ability is not asked;
  //   - same request, ended "interrupted": the record and ErrReplayForbidden;
  //   - another request: ErrActionKeyConflict, no record.
  // A new action is resolved in the catalog (its errors come back
  // unchanged), takes the robot's slot when it is physical (ErrRobotBusy
  // when another holds it; the test and the taking are one step), is saved
  // "accepted", then its task is started with the input plus
  // "invocation_id" and "robot_id". A started task makes it "running". A
  // refused start makes it "failed" (ABILITY_START_REJECTED) and frees the
  // slot; another failure asks the ability once for the invocation and
  // takes over a finished state it reports, else makes the action
  // "interrupted" (ABILITY_START_UNCONFIRMED) and keeps the slot; the start
  // error comes back beside the record. A start that stores nothing frees
  // the slot it took. ctx is passed to the ability calls only.
  ActionOutcome StartAction(const core::Context& ctx, const ActionRequest& request) EXCLUDES(feedback_mu_);

  // Brings an active action up to date with the ability (its state, the
  // feedback above the action's cursor, observations, result and error). A
  // failed query makes the action "interrupted" (ABILITY_UNAVAILABLE) at
  // once, with no retry; the record and the query error come back. An ended
  // action comes back as stored without asking. An id the journal does not
  // give: ErrExecutionNotFound, no record.
  ActionOutcome Refresh(const core::Context& ctx, std::string_view action_id) EXCLUDES(feedback_mu_);
  // The same as Refresh.
  ActionOutcome Result(const core::Context& ctx, std::string_view action_id) EXCLUDES(feedback_mu_);

  // Refreshes the action and gives its recorded feedback items whose
  // sequence is above after_sequence, in order.
  FeedbackOutcome Feedback(const core::Context& ctx, std::string_view action_id, int64_t after_sequence)
      EXCLUDES(feedback_mu_);

  // Asks the ability to stop an active action: saved "stopping" first (a
  // failed save comes back without a record and the ability is not asked),
  // then the state the stop call returns is taken over; a failed stop call
  // makes the action "interrupted" (STOP_UNCONFIRMED) and comes back beside
  // it. An ended action comes back unchanged.
  ActionOutcome Stop(const core::Context& ctx, std::string_view action_id, std::string_view reason)
      EXCLUDES(feedback_mu_);

  // Frees the robot slot of an "interrupted" action after a person has
  // inspected the robot; the record comes back unchanged and nothing is
  // saved. Any other status: ErrManualCheckRequired. An id the journal does
  // not give: ErrExecutionNotFound.
  core::Result<records::ActionExecution> ConfirmInterrupted(std::string_view action_id);

  // The period at which a caller polls the action: its feedback interval,
  // never less than 200 ms; 200 ms for an action the runner keeps no
  // throttle for.
  core::Duration ActionPollInterval(std::string_view action_id) const EXCLUDES(feedback_mu_);

 private:
  // The stored action; ErrExecutionNotFound (with the journal's cause when
  // it is not a plain absence) when the journal gives none.
  core::Result<records::ActionExecution> Read(std::string_view action_id);
  // Takes over a reported state: status, feedback, observations, result,
  // error; saves (a failure is ignored) and frees the slot of an action that
  // ended "succeeded", "failed" or "stopped".
  records::ActionExecution ApplyAbilityState(records::ActionExecution action, const ability::AbilityExecution& state)
      EXCLUDES(feedback_mu_);
  // Status "interrupted" with the runner's own error; saved (a failure is
  // ignored); the slot stays held.
  records::ActionExecution MarkInterrupted(records::ActionExecution action, std::string_view code,
                                           std::string_view message);
  void ApplyFeedback(records::ActionExecution& action, const std::vector<records::AbilityFeedback>& items)
      EXCLUDES(feedback_mu_);
  // Gives the action a throttle with the interval unless it has one.
  void ConfigureFeedback(const std::string& action_id, core::Duration interval) EXCLUDES(feedback_mu_);
  void ReleasePhysical(const std::string& robot_id, const std::string& action_id);

  const bindings::Catalog& catalog_;
  ability::AbilityClient& client_;
  robotslots::RobotSlots& slots_;
  std::unique_ptr<store::ActionJournal> own_journal_;  // when none was given
  store::ActionJournal& journal_;
  const core::Clock& clock_;

  mutable core::Mutex feedback_mu_;
  std::map<std::string, FeedbackThrottle, std::less<>> feedback_ GUARDED_BY(feedback_mu_);  // by action id
};

}  // namespace talveron::pilot::actions
