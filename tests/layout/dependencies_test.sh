#!/usr/bin/env bash
# Checks the components' dependencies against the picture on the architecture page
# (docs/architecture.md, its ```mermaid block: one line per component, "name --> a & b & c", or
# "name" alone for one that uses no other): every include of another component's header is
# drawn there, every drawn dependency is still used, the picture has no cycle, and no test, fuzz
# target or benchmark compiles a component's source file itself (they link its library).
#   dependencies_test.sh [SOURCE_DIR]
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
page=$root/docs/architecture.md
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

declare -A listed=()
components=()
while IFS= read -r line; do
  line=$(sed -E 's/^[[:space:]]+//; s/[[:space:]]+$//' <<<"$line")
  case "$line" in "" | flowchart* | graph* | %%*) continue ;; esac
  if [[ "$line" =~ ^([a-z_0-9]+)$ ]]; then
    deps=""
  elif [[ "$line" =~ ^([a-z_0-9]+)\ --\>\ ([a-z_0-9 \&]+)$ ]]; then
    deps=$(tr -d '&' <<<"${BASH_REMATCH[2]}")
  else
    fail "architecture page: '$line' is neither 'name' nor 'name --> a & b'"
    continue
  fi
  name=${BASH_REMATCH[1]}
  components+=("$name")
  listed[$name]=" $(echo $deps) "
done < <(sed -n '/^```mermaid$/,/^```$/{/^```/d;p}' "$page")
((${#components[@]})) || { echo "FAIL: no dependency picture on $page"; exit 1; }

# Every folder under src/ is a component on the list, and the other way round.
for dir in "$root"/src/*/; do
  c=$(basename "$dir")
  [ -n "${listed[$c]+x}" ] || fail "src/$c is not on the architecture page's picture"
done
for c in "${components[@]}"; do
  [ -d "$root/src/$c" ] || fail "the architecture page draws $c, which is not a folder of src/"
done

pairs=()
for c in "${components[@]}"; do
  [ -d "$root/src/$c" ] || continue
  # The components this one's files include ("other/file.h"), itself aside.
  used=$(grep -rhoE '^#include "[a-z_0-9]+/' "$root/src/$c" --include='*.h' --include='*.cpp' \
           --include='*.inc' | sed -E 's/^#include "([a-z_0-9]+)\/$/\1/' | sort -u | grep -vx "$c" || true)
  for d in $used; do
    [ -d "$root/src/$d" ] || continue  # a library's own folder, e.g. "isa-l/"
    [[ "${listed[$c]}" == *" $d "* ]] || fail "$c includes $d, which the architecture page does not draw for it"
  done
  for d in ${listed[$c]}; do
    grep -qx "$d" <<<"$used" || fail "the architecture page draws $c --> $d, but no file of src/$c includes src/$d"
    pairs+=("$c $d")
  done
done

# tsort reports a cycle on standard error.
if ((${#pairs[@]})); then
  if cycle=$(printf '%s\n' "${pairs[@]}" | tsort 2>&1 >/dev/null) && [ -z "$cycle" ]; then :; else
    fail "the dependencies have a cycle: $(tr '\n' ' ' <<<"$cycle")"
  fi
fi

# Tests, fuzz targets and benchmarks link libraries; none compiles a file of src/ again. The one
# exception is a program cross-compiled for Windows inside the Linux build (the winspool driver
# run under Wine), which cannot link the Linux build's libraries: its lines carry win_sources.
while IFS= read -r hit; do
  fail "compiles a component's source itself: $hit"
done < <(grep -rnE 'src/[a-z_0-9]+/[a-z_0-9]+\.cpp' "$root/tests" "$root/fuzz" "$root/bench" \
           --include=CMakeLists.txt --include='*.cmake' | sed "s|^$root/||" |
         grep -vE '^tests/printer/CMakeLists.txt:[0-9]+:.*(win_sources|src/(printer|sys)/[a-z_0-9]+\.cpp)' || true)

if ((failures)); then
  echo "$failures problem(s)"
  exit 1
fi
echo "ok: ${#components[@]} components, ${#pairs[@]} dependencies, no cycle"
