#!/bin/sh
# kestrion opens its window on the offscreen platform and quits cleanly on
# SIGTERM: exit status 0 (under the sanitizers: nothing leaked or broken),
# after the core's cleanup wrote the mailboxes and the store's state.
# Usage: kestrion_quits.sh <kestrion>
set -u
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$home/run"
"$1" 2>"$home/stderr" &
pid=$!
sleep 3
kill -TERM "$pid"
wait "$pid"
status=$?
cat "$home/stderr" >&2
[ "$status" -eq 0 ] || { echo "kestrion ended with status $status" >&2; exit 1; }
grep -q "received SIGTERM: Quick shutdown." "$home/stderr" || { echo "no shutdown line" >&2; exit 1; }
support="$home/.local/share/kestrion"
for file in Mailboxes.plist Database.noindex/Main.plist; do
  [ -f "$support/$file" ] || { echo "the support folder has no $file after quitting" >&2; exit 1; }
done
