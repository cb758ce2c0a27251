#!/usr/bin/env bash
# Checks the mechanical layout rules of docs/conventions.md:
#   1. pkg/ never includes internal/;
#   2. the store (internal/store) includes only pkg/, internal/store/, the
#      robot runtime records (internal/robotruntime/records/) and system or
#      library headers;
#   3. no "@@" marker is left in pkg, internal, cmd or testing;
#   4. no test helper reaches the product: a product source never includes a
#      *_testing.h header, no *_testing.cpp is built into a product library
#      or program, and no package's product library carries a test helper
#      (a source that includes gtest/gmock or is named test*/…testutil…);
#   5. below the transports nothing includes internal/ws/: the application
#      services, workflow, interaction, agent, aggregate, event, robot and
#      simulation publish and read events through the event vocabulary
#      beside the bus (internal/event/), and their CMakeLists.txt do not
#      link talveron::ws;
#   6. the robot tools (internal/agent/robottools) reach the robot service
#      through its tools' port (internal/robot/tool_port.h), which the
#      service implements itself: their product sources include of
#      internal/robot/ only that port, its error values and record headers;
#   7. the agent libraries (internal/agent/<name>) stand in layers, declared
#      below from the floor up: a file of one includes, and its
#      CMakeLists.txt names, only agent libraries of lower layers, never one
#      of its own layer or above (docs/architecture.md);
#   8. the transports (internal/server/, internal/ws/) reach the store only
#      through the application services (internal/app/): none of their
#      product sources includes internal/store/ or names store::. Their
#      tests and test helpers set up a database as the wiring does;
#   9. the whole store (internal/store/store.h) is included only by the
#      store, the bootstrap (internal/bootstrap/) and the programs (cmd/):
#      every other product source names the store areas it uses (runs.h,
#      conversations.h, …), and no product source of the other packages
#      names store::Store (the transports are held to rule 8). Tests and
#      test helpers may open a store.
#  10. real time is read only by the programs (cmd/) and the wiring
#      (internal/bootstrap/): no other product source of pkg/ or internal/
#      calls SystemClock(), the pilot's SteadyClock(), Time::Now() or a
#      std::chrono clock's now() (system_clock, steady_clock,
#      high_resolution_clock); a component takes a const core::Clock& (or
#      the pilot's ticker::WaitClock&) instead. The rare exception is a file
#      listed in scripts/check-layout-realtime.txt with its reason; an entry
#      without a reason, or naming no file, is itself a violation. Tests,
#      test helpers, testing/ and bench/ are not held to it.
# Prints one "file:line: problem" line per violation and exits 1 when there
# is any; exits 0 on a clean tree.
#
# Usage: scripts/check-layout.sh [ROOT]   (ROOT defaults to this checkout)
set -euo pipefail

ROOT=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$ROOT"

violations=0
report() {
  echo "$1"
  violations=$((violations + 1))
}

# The C++ files under the given folders (those that exist), sorted.
sources() {
  local dirs=()
  for d in "$@"; do [ -d "$d" ] && dirs+=("$d"); done
  [ ${#dirs[@]} -eq 0 ] && return 0
  find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.inc' \) | sort
}

# "<file>\t<line>\t<header>" for every #include of the given files.
includes() {
  [ $# -eq 0 ] && return 0
  awk '
    match($0, /^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]/) {
      s = substr($0, RSTART, RLENGTH)
      sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]/, "", s)
      sub(/[>"]$/, "", s)
      print FILENAME "\t" FNR "\t" s
    }' "$@"
}

# What the robot tools may include of internal/robot/: their port, its
# error values and the records that cross the port.
robot_records=(internal/robot/tool_port.h internal/robot/errors.h internal/robot/execution_start.h
  internal/robot/execution_stop.h internal/robot/skill_detail.h internal/robot/state_reader.h)

# Whether the first argument equals one of the others.
one_of() {
  local x=$1
  shift
  for y in "$@"; do [ "$x" = "$y" ] && return 0; done
  return 1
}

is_test_file() {
  case "${1##*/}" in
    *_test.cpp | *_test.cc | *_testing.h | *_testing.cpp | *_testing.cc) return 0 ;;
  esac
  return 1
}

# Every include of pkg, internal and cmd, read once.
mapfile -t files < <(sources pkg internal cmd)
mapfile -t all_includes < <(includes "${files[@]}")

# The folders whose CMakeLists.txt globs their *.cpp into a product library
# (talveron_package: all but *_test.cpp and *_testing.cpp) or a program
# (talveron_program: all but *_test.cpp).
declare -A product_kind=()
while IFS= read -r lists; do
  dir=${lists%/CMakeLists.txt}
  if grep -q 'talveron_package[[:space:]]*(' "$lists"; then
    product_kind[$dir]=package
  elif grep -q 'talveron_program[[:space:]]*(' "$lists"; then
    product_kind[$dir]=program
  fi
done < <(for d in pkg internal cmd; do [ -d "$d" ] && find "$d" -name CMakeLists.txt; done | sort)

# Whether a file is compiled into the product target of its folder.
in_product_target() {
  local f=$1 dir=${1%/*} name=${1##*/}
  local kind=${product_kind[$dir]:-}
  [ -n "$kind" ] || return 1
  case "$name" in
    *_test.cpp) return 1 ;;
    *_testing.cpp) [ "$kind" = program ] ;;
    *.cpp) return 0 ;;
    *) return 1 ;;
  esac
}

