#!/usr/bin/env bash
# The agent's footprint at rest: binds a scratch installation to a sandbox
# account, adds a job on a schedule, lets the agent settle and prints its
# threads (by name) and resident memory.
#
#   bench/idle/run.sh [build dir] [settle seconds]
set -euo pipefail
. "$(dirname "$0")/../lib/agent.sh"

build=$(realpath "${1:-build}")
settle=${2:-20}
need_built "$build" korvanest korva-sandbox
bench_work

start_sandbox "$build"
mkdir -p "$work/data"
echo data > "$work/data/file"
start_agent "$build"
console_login
auth=(-H "Authorization: Bearer $token" -H 'Content-Type: application/json')
curl -sf "${auth[@]}" -X POST "$console/v1/device/init" -d '{}' >/dev/null
# One job on an interval and one that follows file changes.
for job in '"schedule_type":"interval","cron_interval":"600"' '"schedule_type":"realtime"'; do
  curl -sf "${auth[@]}" -X POST "$console/v1/job" \
    -d "{\"job_name\":\"idle\",\"job_type\":\"file\",\"source\":[\"$work/data\"],$job}" \
    > "$work/job.json" || echo "warning: no job created: $(cat "$work/job.json")" >&2
done

sleep "$settle"
[ "${KORVA_IDLE_MAPS:-0}" = 1 ] && cp "/proc/$agent_pid/smaps" "${KORVA_IDLE_MAPS_OUT:-/tmp/idle.smaps}"
# The agent's process (the subshell exec'd into it).
threads=$(ls "/proc/$agent_pid/task" | wc -l)
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
echo "idle agent after ${settle}s: $threads threads, $(awk -v k="$rss" 'BEGIN {printf "%.1f", k/1024}') MiB resident"
grep -E '^(RssAnon|RssFile|RssShmem):' "/proc/$agent_pid/status" | tr -s ' ' | paste -sd ' '
for t in /proc/"$agent_pid"/task/*; do cat "$t/comm"; done | sort | uniq -c | sort -rn
# Where each thread waits (KORVA_IDLE_STACKS=1, needs gdb).
if [ "${KORVA_IDLE_STACKS:-0}" = 1 ]; then
  gdb -p "$agent_pid" -batch -ex 'thread apply all bt 12' 2>/dev/null |
    grep -E '^Thread|korva::' | grep -vE 'korva::Mutex|MutexLock' |
    awk '/^Thread/ {if (t) print t; t=""; next} !t {sub(/^#[0-9]+ +(0x[0-9a-f]+ in )?/, ""); sub(/\(.*/, ""); t=$0} END {if (t) print t}' |
    sort | uniq -c | sort -rn
fi
