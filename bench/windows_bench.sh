#!/usr/bin/env bash
# Figures of the Windows program, measured under Wine on this machine:
#   - the size of printserver.exe (and of the Linux release build beside it);
#   - start-up to first accepted connection, the Windows build under Wine next to the Linux
#     build, alternating A B A B, medians and their ratio; the start-up of an empty Windows
#     program under Wine is shown as the floor Wine itself costs;
#   - labels per second through the Windows build into the private printer stack (form posts,
#     one after another, until every job has reached the sink), next to the same labels handed
#     straight to the scheduler with lp, alternating, medians and their ratio.
# Environment: RUNS (start-ups and label rounds of each kind, default 9), LABELS (labels per
# round, default 50).
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"
runs="${RUNS:-9}"
labels="${LABELS:-50}"

scripts/windows-deps >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target printserver >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target printserver print_sink >/dev/null
win_exe=build/windows/src/app/printserver.exe
linux_exe=build/release/src/app/printserver

work="$(mktemp -d)"
chmod 0755 "$work"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
  "$src/scripts/printer-stack" stop "$work/stack" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export AWS_EC2_METADATA_DISABLED=true
unset DISPLAY WAYLAND_DISPLAY

eval "$("$src/scripts/printer-stack" start --dir "$work/stack" --sink build/release/tools/print_sink \
  --owner $$ bench_zebra)"
wine wineboot --init >/dev/null 2>&1 || true
wineserver -w
# Keep the Wine server up between runs, as on a desktop that has Wine running (the option takes
# its seconds attached: "-p60").
wineserver -p60
printf 'int main(void) { return 0; }\n' >"$work/empty.c"
x86_64-w64-mingw32-gcc-posix -mwindows -O2 "$work/empty.c" -o "$work/empty.exe"

now() { date +%s.%N; }
calc() { awk "BEGIN {print $1}"; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/win" "$work/linux"
cp "$win_exe" "$work/win/printserver.exe"
cp "$linux_exe" "$work/linux/printserver"
cp "$(dirname "$linux_exe")/printserver-tls.so" "$work/linux/"
port_win="$(free_port)"
port_linux="$(free_port)"
for kind in win linux; do
  port_var="port_$kind"
  printf '{"host": "127.0.0.1", "port": "%s", "printer": "bench_zebra", "open_browser": false}' \
    "${!port_var}" >"$work/$kind/config.json"
done

# Seconds from the start of the process to its first accepted connection; leaves it running.
start() {
  local kind=$1 port=$2 t0
  t0="$(now)"
  if [ "$kind" = win ]; then
    (cd "$work/win" && exec wine ./printserver.exe >/dev/null 2>&1) &
  else
    (cd "$work/linux" && exec ./printserver >/dev/null 2>&1) &
  fi
  pid=$!
  for _ in $(seq 3000); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      calc "$(now) - $t0"
      return
    fi
    sleep 0.01
  done
  echo "the $kind server did not start" >&2
  exit 1
}
stop() {
  curl -s --max-time 10 "http://127.0.0.1:$1/shutdown" >/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# First starts write the key pair (not timed).
start win "$port_win" >/dev/null && stop "$port_win"
start linux "$port_linux" >/dev/null && stop "$port_linux"

: >"$work/t_win"
: >"$work/t_linux"
: >"$work/t_empty"
for ((i = 0; i < runs; i++)); do
  start win "$port_win" >>"$work/t_win"
  stop "$port_win"
  start linux "$port_linux" >>"$work/t_linux"
  stop "$port_linux"
  t0="$(now)"
  wine "$work/empty.exe"
  calc "$(now) - $t0" >>"$work/t_empty"
done

jobs_at_sink() { find "$PRINT_SINK_DIR" -name 'job-*.bin' | wc -l; }
wait_jobs() {
  for _ in $(seq 6000); do
    [ "$(jobs_at_sink)" -ge "$1" ] && return
    sleep 0.01
  done
  echo "only $(jobs_at_sink) of $1 jobs arrived" >&2
  exit 1
}
label='^XA^FO50,50^A0N,50,50^FDBench label^FS^XZ'
printf '%s' "$label" >"$work/label.zpl"
b64="$(printf '%s' "$label" | base64 -w0)"
: >"$work/r_win"
: >"$work/r_lp"
start win "$port_win" >/dev/null
for ((i = 0; i < runs; i++)); do
  target=$(($(jobs_at_sink) + labels))
  t0="$(now)"
  for ((j = 0; j < labels; j++)); do
    curl -s --max-time 30 --data-urlencode "label=$b64" "http://127.0.0.1:$port_win/" >/dev/null
  done
  wait_jobs "$target"
  calc "$labels / ($(now) - $t0)" >>"$work/r_win"
  target=$(($(jobs_at_sink) + labels))
  t0="$(now)"
  for ((j = 0; j < labels; j++)); do
    lp -h "$CUPS_SERVER" -d bench_zebra -o raw "$work/label.zpl" >/dev/null
  done
  wait_jobs "$target"
  calc "$labels / ($(now) - $t0)" >>"$work/r_lp"
done
stop "$port_win"

win_size=$(stat -c %s "$win_exe")
linux_size=$(stat -c %s "$linux_exe")
sw=$(median <"$work/t_win")
sl=$(median <"$work/t_linux")
se=$(median <"$work/t_empty")
rw=$(median <"$work/r_win")
rl=$(median <"$work/r_lp")
echo "== Windows program ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg), $runs runs each)"
printf 'printserver.exe size           %10d bytes (Linux release build %d bytes, shared libraries apart)\n' "$win_size" "$linux_size"
printf 'start-up to first connection   Windows build under Wine %.3f s, Linux build %.3f s, ratio %.1f\n' "$sw" "$sl" "$(calc "$sw / $sl")"
printf '                               (an empty Windows program under Wine: %.3f s)\n' "$se"
printf 'labels per second              Windows build under Wine %.1f, lp straight to the scheduler %.1f, ratio %.2f\n' "$rw" "$rl" "$(calc "$rw / $rl")"
