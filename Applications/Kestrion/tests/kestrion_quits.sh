#!/bin/sh
# kestrion opens its window on the offscreen platform and quits cleanly on
# SIGTERM: exit status 0 (under the sanitizers: nothing leaked or broken),
# after the core's cleanup wrote the mailboxes and the store's state, in
# the support folder of the shipped name (where ks-core and ks-query look),
# into which a folder an earlier build made under the executable's name has
# been moved.
# Usage: kestrion_quits.sh <kestrion>
set -u
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$home/run"
earlier="$home/.local/share/kestrion"
mkdir -p "$earlier"
echo kept >"$earlier/marker"
"$1" 2>"$home/stderr" &
pid=$!
support="$home/.local/share/Kestrion"
# Termination is watched from before the core opens the store: wait for the
# store's folder (at most 50 s on a loaded machine), then a moment more for
# the window, so the signal finds the program running rather than starting.
waited=0
while [ ! -d "$support/Database.noindex" ] && [ "$waited" -lt 500 ] && kill -0 "$pid" 2>/dev/null; do
  sleep 0.1
  waited=$((waited + 1))
done
sleep 1
kill -TERM "$pid"
wait "$pid"
status=$?
cat "$home/stderr" >&2
[ "$status" -eq 0 ] || { echo "kestrion ended with status $status" >&2; exit 1; }
grep -q "received SIGTERM: Quick shutdown." "$home/stderr" || { echo "no shutdown line" >&2; exit 1; }
[ ! -e "$earlier" ] || { echo "the earlier build's support folder is still there" >&2; exit 1; }
for file in Mailboxes.plist Database.noindex/Main.plist marker; do
  [ -f "$support/$file" ] || { echo "the support folder has no $file after quitting" >&2; exit 1; }
done
