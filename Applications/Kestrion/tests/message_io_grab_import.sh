#!/bin/sh
# The grab tool renders the import dialog when asked: it ends with status 0
# and writes import-dialog.png, the dialog's destination pop-up filled from
# a core of its own.
# Usage: message_io_grab_import.sh <kestrion_message_io_grab>
set -u
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
KS_GRAB_IMPORT_DIALOG=1 "$1" "$out/png" 2>"$out/stderr"
status=$?
cat "$out/stderr" >&2
[ "$status" -eq 0 ] || { echo "the grab tool ended with status $status" >&2; exit 1; }
[ -s "$out/png/import-dialog.png" ] || { echo "no import-dialog.png" >&2; exit 1; }
