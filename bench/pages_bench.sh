#!/usr/bin/env bash
# The pages' figures through the real server (release build): home page views per second and
# /static/bootstrap.min.css requests per second over keep-alive, next to a plain static file
# server (Python's http.server) handing out the same bytes from disk, alternating A B A B.
# Every home page view reads and parses both templates and lists the printers (no cache), and
# every static request inflates its file; the baseline only reads a file. Also the home page's
# latency with one connection (wrk's mean, which is the server's time plus loopback).
# Environment: BUILD_DIR (default build/release), DURATION (wrk seconds per run, default 5),
# ROUNDS (A B pairs, default 3). Only 127.0.0.1 is used.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build/release}"
duration="${DURATION:-5}"
rounds="${ROUNDS:-3}"

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j2 --target printserver >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}

port=$(free_port)
mkdir -p "$work/server" "$work/plain"
cp "$build/src/app/printserver" "$build/src/app/printserver-tls.so" "$work/server/"
printf '{"host": "127.0.0.1", "port": "%s", "printer": "zebra", "open_browser": false}' "$port" \
  >"$work/server/config.json"
(cd "$work/server" && exec ./printserver >/dev/null 2>&1) &
pids+=($!)
wait_port "$port"

# The baseline serves what our server produced, as plain files.
curl -sf "http://127.0.0.1:$port/" >"$work/plain/index.html"
curl -sf "http://127.0.0.1:$port/static/bootstrap.min.css" >"$work/plain/bootstrap.min.css"
plain_port=$(free_port)
(cd "$work/plain" && exec python3 -m http.server --bind 127.0.0.1 "$plain_port" >/dev/null 2>&1) &
pids+=($!)
wait_port "$plain_port"

# Requests per second of one wrk run: $1 URL, $2 connections.
rps() {
  wrk -t2 -c"$2" -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
# Mean latency in microseconds with one connection.
latency_us() {
  wrk -t1 -c1 -d"${duration}s" "$1" | awk '/Latency/ {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "ms") v *= 1000; else if (u == "s") v *= 1000000; print v }'
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

report() {  # $1 label, $2 file of ours, $3 file of the baseline, $4 unit
  local ours base
  ours=$(median <"$2")
  base=$(median <"$3")
  printf '%-46s ours %9s  plain %9s  %-5s ratio ours/plain %.2f\n' "$1" "$ours" "$base" "$4" \
    "$(awk -v a="$ours" -v b="$base" 'BEGIN {print (b > 0) ? a / b : 0}')"
}

# Python's server handles one connection at a time; 8 connections queue up there but keep our
# thread pool busy. Both get the same load.
for target in "/|index.html" "/static/bootstrap.min.css|bootstrap.min.css"; do
  ours_path=${target%%|*}
  plain_path=${target##*|}
  : >"$work/a" ; : >"$work/b"
  for _ in $(seq "$rounds"); do
    rps "http://127.0.0.1:$port$ours_path" 8 >>"$work/a"
    rps "http://127.0.0.1:$plain_port/$plain_path" 8 >>"$work/b"
  done
  report "GET $ours_path (8 connections)" "$work/a" "$work/b" "req/s"
done

: >"$work/a" ; : >"$work/b"
for _ in $(seq "$rounds"); do
  latency_us "http://127.0.0.1:$port/" >>"$work/a"
  latency_us "http://127.0.0.1:$plain_port/index.html" >>"$work/b"
done
report "GET / latency (1 connection)" "$work/a" "$work/b" "us"
echo "($(nproc) cores; the printer list comes from the machine's CUPS, none when it has no scheduler)"
