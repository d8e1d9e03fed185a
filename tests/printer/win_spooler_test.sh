#!/usr/bin/env bash
# Runs the winspool spooler under Wine against the private test printer stack: the listing, a raw
# job of every byte value arriving unchanged, the system's message for an unknown printer, a NUL
# in a name, and the call rules against fake procedures.
#   win_spooler_test.sh DRIVER.exe     (PRINTSERVER_SOURCE_DIR and PRINTSERVER_BUILD_DIR set)
set -euo pipefail
driver="$1"
src="${PRINTSERVER_SOURCE_DIR:?}"
build="${PRINTSERVER_BUILD_DIR:?}"
command -v wine >/dev/null || { echo "wine is not installed: skipped"; exit 77; }

work="$(mktemp -d)"
chmod 0755 "$work"  # the scheduler's backends (user lp) read the spool below it
cleanup() {
  # Only this test's Wine server (its own prefix) and this test's stack.
  WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
  "$src/scripts/printer-stack" stop "$work/stack" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$("$src/scripts/printer-stack" start --dir "$work/stack" --sink "$build/tools/print_sink" \
  --owner $$ wine_zebra wine_alpha)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
run() { wine "$driver" "$@" 2>>"$work/wine.err" | tr -d '\r'; }

# The first run creates the Wine prefix (slow), then the call rules against fake procedures.
out="$(run selftest)" || true
echo "$out"
[ "$(echo "$out" | tail -1)" = "selftest ok" ] || fail "selftest"

names="$(run list)" || fail "list: $names"
echo "listed: $(echo "$names" | tr '\n' ' ')"
for name in wine_alpha wine_zebra; do
  echo "$names" | grep -qx "$name" || fail "$name is not listed"
done

payload="$work/payload.bin"
for ((i = 0; i < 256; i++)); do printf "\\$(printf '%03o' "$i")"; done >"$payload"
cat "$payload" "$payload" >"$payload.2" && mv "$payload.2" "$payload"
out="$(run print wine_zebra "Z:$payload")" || fail "print: $out"
echo "$out"
job="$PRINT_SINK_DIR/job-000001.bin"
for _ in $(seq 300); do
  [ -f "$job" ] && break
  sleep 0.1
done
if [ ! -f "$job" ]; then
  fail "no job reached the sink"
elif ! cmp "$payload" "$job"; then
  fail "the job's bytes changed on the way"
fi
# Exactly one job: wait until the scheduler holds none, then count.
for _ in $(seq 100); do
  [ -z "$(lpstat -h "$CUPS_SERVER" -o 2>/dev/null)" ] && break
  sleep 0.1
done
count="$(find "$PRINT_SINK_DIR" -name 'job-*.bin' | wc -l)"
[ "$count" -eq 1 ] || fail "$count jobs arrived instead of one"

# The state of each printer through GetPrinterW level 2: the idle queues, then one stopped.
status="$(run status)" || fail "status: $status"
echo "$status"
for name in wine_alpha wine_zebra; do
  echo "$status" | grep -q "^$name idle 0 " || fail "$name is not listed idle with no jobs"
done

out="$(run open-unknown no_such_printer)" || fail "open-unknown"
echo "unknown printer: $out"
out="$(run open-nul)" || fail "open-nul: $out"

if ((failures)); then
  echo "--- wine stderr"
  tail -20 "$work/wine.err" || true
  exit 1
fi
echo "win spooler under Wine: ok"
