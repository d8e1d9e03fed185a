#!/usr/bin/env bash
# Builds the release preset and reports the web server's figures: start-up to first accepted
# connection (key pair present), idle resident memory, requests per second of a small GET over
# keep-alive (wrk, 127.0.0.1 only), the router's cost per request, and for comparison the
# start-up of an empty program linked against the same shared libraries.
# Environment: BUILD_DIR (default build/release), BENCH_PATH (the GET; default /info, else /),
# RUNS (start-ups to time, default 20), DURATION (wrk seconds, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build/release}"
runs="${RUNS:-20}"
duration="${DURATION:-10}"

cmake --preset release -B "$build" -DPRINTSERVER_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target printserver router_bench server_startup_bench >/dev/null

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cp "$build/src/app/printserver" "$build/src/app/printserver-tls.so" "$work/"
printf '{"host": "127.0.0.1", "port": "%s", "printer": "zebra", "open_browser": false}' "$port" \
  >"$work/config.json"

start_server() {
  (cd "$work" && exec ./printserver >/dev/null 2>&1) &
  pid=$!
  for _ in $(seq 1 200); do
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

# First start writes cert.pem and key.pem; every timed start finds them present.
start_server
path="${BENCH_PATH:-/info}"
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$path" || true)
if [ "$code" != "200" ] && [ -z "${BENCH_PATH:-}" ]; then path="/"; fi
stop_server
[ -f "$work/key.pem" ] && [ -f "$work/cert.pem" ] || { echo "no key pair written" >&2; exit 1; }

echo "== printserver start-up and memory ($build, $(nproc) cores)"
"$build/bench/server_startup_bench" "$work" "$port" "$runs" "$path"

# The floor under any start-up figure: an empty program linked against the same shared
# libraries (loading and initialising them is most of the start-up time).
libs=$(ldd "$work/printserver" | awk '$1 ~ /^lib/ {print "-l:" $1}' | tr '\n' ' ')
printf 'int main(void) { return 0; }\n' >"$work/empty.c"
if cc "$work/empty.c" -o "$work/empty" -Wl,--no-as-needed $libs 2>/dev/null; then
  hyperfine -N -w 5 -r 30 "$work/empty" 2>/dev/null | sed -n 's/^ *Time (mean ± σ): */empty program with the same libraries: /p'
fi

echo "== GET $path over keep-alive: wrk -t2 -c32 -d${duration}s"
start_server
wrk -t2 -c32 -d"${duration}s" --latency "http://127.0.0.1:$port$path" | sed -n '1,20p'
echo "resident memory after the load: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)," \
  "threads: $(awk '/Threads/ {print $2}' /proc/$pid/status)"
stop_server

echo "== router"
"$build/bench/router_bench" --benchmark_min_time=0.2 2>/dev/null | sed -n '/^BM_/p'
