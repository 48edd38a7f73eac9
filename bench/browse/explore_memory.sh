#!/usr/bin/env bash
# The agent's resident memory around a burst of folder listings: N requests
# at once (default 8) for a folder of M subfolders (default 200,000), through
# the console of an agent logged in to a sandbox account. Prints the
# resident memory before, its peak, and after the answers (after SETTLE
# seconds).
#
#   bench/browse/explore_memory.sh [build dir] [requests] [subfolders] [settle seconds]
set -euo pipefail

build=$(realpath "${1:-build}")
requests=${2:-8}
folders=${3:-200000}
settle=${4:-5}
for bin in korvanest korva-sandbox; do
  [ -x "$build/$bin" ] || { echo "explore_memory.sh: build $build/$bin first" >&2; exit 1; }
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

python3 - "$work/many" "$folders" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for i in range(n):
    os.mkdir(os.path.join(root, "folder-%07d" % i))
PY

api_port=$(free_port)
"$build/korva-sandbox" --listen "127.0.0.1:$api_port" --password demo-pass \
  --repo "$work/repo" --repo-password repo-pass > "$work/sandbox.out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 1 300); do curl -s "http://127.0.0.1:$api_port/" >/dev/null && break; sleep 0.1; done

port=$(free_port)
mkdir -p "$work/install/conf" "$work/install/static" "$work/tmp"
echo '<html>console</html>' > "$work/install/static/index.html"
printf '[http]\nlisten = 127.0.0.1:%s\nenv = pro\n[server]\napi-server = http://127.0.0.1:%s\n[device]\ndevice-uuid =\n[setting]\nuseCache = 0\n' \
  "$port" "$api_port" > "$work/install/conf/conf.ini"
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
