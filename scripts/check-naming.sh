#!/usr/bin/env bash
# Checks the naming rules of docs/conventions.md (.clang-tidy) with clang-tidy.
#
#   scripts/check-naming.sh            the C++ files changed since the merge base
#                                      with main (on main itself: since the first
#                                      parent), plus any uncommitted change
#   scripts/check-naming.sh --all      every file of the tree (slow: minutes)
#   scripts/check-naming.sh FILE...    these files
#   scripts/check-naming.sh --update   writes the names of scripts/naming-keep.txt
#                                      into .clang-tidy
#
# BASE=<rev> sets the revision the changes are taken from; BUILD_DIR (default
# build) is configured first for its compile database; JOBS (default nproc)
# parallel clang-tidy runs. A change that leaves a file's words as they were
# (formatting) is not checked again. Prints each violation; fails when there is
# one, or when .clang-tidy is out of step with naming-keep.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
TIDY=${CLANG_TIDY:-clang-tidy-19}
KEEP=scripts/naming-keep.txt

# The allow-list as one alternation; names are plain identifiers.
keep_alternation() {
  local names
  names=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$KEEP" | grep -v '^$' | sort -u)
  if grep -qvE '^[A-Za-z_][A-Za-z0-9_]*$' <<<"$names"; then
    echo "check-naming: $KEEP holds a line that is not a name" >&2
    exit 2
  fi
  paste -sd'|' <<<"$names"
}

# .clang-tidy with the KeepRegexp block rewritten from naming-keep.txt.
render_config() {
  local alt
  alt=$(keep_alternation)
  awk -v alt="$alt" '
    /# KeepRegexp begin/ {
      print
      print "  readability-identifier-naming.FunctionIgnoredRegexp: '\''^BM_[A-Za-z0-9]+$|^(" alt ")$'\''"
      print "  readability-identifier-naming.MethodIgnoredRegexp: '\''^[a-z][a-z0-9_]*$|^(" alt ")$'\''"
      print "  readability-identifier-naming.GlobalConstantIgnoredRegexp: '\''^Err[A-Z][A-Za-z0-9]*$'\''"
      skip = 1
      next
    }
    /# KeepRegexp end/ { skip = 0 }
    !skip { print }
  ' .clang-tidy
}

if [ "${1:-}" = "--update" ]; then
  tmp=$(mktemp)
  render_config >"$tmp"
  cat "$tmp" >.clang-tidy
  rm -f "$tmp"
  echo "check-naming: .clang-tidy updated from $KEEP"
  exit 0
fi

if ! diff -q <(render_config) .clang-tidy >/dev/null; then
  echo "check-naming: .clang-tidy is out of step with $KEEP; run scripts/check-naming.sh --update" >&2
  exit 1
fi

if ! command -v "$TIDY" >/dev/null; then
  echo "check-naming: $TIDY is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

is_cxx() { [[ "$1" =~ \.(cpp|h)$ ]]; }
in_tree() { [[ "$1" =~ ^(bench|cmd|internal|pkg|testing)/ ]]; }

# The files to check, relative to the root.
files=()
all=0
if [ "${1:-}" = "--all" ]; then
  all=1
  mapfile -t files < <(bash scripts/cxx-files.sh | grep -E '^(bench|cmd|internal|pkg|testing)/')
elif [ $# -gt 0 ]; then
  for f in "$@"; do files+=("${f#"$ROOT"/}"); done
else
  base=${BASE:-}
  if [ -z "$base" ]; then
    main_ref=main
    git rev-parse -q --verify main >/dev/null || main_ref=origin/main
    base=$(git merge-base HEAD "$main_ref" 2>/dev/null || true)
    if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
      base=$(git rev-parse -q --verify HEAD^1 || true)
    fi
  fi
  if [ -n "$base" ]; then
    words() { grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort; }
    while read -r f; do
      # A change that leaves the file's words as they were (formatting,
      # reordered lines) brings no new name.
      if git cat-file -e "$base:$f" 2>/dev/null &&
        cmp -s <(git show "$base:$f" | words) <(words <"$f"); then
        continue
      fi
      files+=("$f")
    done < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h' '*.cc' '*.hpp' |
      grep -E '^(bench|cmd|internal|pkg|testing)/' || true)
  fi
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-naming: no C++ file to check"
  exit 0
