#!/bin/sh
# A control for crash_states.sh, which must fail on it: converts IN in place
# (called as `unflushed-file.sh IN IN`) through a new file named as korvan
# names its own, renamed over IN, the folder flushed, but the new file's bytes
# never flushed.
set -e
dir=$(dirname "$1")
new=$(mktemp "$dir/.korvan-XXXXXX")
tr -d '\r' <"$1" >"$new"
mv "$new" "$1"
sync "$dir"
