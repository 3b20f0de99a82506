#!/bin/sh
# shellcheck disable=SC2154 # the variables come from the file cs_env names
# The first process of the user-mode kernel the crash-state test boots, with
# the host's root as its root (hostfs). What to do comes from the file named by
# cs_env on the kernel's command line:
#   record: /dev/ubda is a fresh file system, /dev/ubdb the log. Every write
#     and flush to the file system goes through dm-log-writes to the log, with
#     marks before the run, after it, and at the end of a window after it.
#     With form=batch the tool is korvan-in-place, run with -j jobs on
#     d/a/x.txt, d/a/y.txt and d/b/z.txt (from the folder batch), else `tool
#     d/file d/file`.
#   read: /dev/ubda and on are crash states; mount each (which replays its
#     journal or log) and list its folder.
# Everything the host must know goes to the console.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The host's dmsetup, without udev to wait for.
export DM_DISABLE_UDEV=1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# /dev/ubd* and /dev/mapper/* need the kernel's own /dev, not the host's.
[ -e /dev/ubda ] || mount -t devtmpfs devtmpfs /dev
# shellcheck disable=SC1090
. "$cs_env"
# shellcheck source=../power_cut/entries.sh
. "${0%/*}/../power_cut/entries.sh"

fail() {
  echo "CRASH-ERROR $*"
  poweroff -f
}

modules=/usr/lib/uml/modules/$(uname -r)/kernel
if [ "$fs" = f2fs ]; then
  if ! insmod "$modules/crypto/crc32_generic.ko" || ! insmod "$modules/fs/f2fs/f2fs.ko"; then
    fail "f2fs modules"
  fi
fi

case $mode in
  record)
    insmod "$modules/drivers/md/dm-mod.ko" || fail "insmod dm-mod"
    insmod "$modules/drivers/md/dm-log-writes.ko" || fail "insmod dm-log-writes"
    dmsetup create lw --table "0 $(blockdev --getsz /dev/ubda) log-writes /dev/ubda /dev/ubdb" ||
      fail "dmsetup create"
    mount -t "$fs" -o "$opts" /dev/mapper/lw "$mnt" || fail "mount"
    # The originals, written and flushed before the run: every state has them.
    if [ "${form:-}" = batch ]; then
      if ! mkdir -p "$mnt/d/a" "$mnt/d/b" || ! cp "$batch/x.orig" "$mnt/d/a/x.txt" ||
        ! cp "$batch/y.orig" "$mnt/d/a/y.txt" || ! cp "$batch/z.orig" "$mnt/d/b/z.txt" || ! sync; then
        fail "write the originals"
      fi
      dmsetup message lw 0 mark before
      "$tool" -j "$jobs" "$mnt/d/a/x.txt" "$mnt/d/a/y.txt" "$mnt/d/b/z.txt"
      status=$?
    else
      if ! mkdir "$mnt/d" || ! cp "$original" "$mnt/d/file" || ! sync; then
        fail "write the original"
      fi
      dmsetup message lw 0 mark before
      "$tool" "$mnt/d/file" "$mnt/d/file"
      status=$?
    fi
    dmsetup message lw 0 mark after
    echo "CRASH-STATUS $status"
    # The file system's own later writes (commits, write-back) within the window.
    sleep "$window"
    dmsetup message lw 0 mark end
    umount "$mnt" || fail "umount"
    # Removing the target completes the log's super block.
    dmsetup remove lw || fail "dmsetup remove"
    echo "CRASH-RECORDED"
    ;;
  read)
    read_disks "$mnt" "$fs" "$count" CRASH
    echo "CRASH-DONE"
    ;;
esac
poweroff -f
