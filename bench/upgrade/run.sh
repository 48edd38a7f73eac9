#!/usr/bin/env bash
# korvuprade unpacking a 50 MB package of 4,000 files over an installation
# that already holds older copies of them (so every file is replaced and kept
# aside until the agent has started), against `tar xzf` of the same package
# over the same installation, in one run. Prints the median time of each and
# the ratio (target: at most 1.2).
#
# Usage: bench/upgrade/run.sh BUILD_DIR [RUNS] [WORK]
#   RUNS: runs of each (default 5); WORK: default /tmp/korva-upgrade-bench
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
work=${3:-/tmp/korva-upgrade-bench}

if [[ ! -f "$work/package.up" ]]; then
  rm -rf "$work"
  mkdir -p "$work/tree"
  # 40 directories of 100 files, about 16 KB of base64 text each: the
  # package compresses to about 50 MB.
  python3 - "$work/tree" <<'PY'
import base64, os, sys
root = sys.argv[1]
for d in range(40):
    sub = os.path.join(root, "lib%02d" % d)
    os.makedirs(sub, exist_ok=True)
    for f in range(100):
        with open(os.path.join(sub, "part%03d.bin" % f), "wb") as out:
            out.write(base64.encodebytes(os.urandom(12288)))
PY
  printf '#!/bin/sh\nexit 0\n' >"$work/tree/korvanest"
  chmod 755 "$work/tree/korvanest"
  tar czf "$work/package.up" -C "$work/tree" .
  # The installed version: the same names with older content.
  cp -a "$work/tree" "$work/installed"
  find "$work/installed" -name '*.bin' -exec sh -c 'for f; do printf old >"$f"; done' sh {} +
fi
echo "package: $(du -m "$work/package.up" | cut -f1) MB, $(find "$work/tree" -type f | wc -l) files"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/tmp"
reset() {
  rm -rf "$work/inst"
  cp -a "$work/installed" "$work/inst"
  cp "$build/korvuprade" "$work/inst/korvuprade"
  cp "$work/package.up" "$work/inst/korvanest-upgrade.up"
  sync -f "$work/inst" 2>/dev/null || true
}
now() { date +%s%N; }

up_times=() tar_times=()
for ((i = 0; i < runs; i++)); do
  reset
  t0=$(now)
  (cd "$work/inst" && TMPDIR="$work/tmp" KORVUPRADE_PORT=$port PATH=/usr/bin:/bin ./korvuprade >/dev/null)
  t1=$(now)
  [[ ! -e "$work/inst/korvanest-upgrade.up" ]] || { echo "korvuprade failed" >&2; exit 1; }
  up_times+=($(((t1 - t0) / 1000000)))

  reset
  t0=$(now)
  tar xzf "$work/inst/korvanest-upgrade.up" -C "$work/inst"
  t1=$(now)
  tar_times+=($(((t1 - t0) / 1000000)))
done
rm -rf "$work/inst"

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
up=$(median "${up_times[@]}")
tar=$(median "${tar_times[@]}")
echo "korvuprade: ${up} ms (runs: ${up_times[*]})"
echo "tar xzf:    ${tar} ms (runs: ${tar_times[*]})"
awk -v u="$up" -v t="$tar" 'BEGIN { printf "ratio korvuprade / tar xzf: %.2f (target <= 1.20)\n", u / t }'
