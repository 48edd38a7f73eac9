#!/usr/bin/env bash
# Listings kept on disk and listed ahead, on the browse benchmark's snapshot
# (run.sh makes it in WORK): the file's bytes per entry and the cost of
# writing it, the first folder after a restart and the resident memory it
# takes, the listing ahead's processor time and its first folders, and a
# backup's time alone and beside a listing ahead. Each figure is printed
# against its target.
#
# Usage: bench/browse/kept.sh BUILD_DIR [WORK]
#   WORK: default /tmp/korva-browse-bench (made by run.sh when missing)
set -euo pipefail
build=${1:-build}
work=${2:-/tmp/korva-browse-bench}
if [[ ! -f "$work/snapshot" ]]; then
  echo "no snapshot in $work: run bench/browse/run.sh $build $work first" >&2
  exit 1
fi
export RESTIC_REPOSITORY="$work/repo" RESTIC_PASSWORD=korva-bench
export XDG_CACHE_HOME="$work/cache"
bench=("$build/bench/browse/kept_bench")
args=("$work/repo" korva-bench "$(cat "$work/snapshot")" "$work/cache" "$work/listings")

"${bench[@]}" list "${args[@]}"
"${bench[@]}" open "${args[@]}"
"${bench[@]}" ahead "${args[@]}"

# A backup with 3,000 files changed, alone and while a snapshot is
# listed ahead (nice 19, idle I/O).
backup() {
  find "$work/tree/dir00"[0-9] -name file0.txt -exec touch {} +
  local t0 t1
  t0=$(date +%s.%N)
  restic backup -q "$work/tree" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
alone=$(backup)
"${bench[@]}" ahead "${args[@]}" >/dev/null &
ahead=$!
sleep 1
beside=$(backup)
wait "$ahead"
python3 - "$alone" "$beside" <<'PY'
import sys
alone, beside = float(sys.argv[1]), float(sys.argv[2])
ratio = beside / alone - 1
print("%-58s %12.3f %-6s target %-12s %s" % ("a backup beside a listing ahead, slower by", ratio, "x",
      "<= 0.05", "met" if ratio <= 0.05 else "MISSED"))
print("  (backup alone %.1f s, beside %.1f s)" % (alone, beside))
PY
