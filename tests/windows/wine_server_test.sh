#!/usr/bin/env bash
# The Windows program as a real process under Wine (its own temporary prefix), printing through
# Wine's winspool into the private test printer stack:
#   - first start in an empty folder whose name holds blanks and non-ASCII letters: the four
#     files appear there, GET / answers, /shutdown ends the process with status 0;
#   - then, configured for loopback: a ZPL label, a PNG picture, a TIFF (sent raw) and a packing
#     slip reach the sink, /printers lists the stack's printers, a printer with a non-ASCII name
#     prints, an unknown printer prints nothing and is logged, a PDF without Ghostscript installed logs the
#     start error, and with a stand-in Ghostscript its arguments arrive unchanged (a printer name
#     with blanks, quotes, "&" and "%") and both of its output streams reach the log;
#   - /shutdown ends it with status 0.
#   - a second server configured for the port the first one serves moves to a free port of its
#     own, and each answers on its own port;
#   - the Windows build's picture decoders (decode_check.exe) read a TIFF and a PNG;
#   - the server's private files (access_check.exe) are made owner-only.
#   wine_server_test.sh PRINTSERVER.EXE PRINT_SINK [DECODE_CHECK.EXE [ACCESS_CHECK.EXE]]
# DECODE_CHECK.EXE and ACCESS_CHECK.EXE default to those in tests/windows of PRINTSERVER.EXE's
# build folder.
set -euo pipefail
exe="$(readlink -f "$1")"
sink_bin="$(readlink -f "$2")"
decode_check="$(realpath -m "${3:-$(dirname "$exe")/../../tests/windows/decode_check.exe}")"
access_check="$(realpath -m "${4:-$(dirname "$exe")/../../tests/windows/access_check.exe}")"
src="$(cd "$(dirname "$0")/../.." && pwd)"
command -v wine >/dev/null || { echo "wine is not installed" >&2; exit 1; }

work="$(mktemp -d)"
chmod 0755 "$work" # the scheduler's backends (user lp) read the spool below it
server_pid=
second_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$second_pid" ] && kill "$second_pid" 2>/dev/null || true
  # Only this test's Wine server (its own prefix) and this test's stack.
  WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
  "$src/scripts/printer-stack" stop "$work/stack" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

unicode_printer="étiquette_süd"
eval "$("$src/scripts/printer-stack" start --dir "$work/stack" --sink "$sink_bin" --owner $$ \
  wine_zebra wine_alpha "$unicode_printer")"
# No Mono or Gecko downloads, no desktop entries, and no host browser for the first run's
# open_browser: the opener's failure is logged instead.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winebrowser.exe=d"
export AWS_EC2_METADATA_DISABLED=true
unset DISPLAY WAYLAND_DISPLAY

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
step() { echo "--- $*"; }

# A new prefix takes from seconds to minutes on a busy machine; made before any timing matters.
step "creating the Wine prefix"
t0=$SECONDS
wine wineboot --init >/dev/null 2>&1 || true
wineserver -w
echo "prefix ready in $((SECONDS - t0)) s"

# The picture decoders of the Windows build, libtiff's among them, on a deflate-compressed TIFF
# (a 48 x 24 black square in a white 96 x 48 picture) and the PNG the pages show.
step "picture decoders"
mkdir -p "$WINEPREFIX/drive_c/pictures"
cp "$src/tests/windows/fixtures/square-deflate.tif" "$src/src/embed/files/logo1x.png" \
  "$WINEPREFIX/drive_c/pictures/"
if [ ! -f "$decode_check" ]; then
  fail "no $decode_check (built by the windows preset)"
else
  decoded="$(wine "$decode_check" 'C:\pictures\square-deflate.tif' 'C:\pictures\logo1x.png' 2>&1 |
    tr -d '\r')" || true
  [ "$(sed -n 1p <<<"$decoded")" = "96 48 1152" ] || fail "the TIFF decoded as: $decoded"
  [[ "$(sed -n 2p <<<"$decoded")" =~ ^[0-9]+\ [0-9]+\ [1-9][0-9]*$ ]] || fail "the PNG decoded as: $decoded"
