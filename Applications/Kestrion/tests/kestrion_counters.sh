#!/bin/sh
# kestrion shows its unread-inbox count: with three unread messages stored in
# an account's inbox, the launcher entry hears "count" 3 over the session bus
# while the program runs and the badge's removal when it quits, and the
# program still ends with status 0. Run on a private session bus
# (dbus-run-session), with dbus-monitor listening.
# Usage: kestrion_counters.sh <kestrion> <ks-core>
set -u
home=$(mktemp -d)
monitor=
trap '[ -n "$monitor" ] && kill "$monitor" 2>/dev/null; rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$home/run"
support="$home/.local/share/Kestrion"
mkdir -p "$support"
cat >"$support/Sources.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>sources</key><array><dict>
<key>serverURL</key><string>imap://anna%40example.com@mail.example.com</string><key>name</key><string>Home</string>
</dict></array></dict></plist>
PLIST
# ks-core stores its messages unread in that account's inbox.
"$2" --support "$support/" add-messages 3 >/dev/null 2>"$home/core-stderr" || { cat "$home/core-stderr" >&2; exit 1; }
dbus-monitor --session "type='signal',interface='com.canonical.Unity.LauncherEntry',member='Update'" >"$home/monitor" 2>/dev/null &
monitor=$!
# The monitor is listening once it reports its own name being taken.
waited=0
while ! grep -q "NameAcquired\|member=Update" "$home/monitor" 2>/dev/null && [ "$waited" -lt 50 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
"$1" -KsOfflineMode 1 2>"$home/stderr" &
pid=$!
# The count goes out once the counters exist: at most 50 s on a loaded machine.
waited=0
while ! grep -q "int64 3" "$home/monitor" && [ "$waited" -lt 500 ] && kill -0 "$pid" 2>/dev/null; do
  sleep 0.1
  waited=$((waited + 1))
done
kill -TERM "$pid"
wait "$pid"
status=$?
# The removal is sent as the program quits; give the monitor a moment.
sleep 0.5
cat "$home/stderr" >&2
[ "$status" -eq 0 ] || { echo "kestrion ended with status $status" >&2; exit 1; }
# Only the launcher's signals are heard, each with its "count".
counts=$(grep -o "int64 [0-9]*" "$home/monitor" | tr '\n' ' ')
echo "launcher counts: $counts"
case "$counts" in
  *"int64 3 "*"int64 0 ") ;;
  *) echo "the launcher did not hear 3 and then its removal: $counts" >&2; exit 1 ;;
esac
