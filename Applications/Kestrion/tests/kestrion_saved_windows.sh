#!/bin/sh
# kestrion brings back the windows it was left with: two mailbox windows,
# one on an account's inbox and one on another of its mailboxes, saved
# front to back under
# "KsWindows", come back at the next start on their mailboxes and with their
# frames, and quitting saves them again in the same order; a saved window of
# an unknown type is named in one warning and dropped. The account is
# offline: its mailboxes are those its stored messages are in.
# Usage: kestrion_saved_windows.sh <kestrion> <ks-core>
set -u
home=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$home/run"
support="$home/.local/share/Kestrion"
preferences="$home/.config/Kestrion/Preferences.plist"
mkdir -p "$support" "$home/.config/Kestrion"
account="imap://anna%40example.com@mail.example.com"
inbox="$account/INBOX"
projects="$account/Projects"
cat >"$support/Sources.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>sources</key><array>
<dict><key>serverURL</key><string>$account</string><key>name</key><string>Home</string></dict>
</array></dict></plist>
PLIST
# Two messages in the inbox and their copies in "Projects".
{ "$2" --support "$support/" -KsOfflineMode 1 add-messages 2 &&
  "$2" --support "$support/" -KsOfflineMode 1 copy "$projects" --query '$Msgs'; } >/dev/null 2>"$home/core-stderr" ||
  { cat "$home/core-stderr" >&2; exit 1; }
# A window state on a mailbox with a frame.
window() {
  echo "<dict><key>layoutType</key><string>mailboxes</string><key>layoutFilename</key><string>default.plist</string>"
  echo "<key>frame</key><string>$2</string><key>viewerStates</key><dict><key>mailboxSelection</key><dict>"
  echo "<key>selectedMailboxes</key><array><string>$1</string></array></dict></dict></dict>"
}
front_frame="{{40, 30}, {520, 400}}"
back_frame="{{200, 120}, {560, 420}}"
{
  echo '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>KsWindows</key><array>'
  window "$projects" "$front_frame"
  echo "<dict><key>layoutType</key><string>Frobnicator</string></dict>"
  window "$inbox" "$back_frame"
  echo '</array></dict></plist>'
} >"$preferences"

fail() { echo "$1" >&2; cat "$home/stderr" >&2; exit 1; }
# The mailboxes the saved windows select, front to back, one a line.
saved_mailboxes() { grep -A2 "<key>selectedMailboxes</key>" "$preferences" | grep -o "imap://[^<]*"; }
saved_frames() { grep -A1 "<key>frame</key>" "$preferences" | grep -o "{{[^<]*"; }
# Starts kestrion, lets it show its windows and quits it with SIGTERM.
run() {
  "$1" -KsOfflineMode 1 2>"$home/stderr" &
  pid=$!
  waited=0
  while [ ! -d "$support/Database.noindex" ] && [ "$waited" -lt 500 ] && kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
    waited=$((waited + 1))
  done
  # The accounts make their inboxes a moment after the start.
  sleep 3
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "kestrion ended with status $status"
}

run "$1"
warnings=$(grep -c "^Warning: " "$home/stderr")
grep -q "^Warning: Unknown window type in saved states (ignored): 'Frobnicator'.$" "$home/stderr" || fail "no warning on the unknown window"
[ "$warnings" -eq 1 ] || fail "$warnings warnings, not one"
expected=$(printf '%s\n%s' "$projects" "$inbox")
[ "$(saved_mailboxes)" = "$expected" ] || fail "saved after the first run: $(saved_mailboxes)"
[ "$(saved_frames)" = "$(printf '%s\n%s' "$front_frame" "$back_frame")" ] || fail "frames saved: $(saved_frames)"
grep -q "Frobnicator" "$preferences" && fail "the unknown window was kept"

# And once more from what the program saved itself.
run "$1"
grep -q "^Warning: " "$home/stderr" && fail "warnings on the second start"
[ "$(saved_mailboxes)" = "$expected" ] || fail "saved after the second run: $(saved_mailboxes)"
[ "$(saved_frames)" = "$(printf '%s\n%s' "$front_frame" "$back_frame")" ] || fail "frames saved the second time: $(saved_frames)"
exit 0
