#!/usr/bin/env python3
"""Writes the trees bench/in_place_many.sh converts: COUNT files of CRLF text,
sizes log-uniform from 100 B to 64 KiB (most small, a few large, as in a
source tree), each cut from the start of a line of a block of lines of 0 to
80 printable bytes, so that even the smallest holds a CR; spread over FOLDERS
folders (one: all in OUT/crlf; more: OUT/crlf/d0, d1, ...). OUT/lf gets the
same tree with every CR dropped: what a conversion must give.

usage: crlf_tree.py OUT COUNT FOLDERS
The same COUNT gives the same files, whatever FOLDERS (seed 1).
"""
import math
import os
import random
import sys


def main():
    out, count, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(1)
    lines, starts, total = [], [], 0
    while total < 3 * 65536:
        line = "".join(chr(rng.randint(32, 126)) for _ in range(rng.randint(0, 80)))
        lines.append(line + "\r\n")
        starts.append(total)
        total += len(line) + 2
    block = "".join(lines).encode()
    fit = [s for s in starts if s + 65536 <= total]
    low, high = math.log(100), math.log(65536)
    for tree in ("crlf", "lf"):
        os.makedirs(os.path.join(out, tree))
    per_folder = -(-count // folders)
    for i in range(count):
        size = int(round(math.exp(rng.uniform(low, high))))
        start = rng.choice(fit)
        data = block[start : start + size]
        folder = "" if folders == 1 else "d%d" % (i // per_folder)
        for tree, bytes_ in (("crlf", data), ("lf", data.replace(b"\r", b""))):
            where = os.path.join(out, tree, folder)
            if folder and i % per_folder == 0:
                os.makedirs(where)
            with open(os.path.join(where, "f%d.txt" % i), "wb") as f:
                f.write(bytes_)


main()
