#!/usr/bin/env bash
# A large file got back from a snapshot: bare "restic dump" to a file
# against the console's download route of a running agent (curl to a file),
# in the same run, on the same repository and with the same restic options.
# Prints both throughputs, their ratio (target: at least 0.9) and the
# agent's resident memory before and at its peak; and, for scale, bare
# restic's output through a pipe to `cat`.
#
# The file (SIZE_MIB of random bytes, default 1024) and the repository with
# its snapshot are made once in KEEP (default /tmp/korva-download-bench) and
# reused; delete KEEP to make them again.
#
#   bench/browse/download.sh [build dir] [KEEP] [SIZE_MIB] [rounds]
set -euo pipefail
. "$(dirname "$0")/../lib/agent.sh"

build=$(realpath "${1:-build}")
keep=${2:-/tmp/korva-download-bench}
size_mib=${3:-1024}
rounds=${4:-2}
need_built "$build" korvanest korva-sandbox
command -v restic >/dev/null || { echo "restic is missing" >&2; exit 1; }

export RESTIC_REPOSITORY="$keep/repo" RESTIC_PASSWORD=repo-pass
if [[ ! -f "$keep/snapshot" || "$(cat "$keep/size")" != "$size_mib" ]]; then
  rm -rf "$keep"
  mkdir -p "$keep/data"
  head -c "$((size_mib << 20))" /dev/urandom > "$keep/data/big.bin"
  restic init -q --no-cache
  restic backup -q --no-cache "$keep/data" > /dev/null
  restic snapshots --no-cache --json |
    python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])' > "$keep/snapshot"
  echo "$size_mib" > "$keep/size"
fi
snapshot=$(cat "$keep/snapshot")
file="$keep/data/big.bin"
bytes=$(stat -c %s "$file")

bench_work
# The sandbox hands the agent this repository.
api_port=$(free_port)
"$build/korva-sandbox" --listen "127.0.0.1:$api_port" --password demo-pass \
  --repo "$keep/repo" --repo-password repo-pass > "$work/sandbox.out" 2>&1 &
bench_pids+=($!)
for _ in $(seq 1 300); do curl -s "http://127.0.0.1:$api_port/" >/dev/null && break; sleep 0.1; done
start_agent "$build"
console_login
auth=(-H "Authorization: Bearer $token")
curl -sf "${auth[@]}" -H 'Content-Type: application/json' -X POST "$console/v1/device/init" \
  -d '{}' > /dev/null

field() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$agent_pid/status"; }
now() { date +%s.%N; }
mibs() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", b / 1048576 / s}'; }

# The agent reads with "--no-cache" (the installation's setting): so does
# the bare run.
# CPU seconds (user + system) of the agent itself and of its reaped
# children (its restic runs).
cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); print ($12 + $13) / hz, ($14 + $15) / hz}' \
    "/proc/$agent_pid/stat"
}
bare() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -f '%U %S' -o "$work/bare.cpu" \
    restic dump --no-lock -o s3.list-objects-v1=true --no-cache -- "$snapshot" "$file" > "$work/bare.out"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}
# The same restic run with its output through a pipe to `cat`, which writes
# the file: what any relay of restic's output starts from, before a socket
# and a client are added.
piped() {
  local t0 t1
  t0=$(now)
  restic dump --no-lock -o s3.list-objects-v1=true --no-cache -- "$snapshot" "$file" |
    cat > "$work/piped.out"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}
quoted=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$file")
route() {
  local t0 t1 code
  cpu > "$work/cpu.before"
  t0=$(now)
  code=$(/usr/bin/time -f '%U %S' -o "$work/curl.cpu" curl -s -o "$work/route.out" \
    -w '%{http_code}' "${auth[@]}" "$console/v1/snapshot/$snapshot/download?path=$quoted")
  t1=$(now)
  cpu > "$work/cpu.after"
  [ "$code" = 200 ] || { echo "route: HTTP $code: $(head -c 300 "$work/route.out")" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}
# "restic X s, agent Y s, curl Z s" of CPU for the last runs.
cpu_report() {
  read -r a0 c0 < "$work/cpu.before"
  read -r a1 c1 < "$work/cpu.after"
  read -r cu cs < "$work/curl.cpu"
  read -r bu bs < "$work/bare.cpu"
  awk -v bu="$bu" -v bs="$bs" -v a="$(awk -v x="$a0" -v y="$a1" 'BEGIN {print y - x}')" \
    -v c="$(awk -v x="$c0" -v y="$c1" 'BEGIN {print y - x}')" -v cu="$cu" -v cs="$cs" \
    'BEGIN {printf "  cpu: bare restic %.1fs; route: restic %.1fs, agent %.1fs, curl %.1fs\n", bu + bs, c, a, cu + cs}'
}

# The first look at the snapshot lists it (the route finds the file in the
# listing), and the repository's files come into the page cache.
bare > /dev/null
curl -s -o /dev/null "${auth[@]}" "$console/v1/snapshot2?snapshot=$snapshot"
rss_before=$(field VmRSS)
best_bare=999999 best_route=999999 best_piped=999999
least() { awk -v a="$1" -v b="$2" 'BEGIN {print (b < a) ? b : a}'; }
for r in $(seq 1 "$rounds"); do
  b=$(bare)
  t=$(route)
  p=$(piped)
  cmp -s "$work/bare.out" "$file" || { echo "bare dump differs from the file" >&2; exit 1; }
  cmp -s "$work/route.out" "$file" || { echo "the route's download differs from the file" >&2; exit 1; }
  rm -f "$work/piped.out"
  echo "round $r: bare $(mibs "$b") MiB/s (${b}s), route $(mibs "$t") MiB/s (${t}s)," \
    "bare | cat $(mibs "$p") MiB/s (${p}s)"
  cpu_report
  best_bare=$(least "$best_bare" "$b")
  best_route=$(least "$best_route" "$t")
  best_piped=$(least "$best_piped" "$p")
done
peak=$(field VmHWM)
ratio=$(awk -v b="$best_bare" -v r="$best_route" 'BEGIN {printf "%.3f", b / r}')
echo "$((bytes >> 20)) MiB file, best of $rounds: bare restic dump $(mibs "$best_bare") MiB/s," \
  "through the agent $(mibs "$best_route") MiB/s; ratio $ratio (target >= 0.9)"
echo "bare restic dump | cat to a file: $(mibs "$best_piped") MiB/s;" \
  "ratio $(awk -v b="$best_bare" -v p="$best_piped" 'BEGIN {printf "%.3f", b / p}')" \
  "(a pipe alone, no socket nor client)"
echo "agent resident: $(awk -v k="$rss_before" 'BEGIN {printf "%.1f", k/1024}') MiB before," \
  "peak $(awk -v k="$peak" 'BEGIN {printf "%.1f", k/1024}') MiB"
