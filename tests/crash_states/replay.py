#!/usr/bin/env python3
"""Crash states from a dm-log-writes log.

  replay.py plan LOG SEED SMALL SAMPLE [DROPS]
                                         print the states to check, one a line
  replay.py build LOG IMAGE CACHE DIR    build the states named on stdin as DIR/NAME
  replay.py final LOG IMAGE OUT          every write in order: the disk at the end

IMAGE is the data disk as it was before the log began. The log holds every
write and flush that reached the disk, with marks named before (the run's
start), after (its status printed) and end (the end of the window after it).

A write longer than 1 MiB counts as 1 MiB pieces, as a disk that takes
requests of at most that size would receive it. An epoch is the run of writes
between two flushes. A crash state is the disk at the epoch's start (every
write logged before it, in order) plus a subset of the epoch's writes, applied
in log order. dm-log-writes logs an FUA write when
it completes, so it is down once logged: a subset that holds a later write of
its epoch holds every FUA write before it. SMALL: an epoch of at most this
many writes gives every such subset; a larger one gives the full and empty
subsets, each write dropped alone (or only DROPS of those, drawn with SEED),
and SAMPLE random subsets drawn with SEED.

A plan line is NAME AFTER START WRITES: AFTER is 1 where the crash may have
come after the tool's status was printed (so the file must be the new one), 0
where it may only have come before; START is the epoch's first entry; WRITES
the subset's entries, comma-separated, or - for none.
"""
import itertools
import os
import random
import struct
import sys

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
PIECE = 2048  # sectors: a disk's largest request, 1 MiB


def read_log(path):
    """The log's entries as (sector, sectors, flags, data offset, mark name)."""
    entries = []
    with open(path, "rb") as log:
        magic, _version, count, size = struct.unpack("<QQQI", log.read(28))
        if magic != MAGIC:
            sys.exit(f"{path}: not a dm-log-writes log")
        at = size
        for _ in range(count):
            log.seek(at)
            header = log.read(size)
            sector, sectors, flags, data_len = struct.unpack_from("<QQQQ", header)
            mark = header[32 : 32 + data_len].decode() if flags & MARK else None
            at += size
            if flags & (MARK | DISCARD) or not sectors:
                entries.append((sector, sectors, flags, at, mark))
                continue
            # A long write reaches a disk as several requests, in any order.
            # A flush before the write comes before its first piece only.
            for piece in range(0, sectors, PIECE):
                part = flags if piece == 0 else flags & ~FLUSH
                entries.append((sector + piece, min(PIECE, sectors - piece), part, at + piece * size, None))
            at += sectors * size
    return entries


def is_write(entry):
    return entry[1] > 0 and not entry[2] & MARK


def apply(log, image, entries):
    """Writes the given entries onto the open image, in order; a discard reads back as zeros."""
    for sector, sectors, flags, at, _ in entries:
        if flags & DISCARD:
            data = bytes(sectors * 512)
        else:
            log.seek(at)
            data = log.read(sectors * 512)
        os.pwrite(image.fileno(), data, sector * 512)


def sparse_copy(source, target):
    with open(source, "rb") as src, open(target, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        at = 0
        while at < size:
            try:
                at = os.lseek(src.fileno(), at, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(src.fileno(), at, os.SEEK_HOLE)
            while at < end:
                at += os.copy_file_range(src.fileno(), dst.fileno(), end - at, at, at)
        dst.truncate(size)


def mark(entries, name):
    found = [i for i, e in enumerate(entries) if e[4] == name]
    if not found:
        sys.exit(f"the log has no mark {name}")
    return found[0]


def plan(log_path, seed, small, sample, drops=None):
    entries = read_log(log_path)
    before, after, end = (mark(entries, n) for n in ("before", "after", "end"))
    # The window closes at the first flush from the end mark on: the writes
    # that completed before the mark are logged no later than that flush.
    stop = next((i for i in range(end, len(entries)) if entries[i][2] & FLUSH), len(entries))
    starts = [before] + [i for i in range(before + 1, stop) if entries[i][2] & FLUSH] + [stop]
    rng = random.Random(seed)
    lines = []
    largest = 0
    for number, (start, next_start) in enumerate(zip(starts, starts[1:])):
        writes = [i for i in range(start, next_start) if is_write(entries[i])]
        largest = max(largest, len(writes))
        fua = [i for i in writes if entries[i][2] & FUA]

        def closed(subset):
            last = max(subset, default=-1)
            return tuple(sorted(set(subset) | {i for i in fua if i < last}))

        if len(writes) <= small:
            subsets = {closed(s) for n in range(len(writes) + 1) for s in itertools.combinations(writes, n)}
        else:
            subsets = {(), tuple(writes)}
            dropped = writes if drops is None else rng.sample(writes, min(drops, len(writes)))
            subsets |= {closed([w for w in writes if w != d]) for d in dropped}
            subsets |= {closed([w for w in writes if rng.random() < 0.5]) for _ in range(sample)}
        # The whole epoch is the next epoch's empty subset: listed there.
        if next_start != stop:
            subsets.discard(tuple(writes))
        # After the status: the epoch begins after it, or it holds every FUA
        # write logged before it (a crash after the status keeps those).
        done = [i for i in fua if i < after]
        for k, subset in enumerate(sorted(subsets, key=lambda s: (len(s), s))):
            late = start > after or (start < after < next_start and set(done) <= set(subset))
            lines.append(f"e{number:03d}s{k:04d} {int(late)} {start} {','.join(map(str, subset)) or '-'}")
    flushes = sum(1 for e in entries[before:stop] if e[2] & FLUSH)
    print(
        f"log: {len(entries)} entries, {sum(map(is_write, entries[before:stop]))} writes"
        f" and {flushes} flushes from the run's start to the window's end,"
        f" {len(starts) - 1} epochs (the largest {largest} writes), {len(lines)} states",
        file=sys.stderr,
    )
    print("\n".join(lines))


def build(log_path, image, cache, folder):
    """Builds each state named on stdin; CACHE holds the disk at the last epoch start used."""
    entries = read_log(log_path)
    cached = -1
    with open(log_path, "rb") as log:
        for line in sys.stdin:
            name, _, start, subset = line.split()
            start = int(start)
            if start < cached or cached < 0:
                sparse_copy(image, cache)
                cached = 0
            with open(cache, "r+b") as disk:
                apply(log, disk, [e for e in entries[cached:start] if is_write(e)])
            cached = start
            sparse_copy(cache, os.path.join(folder, name))
            with open(os.path.join(folder, name), "r+b") as disk:
                apply(log, disk, [entries[int(i)] for i in subset.split(",") if i != "-"])


def final(log_path, image, out):
    entries = read_log(log_path)
    sparse_copy(image, out)
    with open(log_path, "rb") as log, open(out, "r+b") as disk:
        apply(log, disk, [e for e in entries if is_write(e)])


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "plan":
        plan(args[0], int(args[1]), int(args[2]), int(args[3]), int(args[4]) if len(args) > 4 else None)
    elif command == "build":
        build(*args)
    elif command == "final":
        final(*args)
    else:
        sys.exit(__doc__)