fi

# Files the server keeps private: made with an owner-only access list. Wine keeps no access
# list on disk but turns the one a file is made with into its Unix mode, so the mode shows it:
# nothing for others. A file made with no list of its own (plain.txt) and one rewritten over
# such a file (shared.json) keep what the folder gives, which shows the check can tell.
step "private files"
if [ ! -f "$access_check" ]; then
  fail "no $access_check (built by the windows preset)"
else
  mkdir -p "$WINEPREFIX/drive_c/private"
  checked="$(wine "$access_check" 'C:\private' 2>&1 | tr -d '\r')" || true
  echo "$checked"
  other_bits() { echo $((0$(stat -c %a "$1") & 7)); }
  shopt -s nullglob
  private_files=("$WINEPREFIX"/drive_c/private/{new.bin,appended.log,private.log}
    "$WINEPREFIX"/drive_c/private/printserver-* "$WINEPREFIX"/drive_c/private/printserver-*/check-*)
  shopt -u nullglob
  [ "${#private_files[@]}" = 5 ] || fail "access_check made ${#private_files[@]} of 5 private files: $checked"
  for f in "${private_files[@]}"; do
    [ "$(other_bits "$f")" = 0 ] || fail "${f##*/private/} is open to others: $(stat -c %A "$f")"
  done
  for f in plain.txt shared.json; do
    [ -f "$WINEPREFIX/drive_c/private/$f" ] && [ "$(other_bits "$WINEPREFIX/drive_c/private/$f")" != 0 ] ||
      fail "$f does not keep its folder's access: $checked"
  done
fi

# The stand-in programs (browser and Ghostscript): each records its arguments in args.txt beside
# itself and copies the file its last argument names to document.bin.
stand_in="$work/stand_in.exe"
x86_64-w64-mingw32-g++-posix -municode -static -O1 "$src/tests/windows/fake_gs.cpp" -o "$stand_in"
# The first run opens the browser: the shell's handler for http addresses is a stand-in, which
# also shows the address it was given.
browser_dir="$WINEPREFIX/drive_c/browser"
mkdir -p "$browser_dir"
cp "$stand_in" "$browser_dir/browser.exe"
wine reg add 'HKCR\http\shell\open\command' /ve /d '"C:\browser\browser.exe" "%1"' /f >/dev/null 2>&1 ||
  fail "could not register the stand-in browser"

dir="$work/Drucker Étiquettes ☃"
mkdir -p "$dir"
# Whether the server's log holds TEXT. Raw labels are logged whole, so the log may hold binary
# bytes: read as text, from a copy (a pipe into grep -q could end its writer early).
log_has() {
  tr -d '\r' <"$dir/log.log" >"$work/log.txt"
  grep -qaF -- "$1" "$work/log.txt"
}
cp "$exe" "$dir/printserver.exe"

# Starts the program from a working folder other than its own; its standard output goes to
# $work/out.N.
runs=0
start_server() {
  runs=$((runs + 1))
  (cd "$work" && exec wine "$dir/printserver.exe" >"$work/out.$runs" 2>"$work/err.$runs") &
  server_pid=$!
}
# Waits (up to a minute) for the process to end and sets $status to its exit status. Not run in
# a command substitution: a subshell cannot wait for this shell's child.
wait_server() {
  status=0
  for _ in $(seq 600); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    status="still running"
    kill "$server_pid" 2>/dev/null || true
  fi
  local rc=0
  wait "$server_pid" || rc=$?
  [ "$status" != 0 ] || status=$rc
  server_pid=
}
# The port of the banner "Starting ... at:\n  http://HOST:PORT".
banner_port() {
  for _ in $(seq 600); do
    local url
    url="$(tr -d '\r' <"$work/out.$runs" | grep -o 'http://[^ ]*' | head -1 || true)"
    if [ -n "$url" ]; then
      url="${url##*:}"
      echo "${url%%[!0-9]*}"
      return
    fi
    sleep 0.1
  done
}
http() { curl -sS --max-time 30 "$@"; }

