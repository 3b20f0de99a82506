# shellcheck shell=sh
# Shared by the power-cut test's host side and the user-mode kernel's init.
# Prints one line per entry of folder $1: its name, then its size and SHA-256
# for a regular file, or "- -" for anything else.
entries() {
  for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    size=-
    sum=-
    if [ -f "$entry" ] && [ ! -L "$entry" ]; then
      size=$(stat -c %s "$entry")
      sum=$(sha256sum <"$entry" | cut -d' ' -f1)
    fi
    echo "${entry##*/} $size $sum"
  done
}
