#!/usr/bin/env bash
# scripts/install staged into a temporary DESTDIR: the program and the unit land where they
# should with the chosen folder and user, an existing configuration survives a reinstall, bad
# arguments stage nothing, and the unit passes systemd-analyze verify.
#   service_test.sh PROGRAM     (PRINTSERVER_SOURCE_DIR set)
set -euo pipefail
program="$1"
src="${PRINTSERVER_SOURCE_DIR:?}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Defaults: /opt/printserver, user printserver.
stage="$work/default"
"$src/scripts/install" --destdir "$stage" --program "$program" >/dev/null || fail "default install"
unit="$stage/etc/systemd/system/printserver.service"
cmp -s "$program" "$stage/opt/printserver/printserver" || fail "the program was not copied"
[ "$(stat -c %a "$stage/opt/printserver/printserver")" = 755 ] || fail "program mode"
cmp -s "$(dirname "$program")/printserver-tls.so" "$stage/opt/printserver/printserver-tls.so" ||
  fail "the TLS module was not copied"
[ "$(stat -c %a "$stage/opt/printserver/printserver-tls.so")" = 644 ] || fail "TLS module mode"
grep -qx 'ExecStart=/opt/printserver/printserver' "$unit" || fail "default ExecStart"
grep -qx 'WorkingDirectory=/opt/printserver' "$unit" || fail "default WorkingDirectory"
grep -qx 'User=printserver' "$unit" || fail "default User"

# Another folder and user: every path and name in the unit follows.
stage="$work/custom"
prefix="$work/srv/labels"
"$src/scripts/install" --destdir "$stage" --prefix "$prefix/" --user labels \
  --program "$program" >/dev/null || fail "custom install"
unit="$stage/etc/systemd/system/printserver.service"
[ -x "$stage$prefix/printserver" ] || fail "the program is not in the chosen folder"
for line in "ExecStart=$prefix/printserver" "WorkingDirectory=$prefix" "ReadWritePaths=$prefix" \
  "User=labels" "Group=labels" "Restart=on-failure" "LimitNOFILE=65536"; do
  grep -qxF "$line" "$unit" || fail "unit lacks: $line"
done
if grep -v '^#' "$unit" | grep -q '/opt/printserver\|=printserver$'; then
  fail "the unit still names the default folder or user"
fi

# A reinstall replaces the program and keeps the server's own files.
echo '{"printer": "kept"}' >"$stage$prefix/config.json"
"$src/scripts/install" --destdir "$stage" --prefix "$prefix" --user labels \
  --program "$program" >/dev/null || fail "reinstall"
[ "$(cat "$stage$prefix/config.json")" = '{"printer": "kept"}' ] || fail "config.json changed"

# Bad arguments are refused before anything is written.
for args in "--prefix relative/dir" "--prefix /opt/two%20words" "--user Bad;Name"; do
  # shellcheck disable=SC2086
  if "$src/scripts/install" --destdir "$work/bad" --program "$program" $args >/dev/null 2>&1; then
    fail "accepted: $args"
  fi
done
[ ! -e "$work/bad" ] || fail "a refused install wrote files"

# The unit as the service manager reads it, with the staged tree moved to where it names.
if ! command -v systemd-analyze >/dev/null || ! systemd-analyze --version >/dev/null 2>&1; then
  echo "systemd-analyze cannot run here: verify skipped"
  ((failures == 0)) || exit 1
  exit 77
fi
mkdir -p "$(dirname "$prefix")"
mv "$stage$prefix" "$prefix"
if ! out="$(systemd-analyze verify "$unit" 2>&1)"; then
  fail "systemd-analyze verify: $out"
elif [ -n "$out" ]; then
  # Unknown or misspelt settings are only warned about: they count as failures here.
  fail "systemd-analyze verify warned: $out"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