step "first start in an empty folder"
start_server
port="$(banner_port)"
if [ -z "$port" ]; then
  fail "no banner on standard output: $(cat "$work/out.$runs" "$work/err.$runs")"
  port=8080
fi
for f in config.json log.log cert.pem key.pem; do
  [ -s "$dir/$f" ] || fail "$f was not written in the executable's folder"
done
grep -q '"printer": "my_printer9000"' "$dir/config.json" || fail "config.json is not the first-run file"
grep -q -- "-----BEGIN CERTIFICATE-----" "$dir/cert.pem" || fail "cert.pem holds no certificate"
grep -q -- "-----BEGIN.*PRIVATE KEY-----" "$dir/key.pem" || fail "key.pem holds no key"
log_has "Running from dir: " || fail "the log has no start lines"
# The folder line names the folder in UTF-8, as Windows knows it.
log_has "Drucker Étiquettes ☃" || fail "the log does not name the folder: $(grep 'Running from' "$dir/log.log")"
# The first request lists the printers while the browser thread may still be inside the shell
# call: the spooler's library is loaded at start so that the two never meet in the loader.
home="$(http -o /dev/null -w '%{http_code}' "http://localhost:$port/")" || true
[ "$home" = 200 ] || fail "GET / answered $home"
for _ in $(seq 300); do
  [ -f "$browser_dir/args.txt" ] && break
  sleep 0.1
done
browser_args="$(tr -d '\r' <"$browser_dir/args.txt" 2>/dev/null || true)"
[ "$browser_args" = $'C:\\browser\\browser.exe\nhttp://localhost:'"$port" ] ||
  fail "the browser was not opened at http://localhost:$port: '$browser_args'"
bye="$(http "http://localhost:$port/shutdown")" || true
[ "$bye" = "Goodbye. :)" ] || fail "/shutdown answered '$bye'"
wait_server
[ "$status" = 0 ] || fail "the first run ended with status $status"

step "configured for loopback"
free_port() {
  local p
  while true; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || {
      echo "$p"
      return
    }
  done
}
port="$(free_port)"
secure_port="$(free_port)"
cat >"$dir/config.json" <<EOF
{"host": "127.0.0.1", "port": "$port", "printer": "wine_zebra", "open_browser": false,
 "use_ssl": true, "secure_port": "$secure_port"}
EOF
start_server
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
base="http://127.0.0.1:$port"

jobs_now() { find "$PRINT_SINK_DIR" -name 'job-*.bin' | wc -l; }
# Waits until job number $1 has arrived and the scheduler holds no job; prints its file.
wait_job() {
  local file
  file="$(printf '%s/job-%06d.bin' "$PRINT_SINK_DIR" "$1")"
  for _ in $(seq 300); do
    [ -f "$file" ] && [ -z "$(lpstat -h "$CUPS_SERVER" -o 2>/dev/null)" ] && break
    sleep 0.1
  done
  sleep 0.2 # the sink writes the file as the bytes come
  echo "$file"
}
b64() { base64 -w0; }

zpl='^XA^FO50,50^A0N,50,50^FDWine label^FS^XZ'
http --data-urlencode "label=$(printf '%s' "$zpl" | b64)" "$base/" >/dev/null || fail "label post"
job="$(wait_job 1)"
if [ ! -f "$job" ]; then
  fail "the ZPL label did not reach the sink"
elif [ "$(cat "$job")" != "$zpl" ]; then
  fail "the ZPL label changed on the way: $(head -c 200 "$job")"
fi

http -F "file=@$src/src/embed/files/logo1x.png" "$base/" >/dev/null || fail "picture post"
job="$(wait_job 2)"
if [ ! -f "$job" ]; then
  fail "the picture label did not reach the sink"
elif ! grep -q '\^GFA,' "$job" || ! grep -q '^\^XA' "$job"; then
  fail "the picture label is not a ZPL graphic: $(head -c 200 "$job")"
fi

