/*
 * Exercises conversations and their messages against a real SQLite store that OpenTestStore
 * supplies afresh to a test. Conversations and projects are made through the store's own
 * operations, while runs, interactions and deliberately damaged columns are written as raw SQL,
 * and results are read back through the public reads. The order of setup matters: activating one
 * project deactivates another, and a conversation can be created in a named project just while
 * that project is active. Error texts are compared literally, so a changed message or wrapping
 * prefix shows up here, while identity checks tell the refusals apart. Fixtures hold the store as
 * a member, so it is open before SetUp seeds the conversations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/ids.h"

namespace talveron::store {
namespace {

// An empty project leaves the choice of project to CreateChatSession. Both times get the same
// value, so a test decides a conversation's place in the lists through `at`. The revision stays 0
// here; a stored conversation reads back with 1, so that number comes from the store and not from
// this record.
ChatSession NewSession(std::string id, std::string user, std::string project = "", core::Time at = At(1797422400)) {
  ChatSession c;
  c.id = std::move(id);
  c.user_id = std::move(user);
  c.project_id = std::move(project);
  c.title = "标题";
  c.created_at = at;
  c.updated_at = at;
  return c;
}

// Moving the record into the optional always leaves it engaged: passing nullptr gives a present
// JSON null, not a missing message. A test that needs std::nullopt has to assign the field
// afterwards. Metadata, references and run id stay empty, so the store's defaults become visible
// on reading.
ChatMessage NewMessage(std::string id, std::string session, core::Json record, core::Time at = At(1797422400)) {
  ChatMessage m;
  m.id = std::move(id);
  m.session_id = std::move(session);
  m.message = std::move(record);
  m.created_at = at;
  return m;
}

// Writes the run row directly, with `started` serving as both started_at and updated_at. The
// conversation need not exist; one test inserts a run for an id that was not created. A failing
// ASSERT in a void helper like this returns from the helper alone, and the calling test carries on
// with the failure recorded.
void InsertRun(TestStore& ts, const std::string& id, const std::string& session, const std::string& status,
               core::Time started, const std::string& task = "", const std::string& kind = "conversation") {
  auto s = ts.Raw();
  auto r = s.Exec(
      "INSERT INTO run_sessions (id, chat_session_id, status, started_at, updated_at, task_id, kind) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, session, status, started, started, task, kind});
  ASSERT_TRUE(r) << r.error().Message();
}

// Runs name their conversation in chat_session_id, interactions in session_id. The type is fixed
// because the tests vary the status alone: "pending" blocks archiving, "answered" does not.
void InsertInteraction(TestStore& ts, const std::string& id, const std::string& session, const std::string& status) {
  auto s = ts.Raw();
  auto r = s.Exec("INSERT INTO interactions (id, session_id, type, status, created_at) VALUES (?, ?, 'ask', ?, ?)",
                  {id, session, status, At(1797422400)});
  ASSERT_TRUE(r) << r.error().Message();
}

// ---- message identifiers ----

TEST(ChatMessageIDTest, CounterRisesThroughEqualAndBackwardClocks) {
  // A local counter keeps the expected numbers independent of identifiers made elsewhere in the
  // process. The step is max(now, last + 1): from 1001, a clock reading of 900 gives max(900,
  // 1002) = 1002, and the next reading of 901 gives 1003. While the clock lags, the counter moves
  // by one per call, until 5000 overtakes it.
  std::atomic<int64_t> last{0};
  EXPECT_EQ(NextMessageTimestamp(last, 1000), 1000);
  EXPECT_EQ(NextMessageTimestamp(last, 1000), 1001);  // same nanosecond
  EXPECT_EQ(NextMessageTimestamp(last, 900), 1002);   // clock stepped back
  EXPECT_EQ(NextMessageTimestamp(last, 901), 1003);
  EXPECT_EQ(NextMessageTimestamp(last, 5000), 5000);  // clock ahead again
}

// Eight threads make 10000 identifiers each. Order is checked within one thread's list, since the
// interleaving between threads is not fixed; distinctness is checked over the 80000 together.
TEST(ChatMessageIDTest, ConcurrentIdsAreDistinctWellFormedAndOrdered) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10000;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    // The jthread destructors join at the end of this block, so the lists are complete before they
    // are read below. No lock is needed, because the outer vector already has its final size and a
    // thread appends just to its own element.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run; a
      // reference would let a thread write into another one's list.
      threads.emplace_back([&ids, t] {
        ids[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) ids[t].push_back(NewChatMessageID());
      });
    }
  }
  // The fixed width of 19 digits carries the ordering: numbers of equal length compare as text the
  // way they compare as values. With varying lengths "10" would sort before "9".
  const std::regex form("^msg-[0-9]{19}-[0-9a-f]{16}$");
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (const auto& id : list) ASSERT_TRUE(std::regex_match(id, form)) << id;
    // is_sorted accepts equal neighbours, so the adjacent_find check next to it is what turns "not
    // falling" into "strictly rising".
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // Distinct counters too, not only distinct random parts.
  std::set<std::string> counters;
  // "msg-" takes positions 0 to 3, so the 19 characters from position 4 are the counter. Two
  // threads that shared a counter value would still pass the check on whole identifiers through
  // their random parts, but not this one.
  for (const auto& id : all) counters.insert(id.substr(4, 19));
  EXPECT_EQ(counters.size(), all.size());
}

// ---- creating conversations ----

TEST(ChatSessionCreateTest, UserWithoutActiveProjectGetsActivatedDefaultProject) {
  auto ts = OpenTestStore();
  // Establishes that no active project exists beforehand, so the one found at the end of the test
  // must come from creating the conversation.
  ASSERT_TRUE(core::Is(Projects(*ts).GetActiveProject("u-1").error(), ErrNotFound));

  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-1", "u-1")));
  auto c = Conversations(*ts).GetChatSession("cs-1");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->project_id, "proj-default-u-1");
  EXPECT_EQ(c->user_id, "u-1");
  EXPECT_EQ(c->title, "标题");
  EXPECT_EQ(c->revision, 1);
  EXPECT_FALSE(c->archived_at);
  EXPECT_EQ(c->created_at, At(1797422400));
  EXPECT_EQ(c->updated_at, At(1797422400));
  auto active = Projects(*ts).GetActiveProject("u-1");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, "proj-default-u-1");
}

// Being active is exclusive across owners, not per user: making u-1's Default Project active
// switches off the one of u-other.
TEST(ChatSessionCreateTest, DefaultProjectIsActivatedWhenAnotherProjectIsActive) {
  auto ts = OpenTestStore();
  auto other = Projects(*ts).EnsureDefaultProject("u-other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->is_active);

  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-1", "u-1")));
  EXPECT_EQ(Conversations(*ts).GetChatSession("cs-1")->project_id, "proj-default-u-1");
  EXPECT_TRUE(Projects(*ts).GetProject("proj-default-u-1")->is_active);
  EXPECT_FALSE(Projects(*ts).GetProject("proj-default-u-other")->is_active);
}

TEST(ChatSessionCreateTest, WithoutUserGoesToSystemDefaultProject) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-sys", "")));
  EXPECT_EQ(Conversations(*ts).GetChatSession("cs-sys")->project_id, "proj-default-system");
  // The system project need not be active.
  EXPECT_FALSE(Projects(*ts).GetProject("proj-default-system")->is_active);
}

// The four refusals use a project that is inactive, archived, owned by somebody else, or absent.
// The setup order matters: the Default Project is activated first, so the two projects created
// after it start out inactive.
TEST(ChatSessionCreateTest, RefusesNamedProjectsThatCannotTakeIt) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Projects(*ts).EnsureDefaultProject("u-1"));  // active
  auto inactive = Projects(*ts).CreateProject("u-1", "Second");
  ASSERT_TRUE(inactive);
  ASSERT_FALSE(inactive->is_active);
  auto to_archive = Projects(*ts).CreateProject("u-1", "Third");
  ASSERT_TRUE(to_archive);
  ASSERT_TRUE(Projects(*ts).ArchiveProject("u-1", to_archive->id, to_archive->revision));

  auto named_inactive = Conversations(*ts).CreateChatSession(NewSession("cs-1", "u-1", inactive->id));
  ASSERT_FALSE(named_inactive);
  EXPECT_TRUE(named_inactive.error().SameIdentity(ErrProjectInactive));

  auto archived = Conversations(*ts).CreateChatSession(NewSession("cs-2", "u-1", to_archive->id));
  ASSERT_FALSE(archived);
  EXPECT_TRUE(archived.error().SameIdentity(ErrProjectArchived));

  // A foreign project and an absent one get different texts but the same identity. The store's
  // text stands before the colon and that of ErrNotFound after it, and core::Is still recognises
  // the wrapped error.
  auto foreign = Conversations(*ts).CreateChatSession(NewSession("cs-3", "u-2", "proj-default-u-1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "会话 Project \"proj-default-u-1\" 不属于用户: 记录不存在");
  EXPECT_TRUE(core::Is(foreign.error(), ErrNotFound));

  auto missing = Conversations(*ts).CreateChatSession(NewSession("cs-4", "u-1", "proj-missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "会话 Project 不存在: 记录不存在");
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));

  // A refused creation must leave no row behind, whichever of the checks turned it down.
  for (const char* id : {"cs-1", "cs-2", "cs-3", "cs-4"}) {
    EXPECT_TRUE(core::Is(Conversations(*ts).GetChatSession(id).error(), ErrNotFound)) << id;
  }
  // The named active project is accepted.
  EXPECT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-5", "u-1", "proj-default-u-1")));
}

// The refusal comes from the table's unique constraint: SQLite's own text follows the store's
// prefix. The second call gets as far as the insert because u-1's project is active by then.
TEST(ChatSessionCreateTest, DuplicateIdFails) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-1", "u-1")));
  auto dup = Conversations(*ts).CreateChatSession(NewSession("cs-1", "u-1"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "创建会话 \"cs-1\" 失败: UNIQUE constraint failed: chat_sessions.id");
}

// ---- writability ----

class WritableConversationTest : public ::testing::Test {
 protected:
  // Two conversations in one project let a test archive the first and still have an open one whose
  // outcome depends on the project's state alone.
  void SetUp() override {
    ASSERT_TRUE(Conversations(*ts_).CreateChatSession(NewSession("cs-1", "u-1")));
    ASSERT_TRUE(Conversations(*ts_).CreateChatSession(NewSession("cs-2", "u-1")));
  }
  TestStore ts_ = OpenTestStore();
};

TEST_F(WritableConversationTest, ReturnsPairOfOwner) {
  auto pair = Conversations(*ts_).RequireWritableConversation("u-1", "cs-1");
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->conversation.id, "cs-1");
  EXPECT_EQ(pair->conversation.revision, 1);
  EXPECT_EQ(pair->project.id, "proj-default-u-1");
  EXPECT_EQ(pair->project.owner_id, "u-1");
  EXPECT_EQ(pair->project.name, "Default Project");
  EXPECT_TRUE(pair->project.is_default);
  EXPECT_TRUE(pair->project.is_active);
  EXPECT_EQ(pair->project.mode, "development");
  EXPECT_FALSE(pair->project.workspace_root.empty());
  // Compared with a separate read of the project rather than a fixed number, since creating and
  // activating the project may both count towards its revision.
  EXPECT_EQ(pair->project.revision, Projects(*ts_).GetProject("proj-default-u-1")->revision);

  // A wrong owner, an unknown id and an empty owner give the same bare ErrNotFound, so a caller
  // cannot learn from the answer that another user's conversation exists. An empty owner does not
  // act as a wildcard.
  for (auto [owner, id] : {std::pair{"u-2", "cs-1"}, {"u-1", "cs-missing"}, {"", "cs-1"}}) {
    auto r = Conversations(*ts_).RequireWritableConversation(owner, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(ErrNotFound)) << owner << " " << id;
  }
}

// Walks through the refusals so that their precedence shows: the conversation's own archiving
// comes first, then an archived project, then an inactive one. The refusals still hand over the
// conversation and project, which a caller can read with As.
TEST_F(WritableConversationTest, RefusalsInOrderCarryThePair) {
  ASSERT_TRUE(Conversations(*ts_).ArchiveChatSession("u-1", "proj-default-u-1", "cs-1", At(1797422500)));
  auto archived = Conversations(*ts_).RequireWritableConversation("u-1", "cs-1");
  ASSERT_FALSE(archived);
  EXPECT_TRUE(core::Is(archived.error(), ErrConversationArchived));
  EXPECT_EQ(archived.error().Message(), "Conversation 已归档");
  const auto* pair = archived.error().As<WritableConversation>();
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->conversation.id, "cs-1");
  EXPECT_EQ(pair->project.id, "proj-default-u-1");

  // Another project becomes active: the default one is inactive now.
  auto second = Projects(*ts_).CreateProject("u-1", "Second");
  ASSERT_TRUE(second);
  ASSERT_TRUE(Projects(*ts_).ActivateProject("u-1", second->id));
  // cs-2 is still open, so it gets past the conversation check and is refused for its project,
  // which lost its active state to the second one.
  auto inactive = Conversations(*ts_).RequireWritableConversation("u-1", "cs-2");
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(core::Is(inactive.error(), ErrProjectInactive));
  ASSERT_NE(inactive.error().As<WritableConversation>(), nullptr);
  EXPECT_FALSE(inactive.error().As<WritableConversation>()->project.is_active);
  // The archived conversation is reported before the project's state.
  EXPECT_TRUE(
      core::Is(Conversations(*ts_).RequireWritableConversation("u-1", "cs-1").error(), ErrConversationArchived));

  // A conversation of an archived project.
  ASSERT_TRUE(Conversations(*ts_).CreateChatSession(NewSession("cs-3", "u-1", second->id)));
  // cs-3 had to be created while the second project was active, because a named inactive project
  // is refused. From here on that project is inactive, and it is archived just below. Both reasons
  // to refuse then hold, and the expected ErrProjectArchived shows which one is tested first.
  ASSERT_TRUE(Projects(*ts_).ActivateProject("u-1", "proj-default-u-1"));
  // The revision is read again because `second` was returned before the project was activated and
  // may hold an outdated number.
  auto fresh = Projects(*ts_).GetProject(second->id);
  ASSERT_TRUE(Projects(*ts_).ArchiveProject("u-1", second->id, fresh->revision));
  auto project_archived = Conversations(*ts_).RequireWritableConversation("u-1", "cs-3");
  ASSERT_FALSE(project_archived);
  EXPECT_TRUE(core::Is(project_archived.error(), ErrProjectArchived));
}

// `calls` counts entries into the callbacks across the whole test. It reaches 1 after the success
// and 2 after the callback that fails, and it stays at 2 when the owner does not match, which
// shows that the check comes before the callback.
TEST_F(WritableConversationTest, CallbackRunsOnlyAfterASuccessfulCheck) {
  int calls = 0;
  auto st = Conversations(*ts_).WithWritableConversation("u-1", "cs-1", [&](const ChatSession& c, const Project& p) {
    ++calls;
    EXPECT_EQ(c.id, "cs-1");
    EXPECT_EQ(p.id, "proj-default-u-1");
    // Operations without the project write lock may be used inside.
    return Conversations(*ts_).AppendChatMessage(
        NewMessage(NewChatMessageID(), c.id, {{"role", "user"}, {"content", "hi"}}));
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Conversations(*ts_).CountChatMessages("cs-1").value(), 1);

  const core::Error mine = core::Error::New("callback failed");
  // The callback's own error has to come back unwrapped, with the same identity, so that callers
  // can match on errors they raised themselves inside the callback.
  auto failed = Conversations(*ts_).WithWritableConversation("u-1", "cs-1", [&](const ChatSession&, const Project&) {
    ++calls;
    return core::Status(core::Fail(mine));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameIdentity(mine));
  EXPECT_EQ(calls, 2);

  auto refused = Conversations(*ts_).WithWritableConversation("u-2", "cs-1", [&](const ChatSession&, const Project&) {
    ++calls;
    return core::Ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), ErrNotFound));
  EXPECT_EQ(calls, 2);

  // The lock is released afterwards, also after a callback that threw.
  EXPECT_THROW(
      (void)Conversations(*ts_).WithWritableConversation(
          "u-1", "cs-1", [](const ChatSession&, const Project&) -> core::Status { throw std::runtime_error("boom"); }),
      std::runtime_error);
  // This operation takes the same project write lock, so it can succeed just when the exception
  // above has released it while unwinding. The conversation also remains writable after a failed
  // callback.
  EXPECT_TRUE(Conversations(*ts_).RequireWritableConversation("u-1", "cs-1"));
}

// ---- archiving ----

class ArchiveConversationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Conversations(*ts_).CreateChatSession(NewSession("cs-1", "u-1"))); }
  TestStore ts_ = OpenTestStore();
  const std::string project_ = "proj-default-u-1";
  // The time lies half a second past a whole second, so the equality checks on archived_at and
  // updated_at would notice a store that cut off the fraction.
  const core::Time at_ = At(1797426000, 500000000);
};

// Four run states (queued, running, waiting_input, cancelling) and a pending interaction each
// suffice to refuse archiving. The refusal must leave both archived_at and the revision as they
// were.
TEST_F(ArchiveConversationTest, ActiveWorkBlocksAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(TestStore&)> seed;
  };
  const std::vector<Case> cases = {
      {"queued run", [](TestStore& ts) { InsertRun(ts, "run-q", "cs-1", "queued", At(1)); }},
      {"running run", [](TestStore& ts) { InsertRun(ts, "run-r", "cs-1", "running", At(1)); }},
      {"waiting run", [](TestStore& ts) { InsertRun(ts, "run-w", "cs-1", "waiting_input", At(1)); }},
      {"cancelling run", [](TestStore& ts) { InsertRun(ts, "run-c", "cs-1", "cancelling", At(1)); }},
      {"pending interaction", [](TestStore& ts) { InsertInteraction(ts, "int-p", "cs-1", "pending"); }},
  };
  for (const auto& c : cases) {
    // A new store per case keeps the blocking row of one case from hiding a missing check in the
    // next. The seed functions take the store as a parameter for that reason, and the fixture's
    // own store is not used here.
    auto ts = OpenTestStore();
    ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-1", "u-1")));
    c.seed(ts);
    auto r = Conversations(*ts).ArchiveConversation("u-1", project_, "cs-1", at_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameIdentity(ErrConversationHasActiveWork)) << c.name;
    auto after = Conversations(*ts).GetChatSession("cs-1");
    EXPECT_FALSE(after->archived_at) << c.name;
    EXPECT_EQ(after->revision, 1) << c.name;
  }
}

// Completed, failed and cancelled runs and an answered interaction count as finished. The running
// run belongs to a different conversation, so the test also covers that the search for open work
// is limited to the one being archived.
TEST_F(ArchiveConversationTest, FinishedWorkAllowsArchivingOnce) {
  InsertRun(ts_, "run-1", "cs-1", "completed", At(1));
  InsertRun(ts_, "run-2", "cs-1", "failed", At(2));
  InsertRun(ts_, "run-3", "cs-1", "cancelled", At(3));
  InsertInteraction(ts_, "int-1", "cs-1", "answered");
  // Active work of another conversation does not count.
  InsertRun(ts_, "run-other", "cs-other", "running", At(4));

  auto archived = Conversations(*ts_).ArchiveConversation("u-1", project_, "cs-1", at_);
  ASSERT_TRUE(archived) << archived.error().Message();
  ASSERT_TRUE(archived->archived_at);
  EXPECT_EQ(*archived->archived_at, at_);
  EXPECT_EQ(archived->updated_at, at_);
  // Archiving counts as one change, from 1 to 2, although it sets both archived_at and updated_at.
  EXPECT_EQ(archived->revision, 2);

  // Idempotent: returned unchanged, whatever time is given.
  auto again = Conversations(*ts_).ArchiveConversation("u-1", project_, "cs-1", At(1797430000));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->revision, 2);
  EXPECT_EQ(*again->archived_at, at_);

  // The two ways of archiving differ on a repeat. ArchiveConversation hands back the archived
  // record, while ArchiveChatSession matches open conversations alone and reports ErrNotFound when
  // no row changes. The revision stays at 2 after both.
  auto plain = Conversations(*ts_).ArchiveChatSession("u-1", project_, "cs-1", At(1797430000));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().SameIdentity(ErrNotFound));
  EXPECT_EQ(Conversations(*ts_).GetChatSession("cs-1")->revision, 2);
}

// A wrong owner or project is refused by both ways of archiving. An inactive project or a running
// run stops ArchiveConversation but not ArchiveChatSession, so a caller of the latter has to make
// those checks itself.
TEST_F(ArchiveConversationTest, OwnerProjectAndProjectStateAreChecked) {
  for (auto [owner, project] : {std::pair<std::string, std::string>{"u-2", project_}, {"u-1", "proj-other"}}) {
    auto r = Conversations(*ts_).ArchiveConversation(owner, project, "cs-1", at_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(ErrNotFound)) << owner << " " << project;
    auto plain = Conversations(*ts_).ArchiveChatSession(owner, project, "cs-1", at_);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().SameIdentity(ErrNotFound));
  }
  auto second = Projects(*ts_).CreateProject("u-1", "Second");
  ASSERT_TRUE(Projects(*ts_).ActivateProject("u-1", second->id));
  auto inactive = Conversations(*ts_).ArchiveConversation("u-1", project_, "cs-1", at_);
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(inactive.error().SameIdentity(ErrProjectInactive));
  EXPECT_FALSE(Conversations(*ts_).GetChatSession("cs-1")->archived_at);

  // Plain archiving checks neither the project nor open work.
  InsertRun(ts_, "run-1", "cs-1", "running", At(1));
  ASSERT_TRUE(Conversations(*ts_).ArchiveChatSession("u-1", project_, "cs-1", at_));
  auto c = Conversations(*ts_).GetChatSession("cs-1");
  EXPECT_EQ(*c->archived_at, at_);
  EXPECT_EQ(c->revision, 2);
}

// ---- delete, touch, title, lists ----

TEST(ChatSessionTest, DeleteRemovesSettingsMessagesAndRowOnly) {
  auto ts = OpenTestStore();
  for (const char* id : {"cs-1", "cs-2"}) {
    ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession(id, "u-1")));
    auto s = ts.Raw();
    ASSERT_TRUE(s.Exec("INSERT INTO session_execution_policies (session_id, updated_at) VALUES (?, ?)", {id, At(1)}));
    ASSERT_TRUE(
        s.Exec("INSERT INTO session_agent_models (session_id, agent_id, endpoint_id, source, created_at, updated_at) "
               "VALUES (?, 'leader', 'ep', 'user', ?, ?)",
               {id, At(1), At(1)}));
  }
  // The messages go in through a second loop, after the raw handles of the first loop have gone
  // out of scope.
  for (const char* id : {"cs-1", "cs-2"}) {
    ASSERT_TRUE(
        Conversations(*ts).AppendChatMessage(NewMessage(NewChatMessageID(), id, {{"role", "user"}, {"content", "x"}})));
  }
  InsertRun(ts, "run-1", "cs-1", "completed", At(1));

  ASSERT_TRUE(Conversations(*ts).DeleteChatSession("cs-1"));
  EXPECT_TRUE(core::Is(Conversations(*ts).GetChatSession("cs-1").error(), ErrNotFound));
  // Table and column names cannot be bound as SQL parameters, so they are joined into the text and
  // just the id is bound. `n` starts at -1 so that a query that never reaches the callback is not
  // mistaken for a count of zero.
  auto count = [&](const char* table, const char* column, const char* id) {
    auto s = ts.Raw();
    int64_t n = -1;
    EXPECT_TRUE(
        s.QueryRow(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + " = ?", {id}, [&](const Row& r) {
          n = r.Int(0);
          return core::Ok();
        }));
    return n;
  };
  for (const char* table : {"session_execution_policies", "session_agent_models", "chat_messages"}) {
    EXPECT_EQ(count(table, "session_id", "cs-1"), 0) << table;
    EXPECT_EQ(count(table, "session_id", "cs-2"), 1) << table;
  }
  EXPECT_EQ(count("run_sessions", "chat_session_id", "cs-1"), 1);
  EXPECT_TRUE(Conversations(*ts).GetChatSession("cs-2"));
  EXPECT_TRUE(Conversations(*ts).DeleteChatSession("cs-unknown"));
}

// The revision goes from 1 at creation to 2 with the touch and 3 with the title. Both calls report
// success when no row matches, so a caller cannot use them to find out whether a conversation
// exists.
TEST(ChatSessionTest, TouchAndTitleRaiseRevision) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-1", "u-1")));
  ASSERT_TRUE(Conversations(*ts).TouchChatSession("cs-1", At(1797430000, 5)));
  auto c = Conversations(*ts).GetChatSession("cs-1");
  EXPECT_EQ(c->updated_at, At(1797430000, 5));
  EXPECT_EQ(c->revision, 2);

  // UpdateChatSessionTitle takes no time argument and stamps the row from the clock. The test can
  // therefore give a lower bound, taken before the call, but no exact value.
  const core::Time before = core::Time::Now();
  ASSERT_TRUE(Conversations(*ts).UpdateChatSessionTitle("cs-1", "新标题"));
  c = Conversations(*ts).GetChatSession("cs-1");
  EXPECT_EQ(c->title, "新标题");
  EXPECT_EQ(c->revision, 3);
  EXPECT_GE(c->updated_at, before);

  // Unknown conversations are no error.
  EXPECT_TRUE(Conversations(*ts).TouchChatSession("cs-missing", At(1)));
  EXPECT_TRUE(Conversations(*ts).UpdateChatSessionTitle("cs-missing", "t"));
}

// Creation order (old, new, mid) differs from time order, so a list in insertion order would fail.
// The offsets are 0, 0.5 and 0.25 seconds, giving new, mid, old. cs-gone leads the list that
// includes archived ones because archiving moved its updated_at to two seconds.
TEST(ChatSessionTest, ListsOpenConversationsNewestFirst) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-old", "u-1", "", At(1797422400))));
  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-new", "u-1", "", At(1797422400, 500000000))));
  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-mid", "u-1", "", At(1797422400, 250000000))));
  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-gone", "u-1", "", At(1797422401))));
  ASSERT_TRUE(Conversations(*ts).ArchiveChatSession("u-1", "proj-default-u-1", "cs-gone", At(1797422402)));
  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-sys", "")));

  // EXPECT_TRUE records a failure but goes on, so the list is tested again before it is
  // dereferenced.
  auto ids = [](const core::Result<std::vector<ChatSession>>& list) {
    std::vector<std::string> out;
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& c : *list) out.push_back(c.id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(Conversations(*ts).ListChatSessionsByUser("u-1")), (V{"cs-new", "cs-mid", "cs-old"}));
  EXPECT_EQ(ids(Conversations(*ts).ListChatSessionsByProject("proj-default-u-1")), (V{"cs-new", "cs-mid", "cs-old"}));
  EXPECT_EQ(ids(Conversations(*ts).ListChatSessionsByProjectIncludingArchived("proj-default-u-1", true)),
            (V{"cs-gone", "cs-new", "cs-mid", "cs-old"}));
  EXPECT_EQ(ids(Conversations(*ts).ListChatSessionsByProjectIncludingArchived("proj-default-u-1", false)),
            (V{"cs-new", "cs-mid", "cs-old"}));
  EXPECT_EQ(ids(Conversations(*ts).ListChatSessionsByProject("proj-default-system")), (V{"cs-sys"}));
  EXPECT_TRUE(ids(Conversations(*ts).ListChatSessionsByUser("u-nobody")).empty());
}

// ---- messages ----

class ChatMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Conversations(*ts_).CreateChatSession(NewSession("cs-1", "u-1"))); }
  TestStore ts_ = OpenTestStore();
};

// The rule about emptiness applies to the assistant role: one of content, tool calls or multimodal
// output is enough, and empty lists count as nothing. A user message with empty content is stored.
TEST_F(ChatMessageTest, AppendRefusesMissingAndEmptyAssistantMessages) {
  const std::string empty_assistant = "写入会话消息失败: Assistant 必须包含 content、tool_calls 或多模态输出";
  core::Json tool_calls =
      core::Json::array({{{"id", "call-1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}});
  core::Json multi = core::Json::array({{{"type", "image_url"}, {"image", {{"url", "artifact://a"}}}}});
  struct Case {
    const char* name;
    std::optional<core::Json> record;
    std::string error;  // "" when stored
  };
  // The raw case holds the same record as unparsed JSON text, so the check must see through that
  // form too. An array gets a different text from the empty messages, because it is refused for
  // not being an object.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, "写入会话消息失败: 消息不能为空"},
      {"null record", core::Json(nullptr), "写入会话消息失败: 消息不能为空"},
      {"assistant without anything", core::Json{{"role", "assistant"}, {"content", ""}}, empty_assistant},
      {"assistant with empty lists",
       core::Json{{"role", "assistant"},
                  {"content", ""},
                  {"tool_calls", core::Json::array()},
                  {"assistant_output_multi_content", core::Json::array()}},
       empty_assistant},
      {"assistant with content", core::Json{{"role", "assistant"}, {"content", "好的"}}, ""},
      {"assistant with only tool calls", core::Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", tool_calls}},
       ""},
      {"assistant with only multimodal output",
       core::Json{{"role", "assistant"}, {"content", ""}, {"assistant_output_multi_content", multi}}, ""},
      {"user with empty content", core::Json{{"role", "user"}, {"content", ""}}, ""},
      {"raw assistant without anything", core::RawJSON(R"({"role":"assistant","content":""})"), empty_assistant},
      {"not an object", core::Json::array({1}), "序列化会话消息失败: 消息记录不是 JSON 对象"},
  };
  int stored = 0;
  for (const auto& c : cases) {
    // The nullptr is a placeholder. NewMessage cannot express an absent record, so the case's
    // optional replaces it whole, including std::nullopt.
    ChatMessage m = NewMessage(NewChatMessageID(), "cs-1", nullptr);
    m.message = c.record;
    auto st = Conversations(*ts_).AppendChatMessage(m);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      ++stored;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
      EXPECT_FALSE(core::Is(st.error(), ErrInvalidState)) << c.name;
    }
  }
  // Four of the cases are stored. An equal count shows that the refused ones wrote no row.
  EXPECT_EQ(Conversations(*ts_).CountChatMessages("cs-1").value(), stored);
}

TEST_F(ChatMessageTest, ReadsBackAsStoredWithDefaultsAndRunStart) {
  InsertRun(ts_, "run-1", "cs-1", "completed", At(1797422300, 123));
  // The characters < and & would expose a serialiser that escapes for HTML if the record did not
  // compare equal after the round trip.
  core::Json record = {{"role", "assistant"}, {"content", "a < b & c"}, {"name", "leader"}};
  ChatMessage full = NewMessage(NewChatMessageID(), "cs-1", record, At(1797422401));
  full.agent_id = "leader";
  full.run_id = "run-1";
  full.trace_id = "trace-1";
  full.provider = "openai";
  full.endpoint = "ep-1";
  full.model = "gpt";
  full.artifact_refs = {"artifact://a", "artifact://b"};
  full.metadata = R"({"kind":"plan"})";
  full.started_at = At(5);  // ignored on write
  ASSERT_TRUE(Conversations(*ts_).AppendChatMessage(full));

  ChatMessage bare = NewMessage(NewChatMessageID(), "cs-1", {{"role", "user"}, {"content", "hi"}}, At(1797422402));
  // No run row has this id. The message must still be listed, with started_at absent, which is why
  // the read uses a LEFT JOIN; an inner join would drop the message.
  bare.run_id = "run-never-stored";
  ASSERT_TRUE(Conversations(*ts_).AppendChatMessage(bare));

  auto list = Conversations(*ts_).ListChatMessages("cs-1", 0, 0);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const ChatMessage& a = (*list)[0];
  EXPECT_EQ(a.id, full.id);
  EXPECT_EQ(a.session_id, "cs-1");
  EXPECT_EQ(a.agent_id, "leader");
  EXPECT_EQ(a.run_id, "run-1");
  EXPECT_EQ(a.trace_id, "trace-1");
  EXPECT_EQ(a.provider, "openai");
  EXPECT_EQ(a.endpoint, "ep-1");
  EXPECT_EQ(a.model, "gpt");
  ASSERT_TRUE(a.message);
  EXPECT_EQ(*a.message, record);
  EXPECT_EQ(a.artifact_refs, full.artifact_refs);
  EXPECT_EQ(a.metadata, R"({"kind":"plan"})");
  EXPECT_EQ(a.created_at, At(1797422401));
  ASSERT_TRUE(a.started_at);
  EXPECT_EQ(*a.started_at, At(1797422300, 123));

  const ChatMessage& b = (*list)[1];
  EXPECT_TRUE(b.artifact_refs.empty());
  EXPECT_EQ(b.metadata, "{}");
  EXPECT_FALSE(b.started_at);

  // The stored forms: the framework record as compact JSON, refs as a list.
  auto s = ts_.Raw();
  // Read straight from the table because the parsed comparison above ignores layout. The text
  // check pins the absence of spaces and the key order, role before content, as well as "[]" for a
  // message without references.
  std::string message_json, refs;
  ASSERT_TRUE(
      s.QueryRow("SELECT message_json, artifact_refs FROM chat_messages WHERE id = ?", {bare.id}, [&](const Row& r) {
        message_json = r.Text(0);
        refs = r.Text(1);
        return core::Ok();
      }));
  EXPECT_EQ(message_json, R"({"role":"user","content":"hi"})");
  EXPECT_EQ(refs, "[]");
}

// A column holding the JSON text null is taken as an empty list and does not fail the read, unlike
// an object or a list with elements that are not texts.
TEST_F(ChatMessageTest, StoredNullArtifactListReadsAsEmpty) {
  auto id = NewChatMessageID();
  ASSERT_TRUE(Conversations(*ts_).AppendChatMessage(NewMessage(id, "cs-1", {{"role", "user"}, {"content", "x"}})));
  {
    auto s = ts_.Raw();
    ASSERT_TRUE(s.Exec("UPDATE chat_messages SET artifact_refs = 'null' WHERE id = ?", {id}));
  }
  auto list = Conversations(*ts_).ListChatMessages("cs-1", 0, 0);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].artifact_refs.empty());
}

// The undamaged message does not rescue the read: the whole list fails, and the error names the
// offending message. Two of the damaged values are valid JSON of the wrong shape, and a list
// holding a number is refused as well, so parsing alone is not enough.
TEST_F(ChatMessageTest, OneBadRowFailsTheRead) {
  auto good = NewChatMessageID();
  auto bad = NewChatMessageID();
  ASSERT_TRUE(Conversations(*ts_).AppendChatMessage(NewMessage(good, "cs-1", {{"role", "user"}, {"content", "x"}})));
  ASSERT_TRUE(Conversations(*ts_).AppendChatMessage(NewMessage(bad, "cs-1", {{"role", "user"}, {"content", "y"}})));
  struct Case {
    const char* column;
    const char* value;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"message_json", "{broken", "解析会话消息 \"" + bad + "\" 失败: "},
      {"message_json", "[1,2]", "解析会话消息 \"" + bad + "\" 失败: "},
      {"artifact_refs", "{\"a\":1}", "解析消息 \"" + bad + "\" 的 ArtifactRef 失败: "},
      {"artifact_refs", "[1]", "解析消息 \"" + bad + "\" 的 ArtifactRef 失败: "},
  };
  for (const auto& c : cases) {
    {
      auto s = ts_.Raw();
      // Both columns are restored before one is damaged. Otherwise the broken message_json of an
      // earlier case would still be there when the artifact_refs cases run, and the error might
      // name the wrong column.
      ASSERT_TRUE(s.Exec(std::string("UPDATE chat_messages SET message_json = '{\"role\":\"user\"}', "
                                     "artifact_refs = '[]' WHERE id = ?"),
                         {bad}));
      ASSERT_TRUE(s.Exec(std::string("UPDATE chat_messages SET ") + c.column + " = ? WHERE id = ?", {c.value, bad}));
    }
    auto list = Conversations(*ts_).ListChatMessages("cs-1", 0, 0);
    ASSERT_FALSE(list) << c.column << "=" << c.value;
    // rfind with position 0 can match at the very start alone, so this is a prefix test. The
    // parser's own wording after the prefix is left open.
    EXPECT_EQ(list.error().Message().rfind(c.prefix, 0), 0u) << list.error().Message();
  }
}

TEST_F(ChatMessageTest, PagingInIdentifierOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(NewChatMessageID());
  // Appended out of order, with created_at against the id order: reads sort by id.
  for (int i : {3, 0, 4, 1, 2}) {
    ASSERT_TRUE(Conversations(*ts_).AppendChatMessage(
        NewMessage(ids[i], "cs-1", {{"role", "user"}, {"content", std::to_string(i)}}, At(1797422400 - i))));
  }
  ASSERT_TRUE(Conversations(*ts_).CreateChatSession(NewSession("cs-2", "u-1")));
  ASSERT_TRUE(Conversations(*ts_).AppendChatMessage(
      NewMessage(NewChatMessageID(), "cs-2", {{"role", "user"}, {"content", "o"}})));

  // With five messages, limit 2 and offset 3 give the elements 3 and 4, and offset 5 gives an
  // empty page rather than an error. A limit of 0 or below turns paging off, and the offset with
  // it.
  auto page = [&](int64_t limit, int64_t offset) {
    std::vector<std::string> out;
    auto list = Conversations(*ts_).ListChatMessages("cs-1", limit, offset);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& m : *list) out.push_back(m.id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(page(0, 0), ids);
  EXPECT_EQ(page(0, 3), ids);  // no limit: the offset is ignored
  EXPECT_EQ(page(-1, 2), ids);
  EXPECT_EQ(page(2, 0), (V{ids[0], ids[1]}));
  EXPECT_EQ(page(2, 3), (V{ids[3], ids[4]}));
  EXPECT_TRUE(page(2, 5).empty());
  EXPECT_EQ(Conversations(*ts_).CountChatMessages("cs-1").value(), 5);
  EXPECT_EQ(Conversations(*ts_).CountChatMessages("cs-none").value(), 0);
  EXPECT_TRUE(Conversations(*ts_).ListChatMessages("cs-none", 0, 0)->empty());
}

// Several newer runs must be passed over: one is still running, one has another kind and one
// belongs to another task. That leaves run-new, started 100 seconds after run-old. The absence of
// a result is a success holding an empty optional.
TEST_F(ChatMessageTest, LatestTaskPlanningMessageOfLatestCompletedRun) {
  EXPECT_FALSE(Conversations(*ts_).LatestTaskPlanningMessage("task-1").value());

  InsertRun(ts_, "run-old", "cs-1", "completed", At(1797422000), "task-1", "task_planning");
  InsertRun(ts_, "run-new", "cs-1", "completed", At(1797422100), "task-1", "task_planning");
  InsertRun(ts_, "run-running", "cs-1", "running", At(1797422200), "task-1", "task_planning");
  InsertRun(ts_, "run-exec", "cs-1", "completed", At(1797422300), "task-1", "task_execution");
  InsertRun(ts_, "run-other", "cs-1", "completed", At(1797422400), "task-2", "task_planning");
  auto add = [&](const std::string& run, const std::string& text, core::Time at) {
    ChatMessage m = NewMessage(NewChatMessageID(), "cs-1", {{"role", "assistant"}, {"content", text}}, at);
    m.run_id = run;
    ASSERT_TRUE(Conversations(*ts_).AppendChatMessage(m));
  };
  // The newest run has no message yet: nothing (the older run is not used).
  add("run-old", "old plan", At(1797422050));
  EXPECT_FALSE(Conversations(*ts_).LatestTaskPlanningMessage("task-1").value());

  // Within the chosen run created_at decides, not the identifier as in ListChatMessages. The
  // second message has the larger id but was created 40 seconds earlier, so the first one is
  // expected.
  add("run-new", "later by time", At(1797422190));
  add("run-new", "earlier by time", At(1797422150));  // larger id, earlier created_at
  add("run-running", "running", At(1797422250));
  add("run-exec", "exec", At(1797422350));
  add("run-other", "other task", At(1797422450));

  auto latest = Conversations(*ts_).LatestTaskPlanningMessage("task-1");
  ASSERT_TRUE(latest) << latest.error().Message();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((**latest).message->at("content"), "later by time");
  ASSERT_TRUE((**latest).started_at);
  EXPECT_EQ(*(**latest).started_at, At(1797422100));
  EXPECT_FALSE(Conversations(*ts_).LatestTaskPlanningMessage("task-none").value());
}

// With both tables dropped, the operations fail in the database, and their texts combine a prefix
// of their own with SQLite's message. The prefixes show which step failed.
TEST(ChatSessionTest, ReadFailuresAreWrapped) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Conversations(*ts).CreateChatSession(NewSession("cs-1", "u-1")));
  {
    auto s = ts.Raw();
    ASSERT_TRUE(s.ExecScript("DROP TABLE chat_messages; DROP TABLE chat_sessions;"));
  }
  // The generic parameter lets one helper take both results with a value and plain statuses.
  // Success turns into a visible text, so an unexpected one fails the comparison instead of
  // reading a missing error.
  auto text = [](const auto& r) { return r ? std::string("<ok>") : r.error().Message(); };
  EXPECT_EQ(text(Conversations(*ts).GetChatSession("cs-1")), "查询会话 \"cs-1\" 失败: no such table: chat_sessions");
  EXPECT_EQ(text(Conversations(*ts).ListChatSessionsByUser("u-1")),
            "查询用户 \"u-1\" 的会话列表失败: no such table: chat_sessions");
  EXPECT_EQ(text(Conversations(*ts).ListChatSessionsByProject("p")),
            "查询 Project \"p\" 的会话失败: no such table: chat_sessions");
  EXPECT_EQ(text(Conversations(*ts).RequireWritableConversation("u-1", "cs-1")),
            "检查 Conversation 写入状态失败: no such table: chat_sessions");
  EXPECT_EQ(text(Conversations(*ts).ArchiveConversation("u-1", "p", "cs-1", At(1))),
            "查询待归档 Conversation 失败: no such table: chat_sessions");
  EXPECT_EQ(text(Conversations(*ts).ArchiveChatSession("u-1", "p", "cs-1", At(1))),
            "归档会话 \"cs-1\" 失败: no such table: chat_sessions");
  EXPECT_EQ(text(Conversations(*ts).TouchChatSession("cs-1", At(1))),
            "更新会话 \"cs-1\" 活动时间失败: no such table: chat_sessions");
  EXPECT_EQ(text(Conversations(*ts).UpdateChatSessionTitle("cs-1", "t")),
            "更新会话 \"cs-1\" 标题失败: no such table: chat_sessions");
  // Policies and agent models are deleted first and their tables still exist, so the failure
  // arises at the messages. The call stops there, and the error does not mention chat_sessions
  // although that table is gone too.
  EXPECT_EQ(text(Conversations(*ts).DeleteChatSession("cs-1")),
            "删除会话 \"cs-1\" 的消息失败: no such table: chat_messages");
  EXPECT_EQ(
      text(Conversations(*ts).AppendChatMessage(NewMessage("msg-1", "cs-1", {{"role", "user"}, {"content", ""}}))),
      "写入会话 \"cs-1\" 的消息失败: no such table: chat_messages");
  EXPECT_EQ(text(Conversations(*ts).ListChatMessages("cs-1", 0, 0)), "查询会话消息失败: no such table: chat_messages");
  EXPECT_EQ(text(Conversations(*ts).CountChatMessages("cs-1")),
            "统计会话 \"cs-1\" 的消息数失败: no such table: chat_messages");
  // The project is looked up before the insert, and the projects are still there, so the first
  // failure is the insert into chat_sessions.
  EXPECT_EQ(text(Conversations(*ts).CreateChatSession(NewSession("cs-2", "u-1"))),
            "创建会话 \"cs-2\" 失败: no such table: chat_sessions");
}

}  // namespace
}  // namespace talveron::store