# The layers of the agent libraries, from the floor up. A library uses only
# those below it; the libraries of one layer do not use each other.
agent_layers=(
  "kernel profile builtin robottools"  # messages, chat models, streams, callbacks; leaves
  "framework model team"               # the tool loop; model drivers; teams
  "runner"                             # agent building, the runner, delegation
  "runtime"                            # conversations, runs, sessions
  "tasks"                              # workflow tasks
)
declare -A agent_layer=()
for i in "${!agent_layers[@]}"; do
  for lib in ${agent_layers[$i]}; do agent_layer[$lib]=$((i + 1)); done
done

# Checks one use of agent library `to` by agent library `from` at where.
check_agent_use() {
  local where=$1 from=$2 to=$3 what=$4
  [ "$from" = "$to" ] && return 0
  local lf=${agent_layer[$from]:-} lt=${agent_layer[$to]:-}
  if [ -z "$lf" ]; then
    report "$where: internal/agent/$from has no layer in the agent layers of scripts/check-layout.sh"
  elif [ -z "$lt" ]; then
    report "$where: internal/agent/$to has no layer in the agent layers of scripts/check-layout.sh"
  elif [ "$lt" -ge "$lf" ]; then
    report "$where: the agent library $from (layer $lf) $what of $to (layer $lt); an agent library uses only lower layers"
  fi
}