# A TIFF is sent raw and unchanged, as on Linux (its first bytes name no picture kind the
# server turns into a label); the Windows build's TIFF decoder is checked directly below.
tiff="$src/tests/windows/fixtures/square-deflate.tif"
http -F "file=@$tiff" "$base/" >/dev/null || fail "TIFF post"
job="$(wait_job 3)"
[ -f "$job" ] && cmp -s "$job" "$tiff" || fail "the TIFF did not arrive unchanged"

reply="$(http --data-binary '{"order_number": "W-4711", "to_address": {"Name": "Wine Tester"}, "items": [{"Sku": "A1", "Desc": "Cork", "Price": 2, "Qty": 3}]}' "$base/packlist")" || true
[ "$reply" = '{"Status":"OK","Message":""}' ] || fail "packlist replied $reply"
job="$(wait_job 4)"
if [ ! -f "$job" ]; then
  fail "the packing slip did not reach the sink"
elif ! grep -q 'W-4711' "$job" || ! grep -q 'Wine Tester' "$job"; then
  fail "the packing slip lacks the order: $(head -c 300 "$job")"
fi

printers="$(http "$base/printers")" || true
for name in wine_zebra wine_alpha; do
  grep -qF "\"$name\"" <<<"$printers" || fail "/printers does not list $name: $printers"
done
grep -qE '"(étiquette_süd|\\u00e9tiquette_s\\u00fcd)"' <<<"$printers" ||
  fail "/printers does not list $unicode_printer: $printers"

# The About dialog names the system and the processor the program runs on (the program is
# 64-bit, so the processor is never "386").
home_page="$(http "$base/")" || true
grep -qE '<dd id="version">[^<]*-windows-(amd64|arm64)</dd>' <<<"$home_page" ||
  fail "About does not name Windows and its processor: $(grep -o '<dd id="version">[^<]*</dd>' <<<"$home_page")"

unicode_label='^XA^FDunicode queue^FS^XZ'
http --data-urlencode "label=$(printf '%s' "$unicode_label" | b64)" \
  --data-urlencode "printer=$unicode_printer" "$base/" >/dev/null || fail "post to $unicode_printer"
job="$(wait_job 5)"
# A name that lost its letters on the way to winspool would open no printer and print nothing.
[ -f "$job" ] && [ "$(cat "$job")" = "$unicode_label" ] || fail "the label for $unicode_printer did not arrive"

before="$(jobs_now)"
http --data-urlencode "label=$(printf '^XA^XZ' | b64)" --data-urlencode "printer=no_such_printer" \
  "$base/" >/dev/null || fail "post to an unknown printer"
sleep 1
[ "$(jobs_now)" = "$before" ] || fail "a label for an unknown printer was printed"
log_has 'Open printer, "no_such_printer" failed: ' ||
  fail "the unknown printer's failure is not in the log"

pdf=$'%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n2 0 obj <</Type /Pages /Kids [] /Count 0>> endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n'
http --data-urlencode "label=$(printf '%s' "$pdf" | b64)" "$base/" >/dev/null || fail "PDF post"
gs_missing='Error printing regular (non-raw) document: exec: "C:\Program Files\gs\gs9.20\bin\gswin32c.exe": file does not exist'
for _ in $(seq 100); do
  log_has "$gs_missing" && break
  sleep 0.1
done
log_has "$gs_missing" || fail "no Ghostscript start error in the log: $(tail -3 "$dir/log.log")"

# A stand-in Ghostscript at the fixed place: the arguments it receives and its output.
gs_dir="$WINEPREFIX/drive_c/Program Files/gs/gs9.20/bin"
mkdir -p "$gs_dir"
cp "$stand_in" "$gs_dir/gswin32c.exe"
odd_printer='Label "Q" & 100% ^x'
http --data-urlencode "label=$(printf '%s' "$pdf" | b64)" --data-urlencode "printer=$odd_printer" \
  "$base/" >/dev/null || fail "PDF post with Ghostscript"
