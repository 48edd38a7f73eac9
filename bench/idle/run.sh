#!/usr/bin/env bash
# The agent's footprint at rest: binds a scratch installation to a sandbox
# account, adds a job on a schedule, lets the agent settle and prints its
# threads (by name) and resident memory.
#
#   bench/idle/run.sh [build dir] [settle seconds]
set -euo pipefail

build=$(realpath "${1:-build}")
settle=${2:-20}
for bin in korvanest korva-sandbox; do
  [ -x "$build/$bin" ] || { echo "run.sh: build $build/$bin first" >&2; exit 1; }
done

work=$(mktemp -d)
sandbox_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

api_port=$(free_port)
"$build/korva-sandbox" --listen "127.0.0.1:$api_port" --password demo-pass \
  --repo "$work/repo" --repo-password repo-pass > "$work/sandbox.out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 1 300); do curl -s "http://127.0.0.1:$api_port/" >/dev/null && break; sleep 0.1; done

port=$(free_port)
mkdir -p "$work/install/conf" "$work/install/static" "$work/tmp" "$work/data"
echo '<html>console</html>' > "$work/install/static/index.html"
printf '[http]\nlisten = 127.0.0.1:%s\nenv = pro\n[server]\napi-server = http://127.0.0.1:%s\n[device]\ndevice-uuid =\n[setting]\nuseCache = 0\n' \
  "$port" "$api_port" > "$work/install/conf/conf.ini"
echo data > "$work/data/file"
(cd "$work/install" && TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/xdg" \
  exec "$build/korvanest" > "$work/agent.out" 2>&1) &
agent_pid=$!
for _ in $(seq 1 300); do curl -s "http://127.0.0.1:$port/v1/device/status" >/dev/null && break; sleep 0.1; done

console=http://127.0.0.1:$port
# The sandbox checks the verification code: take the one it shows.
login=$(curl -sf "$console/v1/captcha" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
print(json.dumps({"username": "demo", "password": "demo-pass",
                  "captcha_id": d["captcha_id"], "captcha_value": d["captcha_image"]}))')
token=$(curl -sf -H 'Content-Type: application/json' -X POST "$console/v1/login" -d "$login" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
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
