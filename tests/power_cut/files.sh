# shellcheck shell=bash
# Shared by the host sides of the power-cut and crash-state tests: the file
# they convert, and what a folder read back after a cut holds.

# Writes $1/original, about $2 bytes of CRLF lines of varied lengths, and
# $1/converted, what the tool makes of it; sets old_sum, new_sum and
# empty_sum, the SHA-256 of each and of nothing.
make_files() {
  awk -v size="$2" 'BEGIN { for (i = 0; n < size; ++i) { s = sprintf("line %d of the original, %*s\r\n", i, i % 61, "x"); printf "%s", s; n += length(s) } }' \
    >"$1/original"
  tr -d '\r' <"$1/original" >"$1/converted"
  old_sum=$(sha256sum <"$1/original" | cut -d' ' -f1)
  new_sum=$(sha256sum <"$1/converted" | cut -d' ' -f1)
  empty_sum=$(sha256sum </dev/null | cut -d' ' -f1)
}

# What bytes of size $1 and SHA-256 $2 are: old, new, empty or mixed:SIZE.
kind() {
  case $2 in
    "$old_sum") echo old ;;
    "$new_sum") echo new ;;
    "$empty_sum") echo empty ;;
    *) echo "mixed:$1" ;;
  esac
}

# What a folder's listing (lines "name size sum", from entries.sh) says: the
# file's kind, or missing, then "+left:NAME=KIND" for each other entry.
verdict() {
  local name size sum what=missing left=""
  while read -r name size sum; do
    if [[ $name == file ]]; then
      what=$(kind "$size" "$sum")
    else
      left+="+left:$name=$(kind "$size" "$sum")"
    fi
  done
  echo "$what$left"
}
