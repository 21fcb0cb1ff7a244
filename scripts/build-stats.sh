#!/usr/bin/env bash
# Where a tree's build time went, from its .ninja_log: the summed time of compile steps
# and of link steps (a test program's link step includes the test listing that runs
# after it), the rest, the wall time from the first step's start to the last one's end,
# and the 15 slowest steps. Only the latest run of each step counts, so after an
# incremental build the figures mix runs: take them after a cold build (CCACHE_DISABLE=1).
#   scripts/build-stats.sh [BUILD_DIR]     (default build/)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
log=$build/.ninja_log
[ -f "$log" ] || { echo "build-stats: no $log" >&2; exit 1; }
head -1 "$log" | grep -q '^# ninja log v[56]' || { echo "build-stats: unknown log format" >&2; exit 1; }

steps=$(mktemp)
trap 'rm -f "$steps"' EXIT
# One line per output: a step that writes several outputs (a test program and its test
# list) repeats its times and command hash, and is named after its object or program.
# A later run of an output replaces the earlier one.
awk -F'\t' '
  function kind(out) {
    if (out ~ /\.(o|obj)$/) return "compile"
    if (out ~ /\.(so(\.[0-9]+)*|a)$/ || out !~ /\.[A-Za-z0-9_]+$/) return "link"
    return "other"
  }
  !/^#/ { last[$4] = $1 "\t" $2 "\t" $5 }
  END {
    for (out in last) {
      k = last[out]; split(k, f, "\t"); c = kind(out)
      if (!(k in name) || (kindof[k] == "other" && c != "other")) { name[k] = out; kindof[k] = c }
    }
    for (k in name) { split(k, f, "\t"); print f[2] - f[1] "\t" kindof[k] "\t" f[1] "\t" f[2] "\t" name[k] }
  }' "$log" > "$steps"

awk -F'\t' '
  { sum[$2] += $1; n[$2]++; if (first == "" || $3 < first) first = $3; if ($4 > last) last = $4 }
  END {
    printf "steps:   %d compile, %d link, %d other\n", n["compile"], n["link"], n["other"]
    printf "compile: %8.1f s summed\n", sum["compile"] / 1000
    printf "link:    %8.1f s summed\n", sum["link"] / 1000
    printf "other:   %8.1f s summed\n", sum["other"] / 1000
    printf "total:   %8.1f s summed, %.1f s wall (first start to last end)\n",
      (sum["compile"] + sum["link"] + sum["other"]) / 1000, (last - first) / 1000
  }' "$steps"
echo "slowest steps:"
# awk reads the whole list: a reader that stops early (head) fails sort under pipefail.
sort -t$'\t' -k1,1nr "$steps" | awk -F'\t' 'NR <= 15 { printf "  %7.1f s  %-7s %s\n", $1 / 1000, $2, $5 }'
