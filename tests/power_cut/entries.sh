# shellcheck shell=sh
# Shared by the power-cut and crash-state tests' host sides and the inits of
# their user-mode kernels.
# Prints one line per entry of folder $1: its name, then its size and SHA-256
# for a regular file, or "- -" for anything else; a folder as NAME/, then
# its own entries as NAME/ENTRY (the batch's files are in two folders).
# $2, if given, goes before each name.
entries() {
  for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    size=-
    sum=-
    if [ -f "$entry" ] && [ ! -L "$entry" ]; then
      size=$(stat -c %s "$entry")
      sum=$(sha256sum <"$entry" | cut -d' ' -f1)
    fi
    echo "${2:-}${entry##*/}$([ -d "$entry" ] && [ ! -L "$entry" ] && echo /) $size $sum"
    if [ -d "$entry" ] && [ ! -L "$entry" ]; then
      entries "$entry" "${2:-}${entry##*/}/"
    fi
  done
}

# Mounts the kernel's first $3 disks (/dev/ubda on) as file system $2, each
# under $1 (a tmpfs is mounted there first), as a reboot would see them:
# mounting replays a journal or log. Prints each disk's folder d as
# "$4-ENTRY N" and entries() lines, then "$4-READ N", or "$4-READ N mount
# failed".
read_disks() {
  mount -t tmpfs tmpfs "$1"
  i=0
  for letter in a b c d e f g h i j k l m n o p; do
    [ "$i" -lt "$3" ] || break
    mkdir "$1/$i"
    if mount -t "$2" "/dev/ubd$letter" "$1/$i"; then
      entries "$1/$i/d" | sed "s/^/$4-ENTRY $i /"
      umount "$1/$i"
      echo "$4-READ $i"
    else
      echo "$4-READ $i mount failed"
    fi
    i=$((i + 1))
  done
}
