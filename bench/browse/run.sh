#!/usr/bin/env bash
# Makes a 300,000-entry snapshot (30,000 directories, 270,000 small files)
# in a local repository once, then measures the snapshot listing on it, and
# a snapshot's folders and search at the console's routes.
# The tree and repository are kept in WORK for later runs (delete WORK to
# make them again); making them takes several minutes.
#
# Usage: bench/browse/run.sh BUILD_DIR [WORK]
#   WORK: default /tmp/korva-browse-bench
set -euo pipefail
build=${1:-build}
work=${2:-/tmp/korva-browse-bench}
export RESTIC_REPOSITORY="$work/repo" RESTIC_PASSWORD=korva-bench
export XDG_CACHE_HOME="$work/cache"

if [[ ! -f "$work/snapshot" ]]; then
  rm -rf "$work"
  mkdir -p "$work"
  # 100 directories of 299 directories each, nine files in every one.
  python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
for a in range(100):
    top = os.path.join(root, "dir%03d" % a)
    for b in range(300):
        d = top if b == 0 else os.path.join(top, "sub%03d" % b)
        os.makedirs(d, exist_ok=True)
        for f in range(9):
            with open(os.path.join(d, "file%d.txt" % f), "w") as out:
                out.write("entry %d %d %d\n" % (a, b, f))
PY
  restic init -q
  restic backup -q --json "$work/tree" | tail -1 |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["snapshot_id"])' >"$work/snapshot.short"
  restic snapshots --json |
    python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])' >"$work/snapshot"
  # A second, small snapshot to switch between.
  mkdir -p "$work/small" && echo small >"$work/small/one.txt"
  restic backup -q "$work/small" >/dev/null
  restic snapshots --json |
    python3 -c 'import json,sys; print([s["id"] for s in json.load(sys.stdin) if s["paths"][0].endswith("/small")][0])' \
    >"$work/small.snapshot"
fi

"$build/bench/browse/listing_bench" "$work/repo" korva-bench "$(cat "$work/snapshot")" \
  "$(cat "$work/small.snapshot")" "$work/cache"
"$build/bench/browse/index_bench" "$work/repo" korva-bench "$(cat "$work/snapshot")" "$work/cache" \
  3 "$work/tree/dir050/sub150"
