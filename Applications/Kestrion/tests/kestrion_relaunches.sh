#!/bin/sh
# kestrion relaunches on SIGUSR1: it quits as on SIGTERM (status 0) and a new
# process starts with "-disableSessionRestore NO"; with LOG_PATH an absolute
# folder that does not exist yet, standard error goes to "Kestrion.log"
# there, made anew at each start.
# Usage: kestrion_relaunches.sh <kestrion>
set -u
home=$(mktemp -d)
first=""
second=""
cleanup() {
  for pid in $first $second; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$home/run"
export LOG_PATH="$home/logs/of/kestrion"
log="$LOG_PATH/Kestrion.log"
support="$home/.local/share/Kestrion"
fail() { echo "$1" >&2; [ -f "$log" ] && cat "$log" >&2; exit 1; }
# Waits at most 30 s for the process to end; false when it still runs.
ended() {
  waited=0
  while kill -0 "$1" 2>/dev/null && [ "$waited" -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  ! kill -0 "$1" 2>/dev/null
}

# A process started by the relaunch in this home folder.
relaunched() {
  for pid in $(pgrep -f -- "-disableSessionRestore NO"); do
    [ "$pid" != "$1" ] && tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "HOME=$home" && { echo "$pid"; return; }
  done
}

"$1" 2>"$home/stderr" &
first=$!
waited=0
while [ ! -d "$support/Database.noindex" ] && [ "$waited" -lt 500 ] && kill -0 "$first" 2>/dev/null; do
  sleep 0.1
  waited=$((waited + 1))
done
sleep 1
[ -s "$log" ] || fail "nothing was logged into $log"
[ -s "$home/stderr" ] && fail "standard error was not redirected: $(cat "$home/stderr")"
grep -q "received SIGUSR1" "$log" && fail "the log is not new"
kill -USR1 "$first"
ended "$first" || fail "the first kestrion did not quit on SIGUSR1"
wait "$first"
status=$?
first=""
[ "$status" -eq 0 ] || fail "the first kestrion ended with status $status"
grep -q "received SIGUSR1: Relaunch." "$log" || fail "no relaunch line"
grep -q "received SIGTERM: Quick shutdown." "$log" || fail "no shutdown line"

# The new process: found within 30 s, with a fresh log of its own.
waited=0
while [ -z "$second" ] && [ "$waited" -lt 300 ]; do
  second=$(relaunched "$first")
  [ -n "$second" ] || { sleep 0.1; waited=$((waited + 1)); }
done
[ -n "$second" ] || fail "no kestrion was started again"
waited=0
while grep -q "received SIGUSR1" "$log" && [ "$waited" -lt 300 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
grep -q "received SIGUSR1" "$log" && fail "the relaunched kestrion did not start its log anew"
# It runs until it is told to stop, and stops cleanly.
sleep 1
kill -0 "$second" 2>/dev/null || fail "the relaunched kestrion ended by itself"
kill -TERM "$second"
ended "$second" || fail "the relaunched kestrion did not quit on SIGTERM"
second=""
grep -q "received SIGTERM: Quick shutdown." "$log" || fail "the relaunched kestrion logged no shutdown"
exit 0
