#!/usr/bin/env bash
# Loads the console and nginx with wrk in the same run and prints each
# figure as a ratio to nginx serving the same bytes from a static file:
#   - GET /v1/device/status with a valid console token (JSON route)
#   - GET / (static index.html)
# and the console's resident memory after the load.
#
# Each figure is the median of `rounds` runs, the two servers taking turns,
# so a passing disturbance on a small machine doesn't decide the ratio.
#
#   bench/web/run.sh [build dir] [seconds] [connections] [rounds]
set -euo pipefail
. "$(dirname "$0")/../lib/agent.sh"

build=${1:-build}
secs=${2:-10}
conns=${3:-64}
rounds=${4:-3}
threads=2
server_bin=$build/bench/web/web_bench_server
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
need_built "$build" bench/web/web_bench_server

bench_work
chmod 755 "$work"  # nginx workers may run as another user

mkdir -p "$work/static" "$work/nginx/logs"
# A page about the size of a small single-page app's index.
{
  echo '<!DOCTYPE html><html><head><meta charset="utf-8"><title>console</title>'
  for i in $(seq 1 20); do echo "<link rel=\"stylesheet\" href=\"/css/chunk-$i.css\">"; done
  echo '</head><body><div id="app"></div>'
  for i in $(seq 1 20); do echo "<script src=\"/js/chunk-$i.js\"></script>"; done
  echo '</body></html>'
} > "$work/static/index.html"
printf '%s' '{"errcode":0,"errmsg":"success","data":{"inited":false,"device_uuid":""}}' \
  > "$work/nginx-status.json"

"$server_bin" 127.0.0.1:0 "$work/static" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
bench_pids+=("$server_pid")
for _ in $(seq 1 100); do [ "$(wc -l < "$work/server.out")" -ge 2 ] && break; sleep 0.1; done
port=$(sed -n 1p "$work/server.out")
token=$(sed -n 2p "$work/server.out")

nginx_port=$(free_port)
mkdir -p "$work/nginx-root"
cp "$work/static/index.html" "$work/nginx-root/index.html"
cp "$work/nginx-status.json" "$work/nginx-root/status.json"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; application/json json; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx-root;
    index index.html;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
bench_pids+=($!)
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$nginx_port/" >/dev/null && break; sleep 0.1; done

# Same bytes from both?
cmp <(curl -s "http://127.0.0.1:$port/") <(curl -s "http://127.0.0.1:$nginx_port/")
cmp <(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/device/status") \
    <(curl -s "http://127.0.0.1:$nginx_port/status.json")

# Prints "requests/s p99-in-ms" for one wrk run.
load() {
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "warning: $(grep 'Non-2xx\|Socket errors' <<<"$out")" >&2; fi
  echo "$rps $p99"
}

report() {
  local name=$1 ours=$2 theirs=$3
  read -r r1 p1 <<<"$ours"
  read -r r2 p2 <<<"$theirs"
  awk -v n="$name" -v r1="$r1" -v p1="$p1" -v r2="$r2" -v p2="$p2" 'BEGIN {
    printf "%-28s console %9.0f req/s p99 %7.2f ms | nginx %9.0f req/s p99 %7.2f ms | ratio req/s %.2f\n",
      n, r1, p1, r2, p2, r1 / r2 }'
}

# The median of "requests/s p99" lines, by requests/s and p99 each.
median() {
  local lines=$1
  local r p
  r=$(awk '{print $1}' <<<"$lines" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  p=$(awk '{print $2}' <<<"$lines" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  echo "$r $p"
}

echo "wrk -t$threads -c$conns -d${secs}s on loopback, $(nproc) cores, median of $rounds rounds"
api_ours="" api_nginx="" static_ours="" static_nginx=""
for _ in $(seq 1 "$rounds"); do
  api_ours+=$(load -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/device/status")$'\n'
  api_nginx+=$(load "http://127.0.0.1:$nginx_port/status.json")$'\n'
  static_ours+=$(load "http://127.0.0.1:$port/")$'\n'
  static_nginx+=$(load "http://127.0.0.1:$nginx_port/")$'\n'
done
report "GET /v1/device/status" "$(median "${api_ours%$'\n'}")" "$(median "${api_nginx%$'\n'}")"
report "GET / (index.html)" "$(median "${static_ours%$'\n'}")" "$(median "${static_nginx%$'\n'}")"
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
awk -v k="$rss" 'BEGIN { printf "console resident memory after the load: %.1f MB\n", k / 1024 }'
