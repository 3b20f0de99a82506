#!/bin/sh
# A control for crash_states.sh, which must fail on it: converts IN in place
# (called as `unflushed-folder.sh IN IN`) through a new file named as korvan
# names its own, flushed, then renamed over IN; the folder, and so the rename,
# is never flushed before it reports success.
set -e
dir=$(dirname "$1")
new=$(mktemp "$dir/.korvan-XXXXXX")
tr -d '\r' <"$1" >"$new"
sync "$new"
mv "$new" "$1"
