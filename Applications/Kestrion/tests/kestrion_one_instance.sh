#!/bin/sh
# A start of kestrion while one already runs over the same support folder
# hands over to it: the later start ends at once with status 0 and a note,
# the running one brings its window forward. Real processes on the offscreen
# platform, each case in folders of its own; every wait is bounded.
#   hand_over       a second start while the first runs
#   stale_socket    the first was killed: its socket is taken over
#   other_folder    a start over another support folder runs beside it
#   still_starting  the first is held before it answers: the second waits
#   unanswered      the first never answers: the second gives up in time
#   odd_paths       support and runtime folders with blanks, quotes, a
#                   newline and bytes that are no UTF-8
#   linked_data     a first start ever, over a data folder not made yet that
#                   is reached through a link
#   long_runtime    a runtime folder too long for a socket's address
#   shared_runtime  a runtime folder that others may write is not used
#   many_urls       more URLs than a request holds: the first ones go over
#   lost_lock       the running one's lock file was removed (a clean-up of
#                   the folder): later starts still hand over to it
#   planted_link    no runtime folder, and the fallback folder's name is a
#                   link someone left: neither is used
#   foreign_folder  no runtime folder, and another user made the fallback
#                   folder first (needs root to make it so; skipped without)
# Usage: kestrion_one_instance.sh <kestrion> <case>
set -u
kestrion=$1
case_name=$2
home=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do
    kill -CONT "$pid" 2>/dev/null
    kill -KILL "$pid" 2>/dev/null
  done
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "$case_name: $*" >&2; for f in "$home"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done; exit 1; }

export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp"
mkdir -m 700 "$home/run" "$home/tmp"

# start NAME: kestrion in the background, its standard error in NAME.err.
start() {
  "$kestrion" 2>"$home/$1.err" &
  eval "pid_$1=$!"
  pids="$pids $!"
}
pid_of() { eval "echo \$pid_$1"; }

# up NAME: waits (at most 50 s on a loaded machine) until NAME has opened
# its store, then a moment more for its window.
up() {
  pid=$(pid_of "$1")
  waited=0
  while [ ! -d "$XDG_DATA_HOME/Kestrion/Database.noindex" ] && [ "$waited" -lt 500 ]; do
    kill -0 "$pid" 2>/dev/null || fail "$1 ended while starting"
    sleep 0.1
    waited=$((waited + 1))
  done
  sleep 2
  kill -0 "$pid" 2>/dev/null || fail "$1 is not running"
}

# later NAME LIMIT: a start in the foreground, ended by force after LIMIT
# seconds; its status in $status and its time in $took.
later() {
  began=$(date +%s)
  timeout -s KILL "$2" "$kestrion" "kstn:quicksearch?string=hand+over" 2>"$home/$1.err"
  status=$?
  took=$(( $(date +%s) - began ))
}

handed_over() {
  [ "$status" -eq 0 ] || fail "$1 ended with status $status after $took s"
  [ "$took" -le "$2" ] || fail "$1 took $took s"
  grep -q "^Note: Kestrion already runs over the support folder " "$home/$1.err" || fail "$1 wrote no note"
  ! grep -q "Giving up\|Lock on database" "$home/$1.err" || fail "$1 reached the store's lock"
  grep -q "^Note: A later start of Kestrion handed over to this one" "$home/$3.err" || fail "$3 did not bring its window forward"
}

# quits NAME: TERM and a clean end within 30 s.
quits() {
  pid=$(pid_of "$1")
  kill -TERM "$pid"
  waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 300 ]; do sleep 0.1; waited=$((waited + 1)); done
  wait "$pid"
  [ "$?" -eq 0 ] || fail "$1 did not quit cleanly"
}

socket_count() { find "$1" -maxdepth 1 -type s -name 'kestrion-*.socket' | wc -l; }

case "$case_name" in
hand_over)
  start first; up first
  later second 30; handed_over second 15 first
  [ "$(socket_count "$XDG_RUNTIME_DIR")" -eq 1 ] || fail "no socket in the runtime folder"
  quits first
  [ "$(socket_count "$XDG_RUNTIME_DIR")" -eq 0 ] || fail "the socket outlived the program"
  ;;
stale_socket)
  start first; up first
  kill -KILL "$pid_first"; wait "$pid_first" 2>/dev/null
  [ "$(socket_count "$XDG_RUNTIME_DIR")" -eq 1 ] || fail "the killed program left no socket to take over"
  start again; up again
  grep -q "Giving up\|Lock on database\|Warning: A later start cannot find" "$home/again.err" && fail "the killed program's socket kept the new one out"
  later third 30; handed_over third 15 again
  quits again
  ;;
