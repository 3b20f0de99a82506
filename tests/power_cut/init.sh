#!/bin/sh
# shellcheck disable=SC2154 # the variables come from the file pc_env names
# The first process of the user-mode kernel the power-cut test boots. The
# host's root is this kernel's root (hostfs); the image under test is
# /dev/ubda (and, when reading back, the next ones too). What to do comes from
# the file named by pc_env on the kernel's command line. Everything the host
# needs to know goes to the console: a file written here through hostfs could
# still sit in this kernel's cache when it is killed.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
# pc_env comes from the kernel's command line; mode, form, fs, opts, mnt,
# original, prior, batch, jobs, korvan and count from the file it names.
# shellcheck disable=SC1090
. "$pc_env"
# shellcheck source=entries.sh
. "${0%/*}/entries.sh"

idle() {
  while :; do sleep 3600; done
}

case $mode in
  cut)
    # The original, written and flushed before the host may cut; to a second
    # name, the original is the input and that name holds prior; a batch's
    # three originals (in the folder batch) go to d/a/x.txt, d/a/y.txt and
    # d/b/z.txt, converted by korvan-in-place with -j jobs.
    mount -t "$fs" -o "$opts" /dev/ubda "$mnt" || { echo "POWERCUT-ERROR mount"; idle; }
    if [ "$form" = batch ]; then
      if ! mkdir -p "$mnt/d/a" "$mnt/d/b" || ! cp "$batch/x.orig" "$mnt/d/a/x.txt" ||
        ! cp "$batch/y.orig" "$mnt/d/a/y.txt" || ! cp "$batch/z.orig" "$mnt/d/b/z.txt" || ! sync; then
        echo "POWERCUT-ERROR write"
        idle
      fi
      echo "POWERCUT-READY"
      "$korvan" -j "$jobs" "$mnt/d/a/x.txt" "$mnt/d/a/y.txt" "$mnt/d/b/z.txt"
      echo "POWERCUT-STATUS $?"
      idle
    fi
    source=$mnt/d/file
    [ "$form" != two-names ] || source=$mnt/d/in
    if ! mkdir "$mnt/d" || ! cp "$original" "$source" ||
      { [ "$form" = two-names ] && ! cp "$prior" "$mnt/d/file"; } || ! sync; then
      echo "POWERCUT-ERROR write"
      idle
    fi
    echo "POWERCUT-READY"
    "$korvan" "$source" "$mnt/d/file"
    echo "POWERCUT-STATUS $?"
    idle
    ;;
  read)
    # Each image as a reboot would see it: mounting replays its log.
    read_disks "$mnt" "$fs" "$count" POWERCUT
    echo "POWERCUT-DONE"
    poweroff -f
    ;;
esac
idle
