#!/usr/bin/env bash
# The server's memory from outside (Release build, a private printer stack, 127.0.0.1 only):
#  1. idle: resident memory one second after start (VmRSS, its anonymous and file-backed parts,
#     the largest mappings), next to an empty program linked against the same shared libraries
#     that sleeps as long (the floor any program of these libraries pays); A B A B, medians.
#  2. a raw 30 MiB multipart file upload (printed through the spooler): the server's peak
#     resident memory (VmHWM) over the upload size, next to the 1.25 x target; the job's bytes
#     at the printer are compared with the upload.
# Environment: BUILD_DIR (default build/release), ROUNDS (default 3), UPLOAD_MIB (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build/release}"
rounds="${ROUNDS:-3}"
upload_mib="${UPLOAD_MIB:-30}"

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j2 --target printserver print_sink >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # the scheduler's backends (another user) read jobs below it
pid=""
stack_env=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [ -n "$stack_env" ] && scripts/printer-stack stop "$work/stack" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

stack_env=$(PRINT_SINK_BIN="$build/tools/print_sink" scripts/printer-stack start \
  --dir "$work/stack" --sink-dir "$work/printed" --owner $$ zebra)
eval "$stack_env"
export AWS_EC2_METADATA_DISABLED=true

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/server"
cp "$build/src/app/printserver" "$build/src/app/printserver-tls.so" "$work/server/"
printf '{"host": "127.0.0.1", "port": "%s", "printer": "zebra", "open_browser": false}' "$port" \
  >"$work/server/config.json"

kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
rollup() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/smaps_rollup"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

start_server() {
  (cd "$work/server" && exec ./printserver >/dev/null 2>&1) &
  pid=$!
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server did not start" >&2
  exit 1
}
stop_server() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# The baseline: an empty program with the same shared libraries, resident one second in.
libs=$(ldd "$work/server/printserver" | awk '$1 ~ /^lib/ {print "-l:" $1}' | tr '\n' ' ')
printf '#include <unistd.h>\nint main(void) { sleep(3); return 0; }\n' >"$work/empty.c"
cc "$work/empty.c" -o "$work/empty" -Wl,--no-as-needed $libs

# First start writes the key pair; it is not measured.
start_server
stop_server

echo "== idle resident memory one second after start, A B A B over $rounds rounds"
: >"$work/ours"
: >"$work/theirs"
for _ in $(seq 1 "$rounds"); do
  start_server
  sleep 1
  echo "$(kb "$pid" VmRSS) $(kb "$pid" RssAnon) $(kb "$pid" RssFile) $(kb "$pid" Threads)" >>"$work/ours"
  [ -s "$work/smaps" ] || cp "/proc/$pid/smaps" "$work/smaps"
  stop_server
  "$work/empty" &
  empty=$!
  sleep 1
  kb "$empty" VmRSS >>"$work/theirs"
  wait "$empty"
done
ours=$(cut -d' ' -f1 "$work/ours" | median)
anon=$(cut -d' ' -f2 "$work/ours" | median)
file=$(cut -d' ' -f3 "$work/ours" | median)
threads=$(cut -d' ' -f4 "$work/ours" | median)
theirs=$(median <"$work/theirs")
awk -v o="$ours" -v a="$anon" -v f="$file" -v t="$threads" -v e="$theirs" 'BEGIN {
  printf "printserver: VmRSS %.1f MB (anonymous %.1f MB, files %.1f MB), %d threads\n", o/1024, a/1024, f/1024, t
  printf "empty program with the same libraries: VmRSS %.1f MB; ratio %.2f\n", e/1024, o/e
  printf "target: under 8 MB: %s\n", (o/1024 < 8) ? "reached" : "missed" }'
echo "largest mappings of the first round (kB resident):"
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anonymous]" : $6)} /^Rss:/ {rss[name] += $2}
     END {for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n}' "$work/smaps" |
  sort -rn | head -12

echo "== ${upload_mib} MiB raw file upload (multipart), peak resident memory"
head -c $((upload_mib << 20)) /dev/urandom >"$work/upload.bin"
start_server
sleep 1
before=$(kb "$pid" VmRSS)
curl -s -o /dev/null -w 'reply %{http_code} after %{time_total} s\n' \
  -F "file=@$work/upload.bin;filename=upload.bin" "http://127.0.0.1:$port/"
for _ in $(seq 1 600); do
  [ -n "$(ls "$work/printed" 2>/dev/null)" ] && break
  sleep 0.1
done
sleep 1
peak=$(kb "$pid" VmHWM)
after=$(kb "$pid" VmRSS)
job=$(ls "$work/printed" | head -n1)
if [ -n "$job" ] && cmp -s "$work/printed/$job" "$work/upload.bin"; then
  echo "the printer received the upload unchanged"
else
  echo "the printer did not receive the upload unchanged" >&2
fi
stop_server
awk -v p="$peak" -v b="$before" -v a="$after" -v u="$((upload_mib << 10))" 'BEGIN {
  printf "VmRSS before %.1f MB, after %.1f MB; peak VmHWM %.1f MB = %.2f x the upload (%d MiB)\n", b/1024, a/1024, p/1024, p/u, u/1024
  printf "target: under 1.25 x the upload: %s\n", (p/u < 1.25) ? "reached" : "missed" }'