fi

# The compile database (and the unity batches) of the current sources, as
# scripts/test.sh configures them.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# A compile database with one entry per unit to analyse. A header is
# analysed through the source beside it (or another source of its folder).
# A source of a unity batch is analysed alone with its batch's command, or,
# when several sources of one batch are to be checked, through the batch
# itself: the batch parses the shared headers once.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$ROOT" "$BUILD_DIR" "$work" "$all" "${files[@]}" <<'EOF'
import json, os, re, sys

root, build, work, all_files, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1", sys.argv[5:]
db = json.load(open(os.path.join(build, "compile_commands.json")))

# Source (relative path) -> the entry that compiles it (a batch or its own).
entry_of = {}
include_re = re.compile(r'#include\s+"([^"]+)"')
for entry in db:
    path = entry["file"]
    if "/Unity/unity_" in path:
        for line in open(path):
            m = include_re.search(line)
            if m:
                entry_of.setdefault(os.path.relpath(m.group(1), root), entry)
    else:
        entry_of.setdefault(os.path.relpath(path, root), entry)

def retarget(entry, source):
    absolute = os.path.join(root, source)
    out = dict(entry)
    if "arguments" in out:
        out["arguments"] = [absolute if a == entry["file"] else a for a in out["arguments"]]
    else:
        out["command"] = out["command"].replace(entry["file"], absolute)
    out["file"] = absolute
    return out

units = []
if all_files:
    units = [e for e in db if "/cmake/" not in e["file"]]
else:
    wanted = set()
    for f in files:
        pick = f if f.endswith((".cpp", ".cc")) and f in entry_of else None
        if f.endswith(".h"):
            stem = f[:-2]
            pick = next((c for c in (stem + ".cpp", stem + "_test.cpp") if c in entry_of), None)
            if pick is None:
                folder = os.path.dirname(f)
                pick = min((s for s in entry_of if os.path.dirname(s) == folder and s.endswith(".cpp")), default=None)
        if pick is None:
            print(f"check-naming: no source of the build compiles {f}; skipped", file=sys.stderr)
            continue
        wanted.add(pick)
    by_entry = {}
    for src in sorted(wanted):
        by_entry.setdefault(entry_of[src]["file"], []).append(src)
    for path, sources in by_entry.items():
        entry = entry_of[sources[0]]
        if "/Unity/unity_" in path and len(sources) >= 3:
            units.append(entry)
        else:
            units.extend(retarget(entry, s) for s in sources)

json.dump(units, open(os.path.join(work, "compile_commands.json"), "w"))
with open(os.path.join(work, "targets"), "w") as out:
    out.write("".join(u["file"] + "\n" for u in units))
with open(os.path.join(work, "report_only"), "w") as out:
    out.write("" if all_files else "".join(os.path.join(root, f) + ":\n" for f in files))
EOF

if [ ! -s "$work/targets" ]; then
  echo "check-naming: no C++ file to check"
  exit 0
fi

# Only naming findings count: clang cannot compile every construct g++ takes
# (a compile error there is no naming finding and is left to the compiler).
xargs -a "$work/targets" -P "$JOBS" -n 1 "$TIDY" -p "$work" --quiet 2>/dev/null |
  grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): .*\[readability-identifier-naming' |
  sort -u >"$work/found" || true
if [ -s "$work/report_only" ]; then
  grep -F -f "$work/report_only" "$work/found" >"$work/report" || true
else
  cp "$work/found" "$work/report"
fi
if [ -s "$work/report" ]; then
  sed -e "s#^$ROOT/##" -e 's/ \[readability-identifier-naming.*//' "$work/report"
  echo "check-naming: $(wc -l <"$work/report") name(s) against docs/conventions.md (Names)" >&2
  exit 1
fi
echo "check-naming: ${#files[@]} file(s) follow the naming rules"
