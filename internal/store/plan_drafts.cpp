// Plan drafts: validation, decoding and the replacement of a workflow's plan.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/store/workflows.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::store {

namespace {

bool IsBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Wraps every refusal around ErrInvalidState, so the refusals in validateDraft share one
// underlying error and differ only in their message.
core::Status Invalid(const char* reason) { return core::Fail(core::Error::Wrap(reason, ErrInvalidState)); }

// Kahn's algorithm over the nodes; true when every node can be removed.
// deps holds (dependent, prerequisite) pairs naming known nodes; a
// repeated edge counts each time.
bool Acyclic(const std::vector<std::string>& nodes, const std::vector<std::pair<std::string, std::string>>& deps) {
  // pending holds how many prerequisites of a node are still unremoved. With pairs (b,a) and
  // (c,b), a starts at 0 and its removal frees b, which frees c: 3 removed of 3. Adding (a,c)
  // leaves no node at 0, so nothing is removed and the result is false.
  std::map<std::string, int> pending;
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& n : nodes) pending[n] = 0;
  for (const auto& [dependent, prerequisite] : deps) {
    // Counter and list must grow together. The pair (b,a) given twice sets pending[b] to 2 and
    // lists b twice under a, so removing a brings it to 0 exactly once.
    ++pending[dependent];
    dependents[prerequisite].push_back(dependent);
  }
  std::deque<std::string> queue;
  for (const auto& n : nodes) {
    if (pending[n] == 0) queue.push_back(n);
  }
  size_t removed = 0;
  while (!queue.empty()) {
    std::string n = std::move(queue.front());
    queue.pop_front();
    ++removed;
    for (const auto& d : dependents[n]) {
      if (--pending[d] == 0) queue.push_back(d);
    }
  }
  // Nodes on a circle, or behind one, never reach 0 and are missing from the count. The comparison
  // relies on distinct names in nodes, which validateDraft ensures by refusing duplicates first.
  // An empty list passes as 0 == 0.
  return removed == nodes.size();
}

}  // namespace

// ---- validation ----

core::Status validateDraft(WorkflowDraft& draft) {
  // The draft is changed in place while it is checked: roles are trimmed and missing identifiers
  // filled in. Checking stops at the first failure, so a refused draft may already be partly
  // changed.
  if (IsBlank(draft.goal)) return Invalid("goal 不能为空");

  std::set<std::string> task_ids;
  std::vector<std::string> task_order;
  for (auto& task : draft.tasks) {
    if (IsBlank(task.goal)) return Invalid("Task goal 不能为空");
    // Trimmed in the draft itself because ReplacePlanTx stores the role as it finds it. Testing
    // for empty afterwards also refuses a role made of white space only.
    task.required_role = std::string(core::TrimSpace(task.required_role));
    if (task.required_role.empty()) return Invalid("Task required_role 不能为空");
    if (task.id.empty()) task.id = core::NewID(kTaskIDPrefix);
    if (!task_ids.insert(task.id).second) return Invalid("Task ID 重复");
    task_order.push_back(task.id);

    // Started afresh for each task, so two tasks may use the same subtask identifier;
    // ReplacePlanTx gives the later one a new identifier when it writes the plan.
    std::set<std::string> sub_ids;
    std::vector<std::string> sub_order;
    for (auto& sub : task.subtasks) {
      if (IsBlank(sub.goal)) return Invalid("SubTask goal 不能为空");
      if (sub.kind != kSubTaskKindRobotSkill && sub.kind != kSubTaskKindAgentStep) {
        return Invalid("SubTask kind 只能是 robot_skill 或 agent_step");
      }
      if (sub.id.empty()) sub.id = core::NewID(kSubTaskIDPrefix);
      if (!sub_ids.insert(sub.id).second) return Invalid("SubTask ID 重复");
      sub_order.push_back(sub.id);
    }

    // Needs a second pass, since a subtask may depend on one listed after it and sub_ids is
    // complete only now. A prerequisite that belongs only to another task is refused as unknown.
    std::vector<std::pair<std::string, std::string>> sub_edges;
    for (const auto& sub : task.subtasks) {
      for (const auto& dep : sub.depends_on) {
        if (dep == sub.id) return Invalid("SubTask 不能依赖自身");
        if (!sub_ids.contains(dep)) return Invalid("SubTask 前置依赖不存在");
        sub_edges.emplace_back(sub.id, dep);
      }
    }
    // A circle among the subtasks would leave all of its members waiting
    // for ever, so the plan is refused here rather than stalling later.
    if (!Acyclic(sub_order, sub_edges)) return Invalid("SubTask 依赖存在环");
  }

  // Checked after the loop over the tasks so that a dependency can name tasks in any order. The
  // checks on both ends also give Acyclic the known nodes it requires.
  std::vector<std::pair<std::string, std::string>> edges;
  for (const auto& dep : draft.dependencies) {
    if (dep.task_id == dep.depends_on_task_id) return Invalid("Task 不能依赖自身");
    if (!task_ids.contains(dep.task_id)) return Invalid("依赖目标 Task 不存在");
    if (!task_ids.contains(dep.depends_on_task_id)) return Invalid("前置 Task 不存在");
    edges.emplace_back(dep.task_id, dep.depends_on_task_id);
  }
  if (!Acyclic(task_order, edges)) return Invalid("Task 依赖存在环");
  return core::Ok();
}

