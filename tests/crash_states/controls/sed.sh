#!/bin/sh
# A control for crash_states.sh, which must fail on it: `sed -i`, which
# writes a new file and renames it over IN without flushing either
# (called as `sed.sh IN IN`).
exec sed -i 's/\r$//' "$1"
