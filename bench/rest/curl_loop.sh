#!/usr/bin/env bash
# Baseline for rest_bench: the same small GET with the curl program in a
# shell loop (a new process and connection per request), against the same
# server, and one curl process fetching the URL n times over one connection,
# then the client's own figure. Usage: bench/rest/curl_loop.sh BUILD_DIR [N]
set -euo pipefail
build=${1:-build}
n=${2:-500}
bench="$build/bench/rest/rest_bench"

coproc SERVER { "$bench" --serve; }
read -r port <&"${SERVER[0]}"
url="http://127.0.0.1:$port/v1/job/5"

start=$(date +%s.%N)
for ((i = 0; i < n; i++)); do
  curl -s -o /dev/null -H 'Authorization: Bearer token' "$url"
done
end=$(date +%s.%N)

# curl's own connection reuse: one process, every URL on one command line.
urls=()
for ((i = 0; i < n; i++)); do urls+=("$url" -o /dev/null); done
start1=$(date +%s.%N)
curl -s -H 'Authorization: Bearer token' "${urls[@]}"
end1=$(date +%s.%N)
exec {SERVER[1]}>&-
wait "$SERVER_PID" || true

rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / (b - a) }'; }
curl_rps=$(rate "$n" "$start" "$end")
curl_one_rps=$(rate "$n" "$start1" "$end1")
# One thread, then four threads on one client.
read -r client_rps client4_rps < <("$bench" --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"]; print(b[0]["items_per_second"], b[1]["items_per_second"])')
printf 'curl in a shell loop: %.0f requests/s (%d requests)\n' "$curl_rps" "$n"
printf 'one curl process, reused connection: %.0f requests/s\n' "$curl_one_rps"
printf 'SimpleRest, reused connection: %.0f requests/s\n' "$client_rps"
printf 'SimpleRest, 4 threads on one client: %.0f requests/s\n' "$client4_rps"
awk -v a="$client_rps" -v b="$curl_rps" 'BEGIN { printf "ratio to the shell loop: %.1fx\n", a / b }'
