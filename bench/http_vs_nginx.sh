#!/usr/bin/env bash
# The API listener against nginx on the same pinned cores, with the same
# client, in one run: GET /api/v1/system/healthz (public), GET
# /api/v1/system/ping and GET /api/v1/projects (both with a bearer token).
# nginx serves, for each path, the very body the server answered, with
# its access log on (the server logs each request too). The runs
# alternate nginx, server, nginx, server ... per path, so both see the
# same machine load. With --baseline, a second server program (an earlier
# build) runs beside them on the same cores and takes its turn after each
# server run, so that a change is measured against what it changes in the
# same run.
#
#   bash bench/http_vs_nginx.sh [--server PATH] [--baseline PATH]
#        [--server-cpus 0,1] [--client-cpus 2,3] [--seconds 10]
#        [--connections 64] [--threads 2] [--rounds 2]
#
# Needs nginx-light and wrk (scripts/install-deps.sh). Prints requests per
# second of each and the ratios server / nginx (and baseline / nginx) per
# path, the best of the rounds for each.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
server_bin="$here/build/bin/talveron-server"
baseline_bin=""
server_cpus=0,1
client_cpus=2,3
seconds=10
connections=64
threads=2
rounds=2
while [[ $# -gt 0 ]]; do
  case "$1" in
    --server) server_bin=$2; shift 2 ;;
    --baseline) baseline_bin=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown flag $1" >&2; exit 2 ;;
  esac
done
for tool in nginx wrk taskset curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
[[ -x "$server_bin" ]] || { echo "no server program at $server_bin" >&2; exit 1; }
[[ -z "$baseline_bin" || -x "$baseline_bin" ]] || { echo "no server program at $baseline_bin" >&2; exit 1; }

work=$(mktemp -d /tmp/talveron-bench-nginx-XXXXXX)
server_pids=()
nginx_pid=""
cleanup() {
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- a server, on the shipped configuration template: program, name ->
# its base URL and bearer token in started_base and started_auth ----
password=bench-secret
start_server() {
  local bin=$1 name=$2
  mkdir -p "$work/$name/home" "$work/$name/run"
  cp -r "$here/configs" "$work/$name/run/configs"
  (cd "$work/$name/run" && HOME="$work/$name/home" PATH=/usr/bin:/bin TALVERON_ADMIN_PASSWORD=$password \
    TALVERON_SERVER_HTTP_ADDR=127.0.0.1:0 TALVERON_SERVER_WS_ADDR=127.0.0.1:0 \
    exec taskset -c "$server_cpus" "$bin" -c configs/talveron-server.yaml \
    >"$work/$name/server.out" 2>"$work/$name/server.err") &
  local pid=$!
  server_pids+=("$pid")
  local http_addr=""
  for _ in $(seq 1 600); do
    http_addr=$(grep -o '"msg":"HTTP 服务已启动"[^}]*"listen_addr":"[^"]*"' "$work/$name/server.out" 2>/dev/null |
      sed 's/.*"listen_addr":"\([^"]*\)"/\1/' | head -1 || true)
    [[ -n "$http_addr" ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/$name/server.err" >&2; exit 1; }
    sleep 0.1
  done
  [[ -n "$http_addr" ]] || { echo "the server $bin did not start" >&2; exit 1; }
  started_base="http://$http_addr"
  local token
  token=$(curl -sf -X POST "$started_base/api/v1/auth/login" -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$password\"}" | sed 's/.*"token":"\([^"]*\)".*/\1/')
  [[ ${#token} -eq 64 ]] || { echo "login failed" >&2; exit 1; }
  started_auth="Authorization: Bearer $token"
  for project in 机械臂分拣 巡检路线 仓库盘点; do
    curl -sf -X POST "$started_base/api/v1/projects" -H "$started_auth" -H 'Content-Type: application/json' \
      -d "{\"name\":\"$project\"}" >/dev/null
  done
}

start_server "$server_bin" server
base=$started_base
auth=$started_auth
baseline_base=""
if [[ -n "$baseline_bin" ]]; then
  start_server "$baseline_bin" baseline
  baseline_base=$started_base
  baseline_auth=$started_auth
fi

# ---- nginx with the server's bodies ----
paths=(/api/v1/system/healthz /api/v1/system/ping /api/v1/projects)
mkdir -p "$work/nginx/root" "$work/nginx/temp"
for p in "${paths[@]}"; do
  mkdir -p "$work/nginx/root$(dirname "$p")"
  curl -sf "$base$p" -H "$auth" >"$work/nginx/root$p"
done
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
workers=$(awk -F, '{print NF}' <<<"$server_cpus")
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/temp;
  proxy_temp_path $work/nginx/temp;
  fastcgi_temp_path $work/nginx/temp;
  uwsgi_temp_path $work/nginx/temp;
  scgi_temp_path $work/nginx/temp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/root;
    default_type application/json;
  }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$nginx_port/api/v1/system/healthz" >/dev/null && break
  sleep 0.1
done

rps() {  # url, authorization header -> requests per second
  taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" -H "$2" "$1" |
    awk '/^Requests\/sec:/ {print $2}'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > a ? b : a)}'; }
ratio() { awk -v s="$1" -v n="$2" 'BEGIN {printf "%.2f", (n > 0 ? s / n : 0)}'; }

echo "wrk -t$threads -c$connections -d${seconds}s; servers and nginx on cores $server_cpus, wrk on $client_cpus"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n "$baseline_base" ]]; then
  printf '%-26s %12s %12s %8s %12s %8s\n' path nginx server ratio baseline ratio
else
  printf '%-26s %12s %12s %8s\n' path nginx server ratio
fi
for p in "${paths[@]}"; do
  best_n=0
  best_s=0
  best_b=0
  for _ in $(seq 1 "$rounds"); do
    best_n=$(best "$best_n" "$(rps "http://127.0.0.1:$nginx_port$p" "$auth")")
    best_s=$(best "$best_s" "$(rps "$base$p" "$auth")")
    [[ -n "$baseline_base" ]] && best_b=$(best "$best_b" "$(rps "$baseline_base$p" "$baseline_auth")")
  done
  if [[ -n "$baseline_base" ]]; then
    printf '%-26s %12.0f %12.0f %8s %12.0f %8s\n' "$p" "$best_n" "$best_s" "$(ratio "$best_s" "$best_n")" \
      "$best_b" "$(ratio "$best_b" "$best_n")"
  else
    printf '%-26s %12.0f %12.0f %8s\n' "$p" "$best_n" "$best_s" "$(ratio "$best_s" "$best_n")"
  fi
done
status=$(curl -s -o /dev/null -w '%{http_code}' "$base/api/v1/system/ping" -H "$auth")
[[ "$status" == 200 ]] || { echo "ping answered $status after the run" >&2; exit 1; }
