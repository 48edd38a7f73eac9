# The set-up the bench scripts share, sourced by them: a scratch folder
# removed at exit with the processes started in it, free loopback ports, the
# sandbox API server, an agent on a scratch installation pointed at it, and
# a console login of its demo account.
#
#   . "$(dirname "$0")/../lib/agent.sh"
#   need_built "$build" korvanest korva-sandbox
#   bench_work                  # $work
#   start_sandbox "$build"      # $api_port
#   start_agent "$build"        # $port, $console, $agent_pid
#   console_login               # $token
#
# Each process a script starts itself goes into bench_pids to be ended at
# exit too.

# Ends the script unless every program named after the build folder is built.
need_built() {
  local build=$1 bin
  shift
  for bin in "$@"; do
    [ -x "$build/$bin" ] || { echo "$(basename "$0"): build $build/$bin first" >&2; exit 1; }
  done
}

# Makes $work; at exit the processes in bench_pids are ended, the last
# started first, and $work is removed.
bench_pids=()
bench_work() {
  work=$(mktemp -d)
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local i
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
    kill "${bench_pids[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The sandbox API server on a free port with its repository in $work/repo;
# waits (at most 30 s) until it answers.
start_sandbox() {
  local build=$1
  api_port=$(free_port)
  "$build/korva-sandbox" --listen "127.0.0.1:$api_port" --password demo-pass \
    --repo "$work/repo" --repo-password repo-pass > "$work/sandbox.out" 2>&1 &
  bench_pids+=($!)
  for _ in $(seq 1 300); do curl -s "http://127.0.0.1:$api_port/" >/dev/null && break; sleep 0.1; done
}

# The agent on a scratch installation in $work/install, its console on a
# free port, not yet bound; waits (at most 30 s) until the console answers.
start_agent() {
  local build=$1
  port=$(free_port)
  mkdir -p "$work/install/conf" "$work/install/static" "$work/tmp"
  echo '<html>console</html>' > "$work/install/static/index.html"
  printf '[http]\nlisten = 127.0.0.1:%s\nenv = pro\n[server]\napi-server = http://127.0.0.1:%s\n[device]\ndevice-uuid =\n[setting]\nuseCache = 0\n' \
    "$port" "$api_port" > "$work/install/conf/conf.ini"
  (cd "$work/install" && TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/xdg" \
    exec "$build/korvanest" > "$work/agent.out" 2>&1) &
  agent_pid=$!  # the subshell, exec'd into the agent
  bench_pids+=("$agent_pid")
  for _ in $(seq 1 300); do curl -s "http://127.0.0.1:$port/v1/device/status" >/dev/null && break; sleep 0.1; done
  console=http://127.0.0.1:$port
}

# Logs the demo account in through the console.
console_login() {
  local login
  # The sandbox checks the verification code: take the one it shows.
  login=$(curl -sf "$console/v1/captcha" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
print(json.dumps({"username": "demo", "password": "demo-pass",
                  "captcha_id": d["captcha_id"], "captcha_value": d["captcha_image"]}))')
  token=$(curl -sf -H 'Content-Type: application/json' -X POST "$console/v1/login" -d "$login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
}