// ---- plan replacement ----

core::Status ReplacePlanTx(Conn& tx, const Workflow& workflow, const WorkflowDraft& draft, core::Time now) {
  // Expects a draft that has passed validateDraft, with identifiers filled in and distinct within
  // their scope. Nothing here commits or rolls back, and an error can come after the old plan has
  // been deleted, so the caller must roll back the transaction to keep that plan.
  const std::string& wf = workflow.id;

  // The order matters: subtasks and their dependencies are found through the tasks table, so
  // deleting the tasks first would leave those rows behind with nothing to select them by. Each
  // statement takes the workflow identifier as its single argument.
  static constexpr const char* kDeletes[] = {
      "DELETE FROM task_dependencies WHERE workflow_id = ?",
      "DELETE FROM subtask_dependencies WHERE task_id IN (SELECT id FROM tasks WHERE workflow_id = ?)",
      "DELETE FROM subtasks WHERE task_id IN (SELECT id FROM tasks WHERE workflow_id = ?)",
      "DELETE FROM tasks WHERE workflow_id = ?",
  };
  for (const char* sql : kDeletes) {
    if (auto del = tx.Exec(sql, {wf}); !del) return core::Fail(del.error());
  }

  auto count = [&](const char* sql, const std::vector<Arg>& args) -> core::Result<int64_t> {
    int64_t n = 0;
    auto found = tx.QueryRow(sql, args, [&](const Row& r) {
      n = r.Int(0);
      return core::Ok();
    });
    if (!found) return core::Fail(found.error());
    return n;
  };

  // Every task identifier is settled before any task is written, so the
  // dependencies can be translated afterwards.
  std::map<std::string, std::string> task_ids;
  for (const auto& task : draft.tasks) {
    // The workflow's own old tasks are already deleted, so a draft that reuses their identifiers
    // keeps them. The context identifier is tested too because it is derived from the task
    // identifier and written with the row.
    auto n = count("SELECT COUNT(*) FROM tasks WHERE id = ? OR context_id = ?",
                   {task.id, std::string(kTaskContextPrefix) + task.id});
    if (!n) return core::Fail(n.error());
    // If "t1" is taken, the map sends "t1" to a fresh identifier, and dependencies that name "t1"
    // follow it there.
    task_ids[task.id] = *n != 0 ? core::NewID(kTaskIDPrefix) : task.id;
  }

  int64_t position = 0;
  for (const auto& task : draft.tasks) {
    const std::string& task_id = task_ids[task.id];
    Task row;
    row.id = task_id;
    row.workflow_id = wf;
    row.position = position;
    row.required_role = task.required_role;
    row.required_capabilities = RawOrJson(task.required_capabilities, "[]");
    row.resource_requirements = RawOrJson(task.resource_requirements, "{}");
    // validateDraft only tests that the goal is not blank and leaves its white space in place, so
    // it is trimmed here.
    row.goal = std::string(core::TrimSpace(task.goal));
    row.input = RawOrJson(task.input, "{}");
    row.completion_criteria = RawOrJson(task.completion_criteria, "[]");
    row.status = std::string(kWorkStatusPending);
    // Built from the settled identifier, not from the one in the draft, so that it matches the
    // task row after a renaming.
    row.context_id = std::string(kTaskContextPrefix) + task_id;
    row.created_at = now;
    row.updated_at = now;
    if (auto ins = InsertNewTaskTx(tx, row); !ins) return core::Fail(core::Error::Wrap("创建 Task 失败", ins.error()));
    ++position;

    // Subtask identifiers are unique over all tasks; one already taken
    // (also by an earlier task of this draft) gets a new identifier.
    std::map<std::string, std::string> sub_ids;
    // Runs inside the task loop so that the count sees subtasks inserted for earlier tasks. If two
    // tasks both bring "s1" and it was free, the first keeps it and the second finds a count of 1
    // and gets a new one. All identifiers of the task are settled before its first edge is
    // written.
    for (const auto& sub : task.subtasks) {
      auto n = count("SELECT COUNT(*) FROM subtasks WHERE id = ?", {sub.id});
      if (!n) return core::Fail(n.error());
      sub_ids[sub.id] = *n != 0 ? core::NewID(kSubTaskIDPrefix) : sub.id;
    }

    int64_t sub_position = 0;
    for (const auto& sub : task.subtasks) {
      const std::string& sub_id = sub_ids[sub.id];
      if (auto sins = InsertNewSubTaskTx(tx, NewSubTask(sub, sub_id, task_id, sub_position, now)); !sins) {
        return core::Fail(core::Error::Wrap("创建 SubTask 失败", sins.error()));
      }
      ++sub_position;

      // A prerequisite named twice is one edge.
      std::set<std::string> written;
      // An edge may be written before the row of its prerequisite when that subtask comes later in
      // the list; its final identifier is already in sub_ids.
      for (const auto& dep : sub.depends_on) {
        auto it = sub_ids.find(dep);
        const std::string& dep_id = it != sub_ids.end() ? it->second : dep;
        // Compared after translation, on the identifiers that are really stored. Repeats get this
        // far because validateDraft accepts them.
        if (!written.insert(dep_id).second) continue;
        auto dins =
            tx.Exec("INSERT INTO subtask_dependencies (task_id, subtask_id, depends_on_subtask_id) VALUES (?, ?, ?)",
                    {task_id, sub_id, dep_id});
        if (!dins) return core::Fail(core::Error::Wrap("创建 SubTask 依赖失败", dins.error()));
      }
    }
  }

  // Holds translated pairs for the whole workflow, so the same dependency listed twice is inserted
  // once.
  std::set<std::pair<std::string, std::string>> written;
  for (const auto& dep : draft.dependencies) {
    auto resolve = [&](const std::string& id) {
      auto it = task_ids.find(id);
      return it != task_ids.end() ? it->second : id;
    };
    std::pair<std::string, std::string> edge{resolve(dep.task_id), resolve(dep.depends_on_task_id)};
    if (!written.insert(edge).second) continue;
    auto ins = tx.Exec("INSERT INTO task_dependencies (workflow_id, task_id, depends_on_task_id) VALUES (?, ?, ?)",
                       {wf, edge.first, edge.second});
    if (!ins) return core::Fail(ins.error());
  }
  return core::Ok();
}