for _ in $(seq 200); do
  [ -f "$gs_dir/args.txt" ] && log_has "fake gs: to standard error" && break
  sleep 0.1
done
if [ ! -f "$gs_dir/args.txt" ]; then
  fail "the stand-in Ghostscript did not run"
else
  mapfile -t got <"$gs_dir/args.txt"
  want=('C:\Program Files\gs\gs9.20\bin\gswin32c.exe' -dPrinted -dNoCancel=true -sDEVICE=mswinpr2
    -dBATCH -dNOPAUSE -dSAFER -q -dNumCopies=1 "-sOutputFile=%printer%$odd_printer")
  [ "${#got[@]}" = 11 ] || fail "Ghostscript received ${#got[@]} arguments: ${got[*]}"
  for i in "${!want[@]}"; do
    [ "${got[$i]:-}" = "${want[$i]}" ] || fail "argument $((i + 1)) arrived as '${got[$i]:-}', not '${want[$i]}'"
  done
  # Its temporary folder was a new one of its own, usable while it ran and removed after.
  mapfile -t temp <<<"$(tr -d '\r' <"$gs_dir/temp.txt")"
  [[ "${temp[0]:-}" == *'\gs-run-'* ]] || fail "Ghostscript's TEMP was '${temp[0]:-}'"
  [ "${temp[1]:-}" = "${temp[0]:-}" ] || fail "Ghostscript's TMP '${temp[1]:-}' is not its TEMP"
  [ "${temp[2]:-}" = made ] || fail "Ghostscript could not make a file in its TEMP"
  run_folder="$(winepath -u "${temp[0]:-}" 2>/dev/null)" || fail "winepath -u '${temp[0]:-}'"
  for _ in $(seq 100); do
    [ -e "$run_folder" ] || break
    sleep 0.1
  done
  [ ! -e "$run_folder" ] || fail "Ghostscript's temporary folder outlived the run: $run_folder"
  # The document file is removed once Ghostscript has ended; the stand-in kept a copy.
  cmp -s "$gs_dir/document.bin" <(printf '%s' "$pdf") ||
    fail "Ghostscript's document file did not hold the posted PDF: $(head -c 100 "$gs_dir/document.bin" 2>&1)"
fi
log_text="$(tr -d '\r' <"$dir/log.log")"
grep -qF "Error printing regular (non-raw) document: exit status 3" <<<"$log_text" ||
  fail "the stand-in's status is not in the log"
grep -qF "fake gs: to standard output" <<<"$log_text" || fail "its standard output is not in the log"
grep -qF "fake gs: to standard error" <<<"$log_text" || fail "its standard error is not in the log"

step "job journal"
# Wine's spooler hands a job to the scheduler and drops it from its queue: the follower then
# counts it completed, and wait answers with that.
before="$(jobs_now)"
outcome="$(http -H 'Accept: application/vnd.printserver.outcome+json' \
  --data-urlencode "label=$(printf '%s' '^XA^FDjournal^XZ' | b64)" --data-urlencode "wait=30" "$base/")" ||
  fail "label post with wait"
grep -qF '"state":"completed"' <<<"$outcome" || fail "the label did not end completed: $outcome"
journal_id="$(grep -o '"journal_id":[0-9]*' <<<"$outcome" | head -1 | cut -d: -f2)"
record="$(http "$base/jobs/$journal_id")" || fail "GET /jobs/$journal_id"
grep -qF '"source":"post"' <<<"$record" || fail "the record does not name its source: $record"
grep -qF '"printer":"wine_zebra"' <<<"$record" || fail "the record does not name its printer: $record"
[ -f "$dir/journal.db" ] || fail "no journal.db beside config.json"
wait_job $((before + 1)) >/dev/null

step "HTTPS"
# The same answers over TLS (the certificate is the server's own, made at the first start): a
# small one, and a page larger than what the sockets buffer, sent record by record.
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$secure_port") 2>/dev/null && break
  sleep 0.1
