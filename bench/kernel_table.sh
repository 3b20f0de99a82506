#!/usr/bin/env bash
# Runs the kernel benchmark with repetitions and prints a table of median
# throughputs in GB/s (10^9 bytes per second), each with its ratio to memcpy
# of the same bytes in the same run.
#
# usage: bench/kernel_table.sh [strip_cr_bench binary] [extra benchmark flags...]
set -euo pipefail

bench=${1:-build/release/bench/strip_cr_bench}
shift || true
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.3 --benchmark_format=json "$@" |
  awk -F': ' '
    /"run_name"/ { name = $2; gsub(/[",]/, "", name) }
    /"aggregate_name": "median"/ { median = 1 }
    /"aggregate_name"/ && !/median/ { median = 0 }
    /"bytes_per_second"/ && median {
      rate = $2; gsub(/,/, "", rate)
      split(name, part, "/")  # kernel/input/size
      row = part[3] " " part[2]
      if (!(row in seen)) { seen[row] = 1; rows[++nrows] = row }
      if (!(part[1] in known)) { known[part[1]] = 1; kernels[++nkernels] = part[1] }
      gbs[row, part[1]] = rate / 1e9
    }
    END {
      header = "| size | input |"; rule = "|:---|:---|"
      for (k = 1; k <= nkernels; k++) { header = header " " kernels[k] " |"; rule = rule "---:|" }
      print header; print rule
      for (r = 1; r <= nrows; r++) {
        split(rows[r], part, " ")
        line = "| " part[1] " | " part[2] " |"
        copy = gbs[rows[r], "memcpy"]
        for (k = 1; k <= nkernels; k++) {
          v = gbs[rows[r], kernels[k]]
          if (kernels[k] == "memcpy") line = line sprintf(" %.1f |", v)
          else line = line sprintf(" %.2f (%.2f) |", v, v / copy)
        }
        print line
      }
    }'