// ---- decoding ----

core::Status FromJson(const core::Json& value, TaskDependency& d) { return kTaskDependencyFields.FromJson(value, d); }
// Reads the value as it stands. To keep the document text of raw fields, KeepRawText must have run
// on the value first, as ParseSubTaskDrafts does.
core::Status FromJson(const core::Json& value, SubTaskDraft& d) { return kSubTaskDraftFields.FromJson(value, d); }
core::Status FromJson(const core::Json& value, TaskDraft& d) { return kTaskDraftFields.FromJson(value, d); }

namespace {

// The drafts are read through their field tables from the parsed document.
// Before that, the raw fields of the parsed value are replaced by raw values
// holding their text from the document, so they keep the text exactly (a
// parsed 1.50 would be written back as 1.5). The spans walked here belong to
// a document that has already parsed as JSON.

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWs(std::string_view t, size_t i) {
  while (i < t.size() && IsWs(t[i])) ++i;
  return i;
}

// Expects i on the opening quote and returns the index after the closing one. A backslash skips
// two characters, so an escaped quote does not end the string: for "a\"b" the scan goes 1, 2, 4, 5
// and returns 6. Without a closing quote the result is the end of the text.
size_t SkipString(std::string_view t, size_t i) {
  ++i;  // opening quote
  while (i < t.size()) {
    if (t[i] == '\\') {
      i += 2;
    } else if (t[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return t.size();
}

// Returns the index just after the value starting at i. One depth counter serves both bracket
// kinds, which is enough because parsed JSON nests correctly. Strings are skipped whole so that
// brackets inside them don't count: {"a":[1,"]"]} returns 13, its full length. Other values end at
// a comma, a closing bracket or white space.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}' && !IsWs(t[i])) ++i;
  return i;
}

// The members of an object's text, each key with the text of its value; a
// key given twice keeps its last value, as parsing does.
std::map<std::string, std::string_view> ObjectMembers(std::string_view span) {
  // The values are views into span and stay valid only as long as the text behind it.
  std::map<std::string, std::string_view> out;
  if (span.empty() || span.front() != '{') return out;
  size_t i = SkipWs(span, 1);
  while (i < span.size() && span[i] != '}') {
    size_t key_end = SkipString(span, i);
    // The key is parsed rather than cut out, so that a key written with escapes still matches the
    // field name.
    auto key = core::Parse(span.substr(i, key_end - i));
    i = SkipWs(span, key_end);
    // For { "a" : 1.50 } the key ends at 5, the colon is at 6, the value starts at 8 and ends at
    // 12, which gives the text 1.50.
    i = SkipWs(span, i + 1);  // ':'
    size_t value_end = SkipValue(span, i);
    if (key && key->is_string()) out[key->get<std::string>()] = span.substr(i, value_end - i);
    i = SkipWs(span, value_end);
    if (i < span.size() && span[i] == ',') i = SkipWs(span, i + 1);
  }
  return out;
}

// The texts of a list's items.
std::vector<std::string_view> ListItems(std::string_view span) {
  // Items keep the order of the document, so KeepRawText can pair them by index with the parsed
  // array.
  std::vector<std::string_view> out;
  if (span.empty() || span.front() != '[') return out;
  size_t i = SkipWs(span, 1);
  while (i < span.size() && span[i] != ']') {
    size_t end = SkipValue(span, i);
    out.push_back(span.substr(i, end - i));
    i = SkipWs(span, end);
    if (i < span.size() && span[i] == ',') i = SkipWs(span, i + 1);
  }
  return out;
}

// Links a draft type to its field table. The general template has no definition, and DraftList
// uses that to tell draft types from others.
template <typename T>
struct DraftTable;
template <>
struct DraftTable<WorkflowDraft> {
  static constexpr const auto& kFields = kWorkflowDraftFields;
};
template <>
struct DraftTable<TaskDraft> {
  static constexpr const auto& kFields = kTaskDraftFields;
};
template <>
struct DraftTable<SubTaskDraft> {
  static constexpr const auto& kFields = kSubTaskDraftFields;
};

template <typename T>
struct DraftList : std::false_type {};
template <typename T>
  requires requires { DraftTable<T>::kFields; }
// Chosen only for vectors whose item type has a DraftTable. A new nested draft type needs its own
// specialization, or KeepRawText will not go down into it and its raw fields keep their parsed
// form.
struct DraftList<std::vector<T>> : std::true_type {
  using Item = T;
};

// Puts the document text of every raw field of draft record T into value
// (the parsed form of span), going down into the lists of nested drafts.
template <typename T>
void KeepRawText(std::string_view span, core::Json& value) {
  if (!value.is_object()) return;
  // The span must start at the opening brace; with white space in front, ObjectMembers would
  // return nothing and no text would be kept. ParseDocument and ListItems both deliver spans
  // without it.
  const auto members = ObjectMembers(span);
  DraftTable<T>::kFields.ForEach([&](const auto& field) {
    using M = typename std::remove_cvref_t<decltype(field)>::Member;
    auto member = members.find(std::string(field.key()));
    auto it = value.find(field.key());
    // An explicit null stays a parsed null instead of becoming raw text, and an absent field is
    // not added.
    if (member == members.end() || it == value.end() || it->is_null()) return;
    if constexpr (std::is_same_v<M, core::Json>) {
      *it = core::RawJSON(member->second);
    } else if constexpr (DraftList<M>::value) {
      if (!it->is_array()) return;
      const auto items = ListItems(member->second);
      for (size_t k = 0; k < items.size() && k < it->size(); ++k) {
        KeepRawText<typename DraftList<M>::Item>(items[k], (*it)[k]);
      }
    }
  });
}

// The parsed document with its raw fields' text kept, and its text without
// the white space around it.
struct Document {
  core::Json value;
  // A view into the caller's text, which must outlive the Document.
  std::string_view text;
};

core::Result<Document> ParseDocument(std::string_view text) {
  auto parsed = core::Parse(text);
  if (!parsed) return core::Fail(parsed.error());
  size_t b = SkipWs(text, 0);
  size_t e = text.size();
  while (e > b && IsWs(text[e - 1])) --e;
  return Document{std::move(*parsed), text.substr(b, e - b)};
}

template <typename T>
core::Result<T> DecodeDraft(std::string_view text) {
  auto doc = ParseDocument(text);
  if (!doc) return core::Fail(doc.error());
  // Has to come between parsing and FromJson, because the field table copies what it finds in the
  // value into the draft.
  KeepRawText<T>(doc->text, doc->value);
  T out;
  if (auto st = DraftTable<T>::kFields.FromJson(doc->value, out); !st) return core::Fail(st.error());
  return out;
}

}  // namespace

// Only decodes: identifiers, goals and dependencies are not checked until validateDraft runs.
core::Result<WorkflowDraft> ParseWorkflowDraft(std::string_view text) { return DecodeDraft<WorkflowDraft>(text); }

// Goes through text so that both entry points share one decoding path. The text kept for raw
// fields is therefore what Marshal writes, not that of an earlier document.
core::Result<WorkflowDraft> WorkflowDraftFromJson(const core::Json& value) {
  return ParseWorkflowDraft(core::Marshal(value));
}

core::Result<TaskDraft> ParseTaskDraft(std::string_view text) { return DecodeDraft<TaskDraft>(text); }

core::Result<SubTaskDraft> ParseSubTaskDraft(std::string_view text) { return DecodeDraft<SubTaskDraft>(text); }

core::Result<SubTaskDraft> SubTaskDraftFromJson(const core::Json& value) {
  return ParseSubTaskDraft(core::Marshal(value));
}

// A null document gives an empty list, while any other value that is not a list is an error. One
// bad item fails the whole call, and the message carries its index counted from 0, so the second
// item is reported as subtask drafts[1].
core::Result<std::vector<SubTaskDraft>> ParseSubTaskDrafts(std::string_view text) {
  auto doc = ParseDocument(text);
  if (!doc) return core::Fail(doc.error());
  std::vector<SubTaskDraft> out;
  if (doc->value.is_null()) return out;
  if (!doc->value.is_array()) return core::Fail(core::Error::New("subtask drafts: expected a JSON list"));
  const auto items = ListItems(doc->text);
  for (size_t k = 0; k < doc->value.size(); ++k) {
    core::Json& item = doc->value[k];
    // Done per item because the top level is a list, and KeepRawText handles only objects.
    if (k < items.size()) KeepRawText<SubTaskDraft>(items[k], item);
    SubTaskDraft draft;
    if (auto st = FromJson(item, draft); !st) {
      return core::Fail(core::Error::Wrap(fmt::format("subtask drafts[{}]", k), st.error()));
    }
    out.push_back(std::move(draft));
  }
  return out;
}

}  // namespace talveron::store