other_folder)
  start first; up first
  XDG_DATA_HOME="$home/other" start beside
  waited=0
  while [ ! -d "$home/other/Kestrion/Database.noindex" ] && [ "$waited" -lt 500 ]; do
    kill -0 "$pid_beside" 2>/dev/null || fail "the start over another folder ended"
    sleep 0.1; waited=$((waited + 1))
  done
  sleep 2
  kill -0 "$pid_beside" 2>/dev/null || fail "the start over another folder ended"
  grep -q "handed over" "$home/first.err" && fail "the first took the other folder's start for its own"
  [ "$(socket_count "$XDG_RUNTIME_DIR")" -eq 2 ] || fail "not one socket for each folder"
  quits beside; quits first
  ;;
still_starting)
  start first
  waited=0
  while [ "$(socket_count "$XDG_RUNTIME_DIR")" -eq 0 ] && [ "$waited" -lt 500 ]; do sleep 0.02; waited=$((waited + 1)); done
  kill -STOP "$pid_first"
  ( sleep 4; kill -CONT "$pid_first" ) &
  later second 40
  [ "$took" -ge 3 ] || fail "the second did not wait for the first ($took s)"
  handed_over second 30 first
  quits first
  ;;
unanswered)
  start first; up first
  kill -STOP "$pid_first"
  later second 40
  kill -CONT "$pid_first"
  [ "$status" -eq 1 ] || fail "the second ended with status $status"
  [ "$took" -ge 19 ] && [ "$took" -le 30 ] || fail "the second gave up after $took s"
  grep -q "^Error: Kestrion already runs over the support folder .* did not answer within 20 seconds" "$home/second.err" || fail "no error line"
  quits first
  ;;
odd_paths)
  odd="$home/$(printf 'a b \047q\042 \nn\351\377 é')"
  mkdir -p "$odd/run" && chmod 700 "$odd/run"
  export XDG_DATA_HOME="$odd/data" XDG_RUNTIME_DIR="$odd/run"
  start first; up first
  later second 30; handed_over second 15 first
  quits first
  ;;
linked_data)
  mkdir "$home/real"
  ln -s "$home/real" "$home/link"
  export XDG_DATA_HOME="$home/link/new/data"
  start first; up first
  later second 30; handed_over second 15 first
  quits first
  ;;
long_runtime)
  long="$home/$(printf '%0120d' 0)"
  mkdir -m 700 "$long"
  export XDG_RUNTIME_DIR="$long"
  start first; up first
  [ "$(socket_count "$long")" -eq 0 ] || fail "a socket in the runtime folder whose path does not fit"
  [ "$(socket_count "$TMPDIR/kestrion-$(id -u)")" -eq 1 ] || fail "no socket in the private fallback folder"
  [ "$(stat -c %a "$TMPDIR/kestrion-$(id -u)")" = 700 ] || fail "the fallback folder is not private"
  later second 30; handed_over second 15 first
  quits first
  ;;
shared_runtime)
  chmod 1777 "$XDG_RUNTIME_DIR"
  start first; up first
  [ "$(socket_count "$XDG_RUNTIME_DIR")" -eq 0 ] || fail "a socket in a runtime folder others may write"
  [ "$(socket_count "$TMPDIR/kestrion-$(id -u)")" -eq 1 ] || fail "no socket in the private fallback folder"
  later second 30; handed_over second 15 first
  quits first
  ;;
many_urls)
  start first; up first
  urls=$(seq -f "kstn:quicksearch?string=%040g" 1 2500)
  began=$(date +%s)
  # shellcheck disable=SC2086
  timeout -s KILL 40 "$kestrion" $urls 2>"$home/second.err"
  status=$?
  took=$(( $(date +%s) - began ))
  handed_over second 15 first
  grep -q "^Warning: .* URLs .* left out" "$home/second.err" || fail "no warning about the URLs left out"
  [ "$(grep -c "sent more than a request holds" "$home/first.err")" -eq 0 ] || fail "the running one was sent too much"
  quits first
  ;;
lost_lock)
  start first; up first
  rm "$XDG_RUNTIME_DIR"/kestrion-*.lock
  later second 30; handed_over second 15 first
  later third 30; handed_over third 15 first
  [ "$(socket_count "$XDG_RUNTIME_DIR")" -eq 1 ] || fail "the running one's socket is gone"
  quits first
  ;;
planted_link)
  unset XDG_RUNTIME_DIR
  mkdir -m 700 "$home/planted"
  ln -s "$home/planted" "$TMPDIR/kestrion-$(id -u)"
  start first; up first
  [ "$(socket_count "$home/planted")" -eq 0 ] || fail "a socket through the planted link"
  later second 30; handed_over second 15 first
  quits first
  ;;
foreign_folder)
  [ "$(id -u)" -eq 0 ] || { echo "foreign_folder: needs root to give a folder to another user; skipped"; exit 0; }
  unset XDG_RUNTIME_DIR
  mkdir -m 700 "$TMPDIR/kestrion-0"
  chown nobody "$TMPDIR/kestrion-0"
  start first; up first
  [ "$(socket_count "$TMPDIR/kestrion-0")" -eq 0 ] || fail "a socket in another user's folder"
  later second 30; handed_over second 15 first
  quits first
  ;;
*)
  fail "no such case"
  ;;
esac
exit 0