done
secure="https://127.0.0.1:$secure_port"
info_code="$(http -k -o /dev/null -w '%{http_code}' "$secure/info")" || true
[ "$info_code" = 200 ] || fail "GET /info over HTTPS answered '$info_code'"
http "$base/static/bootstrap.min.css" -o "$work/plain.css" || fail "the style sheet over HTTP"
http -k "$secure/static/bootstrap.min.css" -o "$work/secure.css" || fail "the style sheet over HTTPS"
[ -s "$work/plain.css" ] && cmp -s "$work/plain.css" "$work/secure.css" ||
  fail "the style sheet over HTTPS differs from the one over HTTP"

# A second server configured for the same port: the port is taken, so it logs the fallback
# and serves on a free port of its own, and the first keeps answering on its port. (A port
# two programs could both bind would hand each some of the other's connections.)
step "a second server on the same port"
second="$work/second server"
mkdir -p "$second"
cp "$exe" "$second/printserver.exe"
cp "$dir/cert.pem" "$dir/key.pem" "$second/"
cat >"$second/config.json" <<EOF
{"host": "127.0.0.1", "port": "$port", "printer": "wine_alpha", "open_browser": false}
EOF
(cd "$work" && exec wine "$second/printserver.exe" >"$work/out.second" 2>"$work/err.second") &
second_pid=$!
second_port=
for _ in $(seq 600); do
  second_port="$(tr -d '\r' <"$work/out.second" | grep -o 'http://[^ ]*' | head -1 || true)"
  [ -n "$second_port" ] && break
  sleep 0.1
done
second_port="${second_port##*:}"
second_port="${second_port%%[!0-9]*}"
echo "first server on $port, second on ${second_port:-none}"
if [ -z "$second_port" ]; then
  fail "the second server showed no banner: $(cat "$work/out.second" "$work/err.second" | tail -5)"
else
  [ "$second_port" != "$port" ] || fail "the second server bound the port the first one serves"
  tr -d '\r' <"$second/log.log" | grep -qF "Unable to bind to configured port, using random port" ||
    fail "the second server did not log its fallback: $(tail -5 "$second/log.log")"
  # Each server's printer list marks the printer it was configured with, so an answer tells
  # which server gave it.
  for _ in 1 2 3 4 5 6 7 8; do
    grep -qF '{"name":"wine_zebra","default":true}' <<<"$(http "$base/printers" || true)" ||
      fail "the first server's port did not answer as the first server"
    grep -qF '{"name":"wine_alpha","default":true}' <<<"$(http "http://127.0.0.1:$second_port/printers" || true)" ||
      fail "the second server's port did not answer as the second server"
  done
  bye="$(http "http://127.0.0.1:$second_port/shutdown")" || true
  [ "$bye" = "Goodbye. :)" ] || fail "the second server's /shutdown answered '$bye'"
fi
for _ in $(seq 300); do
  kill -0 "$second_pid" 2>/dev/null || break
  sleep 0.1
done
kill "$second_pid" 2>/dev/null || true
wait "$second_pid" 2>/dev/null || true
second_pid=

bye="$(http "$base/shutdown")" || true
[ "$bye" = "Goodbye. :)" ] || fail "/shutdown answered '$bye'"
wait_server
[ "$status" = 0 ] || fail "the second run ended with status $status"

step "a start-up that cannot write its key"
# Without cert.pem both files are made anew, and a folder where key.pem belongs cannot be
# written: start-up fails (status 2), and the reason is in log.log, as a program without a
# console has nowhere else to show it.
rm -f "$dir/cert.pem" "$dir/key.pem"
mkdir "$dir/key.pem"
start_server
wait_server
[ "$status" = 2 ] || fail "a start-up that cannot write key.pem ended with status $status"
log_has "Server stopped: " || fail "the log does not say why start-up failed: $(tail -3 "$dir/log.log")"
rmdir "$dir/key.pem"

if ((failures)); then
  echo "--- log.log"
  tail -40 "$dir/log.log" || true
  echo "--- standard output and error"
  cat "$work"/out.* "$work"/err.* 2>/dev/null | tail -20 || true
  exit 1
fi
echo "Windows program under Wine: ok"
