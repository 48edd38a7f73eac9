#!/usr/bin/env bash
# Generates the two trees in a temporary directory and runs both job
# benchmarks on them; everything is removed at the end.
#
# Usage: bench/jobs/run.sh BUILD_DIR [SIZE_MB] [FILES] [DIRS] [ROUNDS]
#   SIZE_MB, FILES: the backup tree (default 1024 MB in 20000 files)
#   DIRS: directories of the watched tree (default 50000)
#   ROUNDS: rounds of each benchmark (default 1 for the backup, 5 for watches)
# Quick run: bench/jobs/run.sh build 64 2000 5000
set -euo pipefail
build=${1:-build}
size_mb=${2:-1024}
files=${3:-20000}
dirs=${4:-50000}
rounds=${5:-}
work=$(mktemp -d /tmp/korva-jobs-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Files of varied size, three quarters random bytes and a quarter text, so
# neither deduplication nor compression makes the backup trivial.
python3 - "$work/tree" "$size_mb" "$files" <<'PY'
import os, random, sys
root, size_mb, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
avg = size_mb * 1024 * 1024 // files
text = b"korvanest benchmark line of ordinary text that compresses well\n"
for i in range(files):
    d = os.path.join(root, "d%03d" % (i // 1000), "e%02d" % ((i // 100) % 10))
    os.makedirs(d, exist_ok=True)
    n = max(1, int(avg * rng.uniform(0.2, 1.8)))
    r = n * 3 // 4
    data = os.urandom(r) + (text * ((n - r) // len(text) + 1))[: n - r]
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(data)
PY
echo "backup tree: $(du -sh "$work/tree" | cut -f1) in $(find "$work/tree" -type f | wc -l) files" >&2

python3 - "$work/dirs" "$dirs" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.makedirs(os.path.join(root, "a%02d" % (i // 2500), "b%02d" % ((i // 50) % 50), "c%02d" % (i % 50)))
PY
echo "watched tree: $(find "$work/dirs" -type d | wc -l) directories" >&2

# Write the trees out and warm the page and dentry caches, so neither side
# pays for the first read or for flushing the generator's writes.
sync
tar -cf - -C "$work" tree dirs > /dev/null

"$build/bench/jobs/job_run_bench" "$work/tree" ${rounds:-1} > /dev/null
"$build/bench/jobs/watch_bench" "$work/dirs" ${rounds:-5}