for entry in "${all_includes[@]}"; do
  f=${entry%%$'\t'*}
  rest=${entry#*$'\t'}
  line=${rest%%$'\t'*}
  header=${rest#*$'\t'}
  # Rule 1: pkg/ never includes internal/.
  if [[ $f == pkg/* && $header == internal/* ]]; then
    report "$f:$line: pkg/ includes \"$header\"; pkg/ never includes internal/"
  fi
  # Rule 2: what the store may include. Headers of this tree are named from
  # its root (pkg/, internal/, cmd/, testing/, bench/); anything else is a
  # system or library header.
  if [[ $f == internal/store/* ]]; then
    case "$header" in
      pkg/* | internal/store/* | internal/robotruntime/records/*) ;;
      internal/* | cmd/* | testing/* | bench/*)
        report "$f:$line: the store includes \"$header\"; it may include only pkg/, internal/store/ and internal/robotruntime/records/"
        ;;
    esac
  fi
  # Rule 5: below the transports nothing includes internal/ws/ (the store is
  # held to rule 2).
  if [[ $header == internal/ws/* ]]; then
    case "$f" in
      internal/app/* | internal/workflow/* | internal/interaction/* | internal/agent/* | internal/aggregate/* | \
        internal/event/* | internal/robot/* | internal/simulation/*)
        report "$f:$line: below the transports, includes \"$header\" of the WebSocket transport; events go through internal/event/"
        ;;
    esac
  fi
  # Rule 6: the robot tools reach the robot service through their port.
  if [[ $f == internal/agent/robottools/* && $header == internal/robot/* ]] && ! is_test_file "$f" &&
    ! one_of "$header" "${robot_records[@]}"; then
    report "$f:$line: the robot tools include \"$header\"; they reach the robot service through its tools' port (internal/robot/tool_port.h) and include of internal/robot/ only the port, its errors and records"
  fi
  # Rule 7 (includes): an agent library includes only lower layers.
  if [[ $f == internal/agent/*/* && $header == internal/agent/*/* ]]; then
    from=${f#internal/agent/}
    to=${header#internal/agent/}
    check_agent_use "$f:$line" "${from%%/*}" "${to%%/*}" "includes \"$header\""
  fi
  # Rule 8a: the transports include no store header.
  if [[ ($f == internal/server/* || $f == internal/ws/*) && $header == internal/store/* ]] && ! is_test_file "$f"; then
    report "$f:$line: a transport includes \"$header\"; internal/server/ and internal/ws/ reach the store through internal/app/"
  fi
  # Rule 4a: a product source never includes a *_testing.h header.
  if [[ $header == *_testing.h ]] && ! is_test_file "$f"; then
    report "$f:$line: product source includes the test helper \"$header\""
  fi
  # Rule 9: the whole store only in the store, the bootstrap and the
  # programs (pkg/ is refused by rule 1, the transports by rule 8a).
  if [[ $header == internal/store/store.h ]] && ! is_test_file "$f"; then
    case "$f" in
      internal/store/* | internal/bootstrap/* | cmd/* | pkg/* | internal/server/* | internal/ws/*) ;;
      *)
        report "$f:$line: includes the whole store \"$header\"; outside internal/store/, internal/bootstrap/ and cmd/ a product source takes the store areas it uses"
        ;;
    esac
  fi
  # Rule 4c (1): a product target's source does not use the test framework.
  if [[ $header == gtest/* || $header == gmock/* ]] && in_product_target "$f"; then
    report "$f:$line: a source of the product ${product_kind[${f%/*}]} of ${f%/*} includes \"$header\"; test helpers live in *_testing.cpp"
  fi
done

# Rule 9 (names): outside the store, the bootstrap and the programs no
# product source takes the whole store (the transports, which name nothing
# of the store, are held to rule 8b).
rule9_files=()
for f in "${files[@]}"; do
  is_test_file "$f" && continue
  case "$f" in
    internal/store/* | internal/bootstrap/* | cmd/* | pkg/* | internal/server/* | internal/ws/*) continue ;;
  esac
  rule9_files+=("$f")
done
while IFS= read -r hit; do
  report "$hit: names the whole store (store::Store); outside internal/store/, internal/bootstrap/ and cmd/ a component takes the store areas it uses"
done < <([ ${#rule9_files[@]} -eq 0 ] || grep -HnE '\bstore::Store\b' "${rule9_files[@]}" | cut -d: -f1,2 || true)

# Rule 10: real time only in the programs and the wiring. The allow-list
# holds "<file> <reason>" lines; "#" starts a comment line.
realtime_list=scripts/check-layout-realtime.txt
declare -A realtime_allowed=()
if [ -f "$realtime_list" ]; then
  n=0
  while IFS= read -r entry || [ -n "$entry" ]; do
    n=$((n + 1))
    entry=${entry%$'\r'}
    [[ $entry =~ ^[[:space:]]*(#|$) ]] && continue
    read -r path reason <<< "$entry"
    if [ -z "$reason" ]; then
      report "$realtime_list:$n: $path is allowed to read the real time without a reason"
    elif [ ! -f "$path" ]; then
      report "$realtime_list:$n: $path does not exist"
    else
      realtime_allowed[$path]=1
    fi
  done < "$realtime_list"
fi
realtime_held=()
for f in "${files[@]}"; do
  case "$f" in
    cmd/* | internal/bootstrap/*) continue ;;
  esac
  is_test_file "$f" && continue
  [ -n "${realtime_allowed[$f]:-}" ] && continue
  realtime_held+=("$f")
done
# One awk over every file held to the rule: "<file>:<line>:<call>" for
# each reading outside a // comment.
while IFS= read -r hit; do
  f=${hit%%:*}
  rest=${hit#*:}
  report "$f:${rest%%:*}: reads the real time (${rest#*:}); outside cmd/ and internal/bootstrap/ a component takes a const core::Clock& (exceptions: $realtime_list)"
done < <(
  [ ${#realtime_held[@]} -eq 0 ] || awk '
    {
      line = $0
      sub(/\/\/.*/, "", line)
      while (match(line, /(^|[^A-Za-z0-9_])((System|Steady)Clock\(\)|Time::Now\(\)|(system|steady|high_resolution)_clock::now\(\))/)) {
        call = substr(line, RSTART, RLENGTH)
        sub(/^[^A-Za-z]/, "", call)
        print FILENAME ":" FNR ":" call
        line = substr(line, RSTART + RLENGTH)
      }
    }' "${realtime_held[@]}"
)

# Rule 3: no "@@" markers.
for d in pkg internal cmd testing; do
  [ -d "$d" ] || continue
  while IFS= read -r hit; do
    report "${hit%%:@@*}: leftover \"@@\" marker"
  done < <(grep -rnI -o '@@' "$d" | sort -t: -k1,1 -k2,2n | uniq)
done

# Rule 5 (links): no package below the transports links the WebSocket
# library.
while IFS= read -r lists; do
  case "$lists" in
    internal/app/* | internal/workflow/* | internal/interaction/* | internal/agent/* | internal/aggregate/* | \
      internal/event/* | internal/robot/* | internal/simulation/* | internal/store/*) ;;
    *) continue ;;
  esac
  while IFS= read -r hit; do
    report "$lists:${hit%%:*}: below the transports, links the WebSocket library (talveron::ws)"
  done < <(sed 's/#.*//' "$lists" | grep -nE 'talveron::ws(_testing)?([^A-Za-z0-9_]|$)' || true)
done < <(find internal -name CMakeLists.txt 2>/dev/null | sort)

# Rule 8b: the transports name nothing of the store's namespace.
transport_files=()
for f in "${files[@]}"; do
  [[ $f == internal/server/* || $f == internal/ws/* ]] || continue
  is_test_file "$f" && continue
  transport_files+=("$f")
done
while IFS= read -r hit; do
  report "$hit: a transport names store::; internal/server/ and internal/ws/ reach the store through internal/app/"
done < <([ ${#transport_files[@]} -eq 0 ] || grep -Hn -E '(^|[^[:alnum:]_])store::' "${transport_files[@]}" | cut -d: -f1,2 || true)

# Rule 4b: no *_testing.cpp is named in a library or program other than a
# *_testing library or a *_test program.
while IFS= read -r hit; do report "$hit"; done < <(
  for d in pkg internal cmd testing; do [ -d "$d" ] && find "$d" -name CMakeLists.txt; done | sort |
    while IFS= read -r lists; do
      awk -v file="$lists" '
        function parens(s,   n, i, c) {
          n = 0
          for (i = 1; i <= length(s); i++) {
            c = substr(s, i, 1)
            if (c == "(") n++
            else if (c == ")") n--
          }
          return n
        }
        {
          line = $0
          sub(/#.*/, "", line)
          if (cmd == "") {
            if (!match(line, /(add_library|add_executable|target_sources)[[:space:]]*[(]/)) next
            cmd = substr(line, RSTART, RLENGTH)
            sub(/[[:space:]]*[(]$/, "", cmd)
            text = substr(line, RSTART + RLENGTH)
            start = FNR
            depth = 1 + parens(text)
          } else {
            text = text " " line
            depth += parens(line)
          }
          if (depth > 0) next
          split(text, words, /[[:space:]()]+/)
          target = ""
          for (i = 1; i in words; i++) if (words[i] != "") { target = words[i]; break }
          if (target !~ /_test(ing)?$/ && text ~ /_testing[.](cpp|cc)/) {
            print file ":" start ": " cmd "(" target " ...) builds a *_testing source into a product target"
          }
          cmd = ""
        }' "$lists"
    done
)

# Rule 4c (2): no test helper by its name in a product target: a
# *_testing.cpp in a program's folder, or a test* / *testutil* source in a
# package's folder.
for dir in $(printf '%s\n' "${!product_kind[@]}" | sort); do
  for f in "$dir"/*.cpp; do
    [ -e "$f" ] || continue
    in_product_target "$f" || continue
    name=${f##*/}
    if [[ $name == *_testing.cpp ]]; then
      report "$f:1: test helper built into the program of $dir"
    elif [[ $name == test* || $name == *testutil* ]]; then
      report "$f:1: test helper built into the product ${product_kind[$dir]} of $dir; name it *_testing.cpp"
    fi
  done
done

# Rule 7 (CMake): an agent library's CMakeLists.txt names only agent
# libraries of lower layers (talveron::agent_<name> and its _testing).
for lists in internal/agent/*/CMakeLists.txt; do
  [ -e "$lists" ] || continue
  from=${lists#internal/agent/}
  from=${from%%/*}
  while IFS=: read -r line name; do
    to=${name#talveron::agent_}
    to=${to%_testing}
    check_agent_use "$lists:$line" "$from" "$to" "names $name"
  done < <(sed 's/#.*//' "$lists" | grep -no 'talveron::agent_[a-z0-9_]*' || true)
done

if [ "$violations" -gt 0 ]; then
  echo "check-layout: $violations violation(s) of docs/conventions.md" >&2
  exit 1
fi
echo "check-layout: ok"
