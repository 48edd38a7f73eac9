#!/usr/bin/env bash
# The agent's resident memory around a burst of folder listings: N requests
# at once (default 8) for a folder of M subfolders (default 200,000), through
# the console of an agent logged in to a sandbox account. Prints the
# resident memory before, its peak, and after the answers (after SETTLE
# seconds).
#
#   bench/browse/explore_memory.sh [build dir] [requests] [subfolders] [settle seconds]
set -euo pipefail
. "$(dirname "$0")/../lib/agent.sh"

build=$(realpath "${1:-build}")
requests=${2:-8}
folders=${3:-200000}
settle=${4:-5}
need_built "$build" korvanest korva-sandbox
bench_work

python3 - "$work/many" "$folders" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for i in range(n):
    os.mkdir(os.path.join(root, "folder-%07d" % i))
PY

start_sandbox "$build"
start_agent "$build"
console_login

mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k/1024}'; }
field() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$agent_pid/status"; }

before=$(field VmRSS)
pids=()
for i in $(seq 1 "$requests"); do
  curl -s -o "$work/answer.$i" -w '%{http_code} %{size_download}\n' \
    -H "Authorization: Bearer $token" "$console/v1/explore2?dir=$work/many" > "$work/status.$i" &
  pids+=($!)
done
wait "${pids[@]}"
peak=$(field VmHWM)
sleep "$settle"
after=$(field VmRSS)

ok=0
for i in $(seq 1 "$requests"); do
  read -r code size < "$work/status.$i"
  if [ "$code" = 200 ] && python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(len(d["data"]) != int(sys.argv[2]))' "$work/answer.$i" "$folders"; then
    ok=$((ok + 1))
  else
    echo "request $i: HTTP $code, $size bytes: $(head -c 200 "$work/answer.$i")"
  fi
done
size=$(cut -d' ' -f2 "$work/status.1")
echo "$requests listings at once of $folders subfolders ($size bytes each, $ok whole):"
echo "  resident before $(mib "$before"), peak $(mib "$peak"), ${settle}s after $(mib "$after")"
