#!/usr/bin/env bash
# The site against a tuned general web server and against the content server's own cost, side
# by side in one run, on loopback. See the README's "Benchmarks" section.
#
#   bench/run.sh [--quick]
#
# Starts the site (release build), a private Apache WebDAV content server over TLS holding
# generated pages, and a private nginx serving the same embedded files with the same headers;
# drives them with wrk, interleaving the servers, and measures the content server's cost of a
# page with bench_webdav_limit; then a few heavy connections, both servers on two cores shared
# with the load, the pages kept by CONTENT_MAX_AGE and the image service's kept variant against
# nginx serving the same bytes as files; last, each server holds a crowd of idle kept-alive
# connections (bench_idle_clients) while wrk runs beside them. Prints a table and writes
# bench/results/latest.json.
# BENCH_BUILD_DIR (default build/bench) is the release build folder it uses; BENCH_SITE_BIN
# runs another site binary instead (to compare two builds), BENCH_BEFORE_BIN runs a second site
# binary beside it in the same rounds (S1, S2, the heavy connections and the two-core run:
# before and after in the same minute), and BENCH_SITE_ENV adds environment assignments for the
# site alone (e.g. "GLIBC_TUNABLES=glibc.malloc.arena_max=4").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
if [ "$quick" = 1 ]; then dur=3; warm=1; rounds=1; limit_dur=3; hold=10; else dur=8; warm=1; rounds=2; limit_dur=6; hold=30; fi

# ---- tools ---------------------------------------------------------------------------------
missing=()
[ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v wrk >/dev/null || missing+=(wrk)
"$root/scripts/apt-install.sh" "${missing[@]}"
nginx_bin=/usr/sbin/nginx

build=${BENCH_BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillmere-ch quillmere-images bench_static_dump bench_webdav_limit \
  bench_idle_clients bench_image_uid bench_floor_server >/dev/null

# ---- limits --------------------------------------------------------------------------------
# 1000 connections (S6: 10,000 idle ones) need as many descriptors, and in the site's
# thread-per-connection core as many threads.
ulimit -n "$(ulimit -Hn)"
ulimit -u "$(ulimit -Hu)" 2>/dev/null || true
backlog=$(cat /proc/sys/net/core/somaxconn)
# S6's idle crowd: 10,000 connections, or what the descriptor limit leaves room for (the server
# needs one descriptor per connection and a few hundred for everything else).
crowd=$(($(ulimit -n) - 300))
[ "$crowd" -le 10000 ] || crowd=10000
[ "$crowd" -ge 0 ] || crowd=0
stack_kib=$(ulimit -s)

# Cores: the servers under test share one set, the load generator has its own, the content
# server a third, so that they do not steal from each other.
ncpu=$(nproc)
if [ "$ncpu" -ge 12 ]; then
  srv_cpus=0-5; load_cpus=6-9; dav_cpus=10-$((ncpu - 1)); load_threads=4
elif [ "$ncpu" -ge 4 ]; then
  half=$((ncpu / 2)); srv_cpus=0-$((half - 1)); load_cpus=$half-$((ncpu - 1)); dav_cpus=$load_cpus; load_threads=2
else
  srv_cpus=0-$((ncpu - 1)); load_cpus=$srv_cpus; dav_cpus=$srv_cpus; load_threads=1
fi
# The scenarios of embedded files leave the content server idle: their load takes its cores
# too, so that wrk is not what limits them (with four wrk threads both servers met the same
# ceiling at six cores).
if [ "$ncpu" -ge 12 ]; then
  wide_cpus=6-$((ncpu - 1)); wide_threads=$((ncpu - 6))
else
  wide_cpus=$load_cpus; wide_threads=$load_threads
fi
# CPUS COMMAND...: COMMAND on CPUS; with CPUS empty, where the kernel puts it.
pin() {
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
# The servers as installed: on every core, one loop (the site, SERVER_THREADS unset) or worker
# (nginx) per core, wrk with four threads beside them wherever the kernel puts it.
installed_threads=4

# ---- set-up --------------------------------------------------------------------------------
tmp=$(mktemp -d /tmp/quillmere-bench-XXXXXX)
chmod 755 "$tmp"
site_pid="" nginx_pid="" crowd_pid="" k_site_pid="" before_pid="" extra_pids=()
cleanup() {
  [ -z "$crowd_pid" ] || kill "$crowd_pid" 2>/dev/null || true
  [ -z "$k_site_pid" ] || kill "$k_site_pid" 2>/dev/null || true
  [ -z "$before_pid" ] || kill "$before_pid" 2>/dev/null || true
  for p in "${extra_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$tmp"/nginx-*/nginx.pid; do [ -s "$f" ] && kill -QUIT "$(cat "$f")" 2>/dev/null || true; done
  [ -z "$site_pid" ] || { kill "$site_pid" 2>/dev/null || true; wait "$site_pid" 2>/dev/null || true; }
  if [ -s "$tmp/nginx/nginx.pid" ]; then kill -QUIT "$(cat "$tmp/nginx/nginx.pid")" 2>/dev/null || true; fi
  tests/webdav/apache-fixture.sh stop "$tmp/dav" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$root/bench/lib.sh"

# P = 100 pages, each a folder with a content file and one image; P = 10 hides 90 of them
# outside the collection (the site caches nothing, so it sees the change at once).
pages=100
mkdir -p "$tmp/content"
cover=$root/demo/content/garten/cover.png
for i in $(seq 1 "$pages"); do
  d=$tmp/content/page-$i
  mkdir -p "$d"
  {
    echo "# Page $i: a walk by the lake"
    echo
    for _ in 1 2 3 4 5 6 7 8; do
      echo "Some paragraph text of page $i, long enough to look like a real page of the site."
    done
  } >"$d/index.md"
  cp "$cover" "$d/cover.png"
done

pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
# Idle kept-alive connections stay open for the whole run; the fixture allows unlimited
# requests per connection and checks a Basic password against a plain SHA-1 entry.
line=$(FIXTURE_KEEPALIVE_TIMEOUT=600 pin "$dav_cpus" tests/webdav/apache-fixture.sh start "$tmp/dav" \
  --auth basic --password "$pw" --content "$tmp/content")
eval "$(printf '%s\n' "$line" | tr ' ' '\n' | grep -E '^(origin|ca|root|pid)=' | sed 's/^/dav_/')"
mkdir -p "$tmp/stash"
use_pages() {  # N: the collection holds page-1 .. page-N
  local i
  for i in $(seq 1 "$pages"); do
    if [ "$i" -le "$1" ]; then
      [ -d "$tmp/stash/page-$i" ] && mv "$tmp/stash/page-$i" "$dav_root/"
    else
      [ -d "$dav_root/page-$i" ] && mv "$dav_root/page-$i" "$tmp/stash/"
    fi
  done
  return 0
}

site_bin=${BENCH_SITE_BIN:-$build/quillmere-ch}
before_bin=${BENCH_BEFORE_BIN:-}
# CPUS LOG [WRAPPER...]: starts a site on CPUS (one loop per core; empty: unpinned), through
# WRAPPER when given, from start_bin (default the site binary) with site_extra's settings beside
# the benchmark's; sets started_pid and started_port.
site_extra=()
start_site() {
  local cpus=$1 log=$2 bin=${start_bin:-$site_bin}
  shift 2
  started_port=$(free_port)
  # The request log goes nowhere, so that neither a disk nor a reader's pace takes part: a file
  # of one line per request grows by gigabytes in a run and is written back meanwhile, and a
  # pipe to a reader that is not scheduled in time holds every loop up (the log never drops a
  # line; seen: S1 at an eighth). The writes themselves are still made.
  # shellcheck disable=SC2206 # BENCH_SITE_ENV is a list of assignments
  local vars=(${BENCH_SITE_ENV:-} PORT="$started_port" CONTENT_ORIGIN="$dav_origin" CONTENT_CA_FILE="$dav_ca" TEST_PW="$pw"
    "${site_extra[@]}")
  local run=("$bin")
  [ -z "$cpus" ] || run=(taskset -c "$cpus" "$bin")
  env "${vars[@]}" "$@" "${run[@]}" >/dev/null 2>/dev/null &
  started_pid=$! started_job=$!
  for _ in $(seq 1 100); do port_in_use "$started_port" && break; sleep 0.1; done
  if ! port_in_use "$started_port"; then
    # Once more for its log, which says why.
    env "${vars[@]}" timeout 5 "$bin" 2>"$log" >/dev/null || true
    cat "$log" >&2
    echo "the site did not start" >&2
    exit 1
  fi
}
start_site "" "$tmp/site.log"
site_pid=$started_pid site_port=$started_port
if [ -n "$before_bin" ]; then
  start_bin=$before_bin start_site "" "$tmp/before.log"
  before_pid=$started_pid before_port=$started_port
fi

# The reference: the same seven files at the same paths, with the site's Content-Types.
mkdir -p "$tmp/nginx/static"
mapfile -t files < <("$build/bench/bench_static_dump" "$tmp/nginx/static")
ctypes=()
for f in "${files[@]}"; do
  ctypes+=("$(curl -sI "http://127.0.0.1:$site_port$f" | tr -d '\r' | sed -n 's/^[Cc]ontent-[Tt]ype: //p')")
done
# CPUS WORKERS DIR [WRAPPER...]: starts an nginx on CPUS (empty: unpinned), in the foreground
# through WRAPPER when given, with nginx_extra's locations beside the embedded files'; sets
# started_pid (the master) and started_port.
nginx_extra=""
start_nginx() {
  local cpus=$1 workers=$2 dir=$3 i
  shift 3
  started_port=$(free_port)
  mkdir -p "$dir/tmp"
  {
    cat <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile 65536;
events { worker_connections 8192; multi_accept on; }
http {
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp; uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  open_file_cache max=64 inactive=600s; open_file_cache_valid 600s;
  keepalive_requests 100000000; keepalive_timeout 600s;
  server_tokens off; etag off;
  types { }
  server {
    listen 127.0.0.1:$started_port backlog=$backlog;
    root $tmp/nginx/static;
CONF
    for i in "${!files[@]}"; do
      printf '    location = %s { default_type "%s"; add_header Cache-Control "public, max-age=86400"; }\n' "${files[$i]}" "${ctypes[$i]}"
    done
    printf '%s' "$nginx_extra"
    cat <<'CONF'
    location / {
      add_header Cache-Control "public, max-age=45" always;
      rewrite ^/(.*)$ /de/$1 redirect;
    }
  }
}
CONF
  } >"$dir/nginx.conf"
  if [ $# -gt 0 ]; then
    "$@" taskset -c "$cpus" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>"$dir/stderr" &
    started_job=$!
  else
    started_job=""
    pin "$cpus" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon on;'
  fi
  for _ in $(seq 1 50); do [ -s "$dir/nginx.pid" ] && port_in_use "$started_port" && break; sleep 0.1; done
  started_pid=$(cat "$dir/nginx.pid")
}
# As installed: one worker per core of the machine ("auto"), as the site runs one loop per core.
nginx_workers=$ncpu
start_nginx "" "$nginx_workers" "$tmp/nginx"
nginx_pid=$started_pid nginx_port=$started_port

# Both must answer alike before they are compared: the same status, length and cache header
# for the file, the same status, target and cache header for the redirect.
answer() { curl -s -o /dev/null -w '%{http_code} %{size_download} %{redirect_url}' "$1" | sed 's#http://[^/]*##'; }
for path in /css/output.css /travel; do
  a=$(answer "http://127.0.0.1:$site_port$path") b=$(answer "http://127.0.0.1:$nginx_port$path")
  ca=$(curl -sI "http://127.0.0.1:$site_port$path" | tr -d '\r' | grep -i '^cache-control:')
  cb=$(curl -sI "http://127.0.0.1:$nginx_port$path" | tr -d '\r' | grep -i '^cache-control:')
  if [ "${a%% *}" != "${b%% *}" ] || { [ "$path" != /travel ] && [ "$a" != "$b" ]; } || [ "$ca" != "$cb" ]; then
    echo "site and reference differ for $path: '$a' '$ca' vs '$b' '$cb'" >&2
    exit 1
  fi
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$site_port/de/")" = 200 ] || { echo "the site's home page fails" >&2; exit 1; }

# ---- measuring -----------------------------------------------------------------------------
# Peak resident memory (VmHWM, KiB) of a process and its children, reset before each run;
# the resident memory now (VmRSS) and the thread count, summed alike.
procs_of() { echo "$1"; pgrep -P "$1" || true; }
reset_peak() { local p; for p in $(procs_of "$1"); do echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true; done; }
status_sum() {  # FIELD PID
  local p sum=0 v
  for p in $(procs_of "$2"); do
    v=$(awk -v f="$1:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
peak_kib() { status_sum VmHWM "$1"; }
# Context switches, voluntary and not, of every thread of a process and its children (threads
# that ended meanwhile are not counted).
ctxsw_of() {
  local p
  for p in $(procs_of "$1"); do cat /proc/"$p"/task/*/status 2>/dev/null || true; done |
    awk '$1 ~ /^(non)?voluntary_ctxt_switches:$/ {s += $2} END {print s + 0}'
}
# Context switches per answer: before and after, over wrk's requests.
per_request() { awk -v a="$1" -v b="$2" -v r="$3" 'BEGIN {printf "%.3f", (r > 0 ? (b - a) / r : 0)}'; }
# CPU time (user and system, clock ticks) of a process and its children, threads that ended
# included; and in milliseconds per 1,000 answers, before and after, over wrk's requests.
clk_tck=$(getconf CLK_TCK)
cpu_ticks_of() {
  local p
  for p in $(procs_of "$1"); do sed 's/.*) //' "/proc/$p/stat" 2>/dev/null || true; done | awk '{s += $12 + $13} END {print s + 0}'
}
cpu_per_1000() { awk -v a="$1" -v b="$2" -v r="$3" -v hz="$clk_tck" 'BEGIN {printf "%.2f", (r > 0 ? (b - a) * 1000 / hz / r * 1000 : 0)}'; }
# Each thread's CPU ticks ("tid ticks"), for the busiest thread's share of a run.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do echo "${t##*/} $(sed 's/.*) //' "$t/stat" 2>/dev/null | awk '{print $12 + $13}')"; done
}
rss_kib() { status_sum VmRSS "$1"; }
threads_of() { status_sum Threads "$1"; }

# wrk's text to "rps p50_ms p99_ms errors".
parse_wrk() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Socket errors:/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { err += $5 }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.1f %.3f %.3f %d\n", rps, p50, p99, err }'
}

results=()  # "scenario server rps p50 p99 errors peak_kib ctxsw_per_request cpu_ms_per_1000"
# SCENARIO SERVER PID URL CONNECTIONS [CPUS THREADS]: wrk's run on CPUS (default: the installed
# servers' scenarios unpinned with four threads, S3 and S4 on the load's cores, the embedded
# files' pinned variant on the wide set).
run_wrk() {
  local scenario=$1 server=$2 pid=$3 url=$4 conns=$5 out cs cpu requests port busiest=""
  local cpus=$wide_cpus threads=$wide_threads
  case $scenario in
    S3*|S4) cpus=$load_cpus threads=$load_threads ;;
    S1|S2|S5|S6*|H8|C-*|I-*) cpus="" threads=$installed_threads ;;
  esac
  [ $# -lt 6 ] || { cpus=$6; threads=$7; }
  local args=(-t"$threads" -c"$conns" --timeout 30s)
  case $scenario in I-*) args+=(-H "Accept: image/webp,*/*") ;; esac
  port=${url#http://127.0.0.1:}; port=${port%%/*}
  pin "$cpus" wrk "${args[@]}" -d"${warm}s" "$url" >/dev/null
  reset_peak "$pid"
  cs=$(ctxsw_of "$pid") cpu=$(cpu_ticks_of "$pid")
  [ "$scenario" != H8 ] || thread_ticks "$pid" >"$tmp/ticks-before"
  # Halfway through, how many threads the server runs (the site: one per connection), and
  # where the connections are: per loop of the site, per worker of nginx.
  (sleep "$((dur / 2))"; echo "$scenario $server $(ls "/proc/$pid/task" | wc -l)" >>"$tmp/threads"
   echo "$scenario $server $(conns_per_loop "$pid" "$port")" >>"$tmp/placed") &
  local sampler=$!
  out=$(pin "$cpus" wrk "${args[@]}" -d"${dur}s" --latency "$url")
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  cs=$(per_request "$cs" "$(ctxsw_of "$pid")" "$requests")
  cpu=$(cpu_per_1000 "$cpu" "$(cpu_ticks_of "$pid")" "$requests")
  if [ "$scenario" = H8 ]; then
    # No loop saturated while another sleeps: the busiest thread's share of a core over the run.
    busiest=$(thread_ticks "$pid" | awk -v hz="$clk_tck" -v d="$dur" 'NR == FNR {b[$1] = $2; next}
      {t = $2 - b[$1]; if (t > m) m = t; if (t * 100 / hz / d > 10) n++}
      END {printf "busiest thread %.0f %% of a core, %d threads above 10 %%", m * 100 / hz / d, n}' "$tmp/ticks-before" -)
    echo "$scenario $server $busiest" >>"$tmp/busiest"
  fi
  wait "$sampler"
  local parsed; parsed=$(printf '%s\n' "$out" | parse_wrk)
  results+=("$scenario $server $parsed $(peak_kib "$pid") $cs $cpu")
  printf '  %-8s %-6s %s, %s context switches per request, %s ms CPU per 1000%s\n' "$scenario" "$server" "$parsed" \
    "$cs" "$cpu" "${busiest:+; $busiest}" >&2
}
run_limit() {  # SCENARIO MODE UID
  local out
  out=$(CONTENT_CA_FILE=$dav_ca TEST_PW=$pw pin "$srv_cpus" "$build/bench/bench_webdav_limit" "$dav_origin" "$2" "$3" 16 "$limit_dur")
  local rps p50 p99 err
  rps=$(sed -E 's/.*"pages_per_s": ([0-9.]+).*/\1/' <<<"$out")
  p50=$(sed -E 's/.*"p50_ms": ([0-9.]+).*/\1/' <<<"$out")
  p99=$(sed -E 's/.*"p99_ms": ([0-9.]+).*/\1/' <<<"$out")
  err=$(sed -E 's/.*"errors": ([0-9]+).*/\1/' <<<"$out")
  results+=("$1 limit $rps $p50 $p99 $err -1 -1 -1")
  printf '  %-8s %-6s %s %s %s %s\n' "$1" limit "$rps" "$p50" "$p99" "$err" >&2
}

# S6: S1 alone, S1 while the crowd of idle kept-alive connections is held, and S1 alone again
# once the crowd has gone (the two alone runs are averaged, so that drift over the three cancels).
# The RSS is sampled halfway through the first two, so that the difference is the crowd's alone.
run_crowd() {  # SERVER PID URL PORT
  local server=$1 pid=$2 url=$3 port=$4 before with threads open lost sampler
  (sleep $((warm + dur / 2)); rss_kib "$pid" >"$tmp/rss-alone") &
  sampler=$!
  run_wrk S6-alone "$server" "$pid" "$url/css/output.css" 64
  wait "$sampler"
  before=$(cat "$tmp/rss-alone")
  # The holder ends on its own after the hold; the timeout only guards against a hang.
  taskset -c "$load_cpus" timeout $((hold + 120)) "$build/bench/bench_idle_clients" 127.0.0.1 "$port" "$crowd" "$hold" \
    >"$tmp/crowd.out" 2>"$tmp/crowd.err" &
  crowd_pid=$!
  while kill -0 "$crowd_pid" 2>/dev/null && ! grep -q '^ready' "$tmp/crowd.out"; do sleep 0.1; done
  open=$(awk '$1 == "ready" {print $2}' "$tmp/crowd.out")
  sed "s/^/  S6       $server crowd: /" "$tmp/crowd.err" >&2
  if [ -z "$open" ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "  S6       $server the crowd could not be held (the server ended or the holder failed)" >&2
    kill "$crowd_pid" 2>/dev/null || true; wait "$crowd_pid" 2>/dev/null || true; crowd_pid=""
    results+=("S6-crowd $server ${open:-0} 0 $before 0 0")
    return
  fi
  sleep 1
  (sleep $((warm + dur / 2)); echo "$(rss_kib "$pid") $(threads_of "$pid")" >"$tmp/rss-crowd") &
  sampler=$!
  run_wrk S6 "$server" "$pid" "$url/css/output.css" 64
  wait "$sampler"
  read -r with threads <"$tmp/rss-crowd"
  wait "$crowd_pid" || true
  crowd_pid=""
  lost=$(awk '$1 == "open" {print $4}' "$tmp/crowd.out")
  results+=("S6-crowd $server $open ${lost:-$open} $before $with $threads")
  printf '  %-8s %-6s crowd %s open, %s lost; RSS %s -> %s KiB; %s threads\n' S6 "$server" "$open" "${lost:-?}" \
    "$before" "$with" "$threads" >&2
  run_wrk S6-alone "$server" "$pid" "$url/css/output.css" 64
}

site=http://127.0.0.1:$site_port
ref=http://127.0.0.1:$nginx_port
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "cores: $ncpu; servers as installed (unpinned, a loop or worker per core) with wrk ($installed_threads threads)" \
  "beside them; S3 and S4's wrk ($load_threads threads) on $load_cpus, content server on $dav_cpus;" \
  "pinned: servers on $srv_cpus, wrk ($wide_threads threads) on $wide_cpus" >&2
echo "backlog $backlog, thread stack limit ${stack_kib} KiB, nofile $(ulimit -n)" >&2
echo "S6: a crowd of $crowd idle connections held ${hold} s$([ "$crowd" -ge 10000 ] || echo ", fewer than 10000 for the descriptor limit")" >&2
for round in $(seq 1 "$rounds"); do
  echo "round $round" >&2
  # Every round alternates which server goes first, so that drift hits both alike.
  if [ $((round % 2)) = 1 ]; then order="site ref"; else order="ref site"; fi
  for s in S1 S2 S5; do
    servers=$order
    # The build before, when given, goes first in one round and last in the next.
    if [ -n "$before_pid" ] && [ "$s" != S5 ]; then
      if [ $((round % 2)) = 1 ]; then servers="before $order"; else servers="$order before"; fi
    fi
    for who in $servers; do
      case $who in
        site) url=$site pid=$site_pid ;;
        before) url=http://127.0.0.1:$before_port pid=$before_pid ;;
        *) url=$ref pid=$nginx_pid ;;
      esac
      case $s in
        S1) run_wrk S1 "$who" "$pid" "$url/css/output.css" 64 ;;
        S2) run_wrk S2 "$who" "$pid" "$url/travel" 64 ;;
        S5) run_wrk S5 "$who" "$pid" "$url/css/output.css" 1000 ;;
      esac
    done
  done
  for p in 10 100; do
    use_pages "$p"
    for who in $order; do
      if [ "$who" = site ]; then run_wrk "S3-P$p" site "$site_pid" "$site/de/" 16; else run_limit "S3-P$p" home -; fi
    done
  done
  for who in $order; do
    if [ "$who" = site ]; then run_wrk S4 site "$site_pid" "$site/de/page-1" 16; else run_limit S4 page page-1; fi
  done
done
# ---- a few heavy connections ---------------------------------------------------------------
# H8: eight connections asking for a content page with the content cache off (every answer
# reads the content server and renders): the work is the handlers', and no loop may saturate
# while another sleeps. The busiest thread's share of a core is taken over the run.
echo "few heavy connections" >&2
use_pages 10
for who in site ${before_pid:+before}; do
  if [ "$who" = site ]; then run_wrk H8 site "$site_pid" "$site/de/page-1" 8; else run_wrk H8 before "$before_pid" "http://127.0.0.1:$before_port/de/page-1" 8; fi
done

# ---- two cores shared with the load --------------------------------------------------------
# T2: a site (two loops: its two cores) and an nginx with two workers, each on cores 0-1 with
# wrk (two threads) on the same two cores: the servers share their cores with the load, as on
# a small machine. Both orders.
echo "two cores" >&2
two_cpus=0-1
[ "$ncpu" -ge 2 ] || two_cpus=0
start_site "$two_cpus" "$tmp/site-t2.log"
t2_site_pid=$started_pid t2_site_port=$started_port
extra_pids+=("$t2_site_pid")
t2_before_pid=""
if [ -n "$before_bin" ]; then
  start_bin=$before_bin start_site "$two_cpus" "$tmp/before-t2.log"
  t2_before_pid=$started_pid t2_before_port=$started_port
  extra_pids+=("$t2_before_pid")
fi
start_nginx "$two_cpus" 2 "$tmp/nginx-t2"
t2_nginx_pid=$started_pid t2_nginx_port=$started_port
for order in "before site ref" "ref site before"; do
  for who in $order; do
    [ "$who" != before ] || [ -n "$t2_before_pid" ] || continue
    case $who in
      site) run_wrk T2 site "$t2_site_pid" "http://127.0.0.1:$t2_site_port/css/output.css" 64 "$two_cpus" 2 ;;
      before) run_wrk T2 before "$t2_before_pid" "http://127.0.0.1:$t2_before_port/css/output.css" 64 "$two_cpus" 2 ;;
      *) run_wrk T2 ref "$t2_nginx_pid" "http://127.0.0.1:$t2_nginx_port/css/output.css" 64 "$two_cpus" 2 ;;
    esac
  done
  [ "$quick" = 0 ] || break
done
kill "$t2_site_pid" ${t2_before_pid:+"$t2_before_pid"} 2>/dev/null || true
kill -QUIT "$t2_nginx_pid" 2>/dev/null || true

# ---- kept answers against a static site ----------------------------------------------------
# What an owner would pick instead: nginx serving the bytes of the site's own home page and a
# content page as files, against a site that answers them from CONTENT_MAX_AGE's kept answers;
# and the image service's kept WebP variant of a cover against nginx serving that file. Both
# as installed (unpinned). wrk asks for no compression, and neither server compresses unasked;
# nginx's answers get a padding field so that both heads have the same size.
echo "kept answers against static files" >&2
use_pages 100
site_extra=(CONTENT_MAX_AGE=3600)
start_site "" "$tmp/site-kept.log"
site_extra=()
kept_pid=$started_pid kept_port=$started_port
extra_pids+=("$kept_pid")
kept=http://127.0.0.1:$kept_port
images_port=$(free_port)
CONTENT_ORIGIN=$dav_origin CONTENT_CA_FILE=$dav_ca TEST_PW=$pw IMAGES_PORT=$images_port IMAGES_PREPARE=off \
  CONTENT_MAX_AGE=3600 "$build/quillmere-images" >/dev/null 2>"$tmp/images.log" &
images_pid=$!
extra_pids+=("$images_pid")
for _ in $(seq 1 100); do port_in_use "$images_port" && break; sleep 0.1; done
variant=http://127.0.0.1:$images_port/$("$build/bench/bench_image_uid" /page-1/cover.png)?w=640
mkdir -p "$tmp/nginx/static/de" "$tmp/nginx-kept"
# The pages twice first: the second answer is the kept one, and the same bytes.
for _ in 1 2; do
  curl -s -o "$tmp/nginx/static/de/index.html" "$kept/de/"
  curl -s -o "$tmp/nginx/static/de/page-1.html" "$kept/de/page-1"
  curl -s -H "Accept: image/webp,*/*" -o "$tmp/nginx/static/variant.webp" "$variant"
done
head_size() { curl -s -o /dev/null -w '%{size_header}' ${2:+-H "$2"} "$1"; }
ctype_of() { curl -s -o /dev/null -w '%{content_type}' ${2:+-H "$2"} "$1"; }
# PAD_HOME PAD_PAGE PAD_IMAGE: nginx's locations for the three files, each with its padding.
kept_locations() {
  printf '    location = /de/ { default_type "%s"; try_files /de/index.html =404; %s}\n' "$(ctype_of "$kept/de/")" "$1"
  printf '    location = /de/page-1 { default_type "%s"; try_files /de/page-1.html =404; %s}\n' "$(ctype_of "$kept/de/page-1")" "$2"
  printf '    location = /variant.webp { default_type "%s"; %s}\n' "$(ctype_of "$variant" "Accept: image/webp,*/*")" "$3"
}
pad() {  # SITE_HEAD NGINX_HEAD: the padding field that makes nginx's head as long, if it is shorter
  local n=$(($1 - $2 - 9))  # the field's name, ": " and its line end take 9 bytes
  [ "$n" -ge 1 ] || return 0
  printf 'add_header X-Pad "%s"; ' "$(head -c "$n" /dev/zero | tr '\0' 'p')"
}
nginx_extra=$(kept_locations "" "" "")
start_nginx "" "$nginx_workers" "$tmp/nginx-kept"
kept_nginx_pid=$started_pid kept_nginx_port=$started_port
kref=http://127.0.0.1:$kept_nginx_port
nginx_extra=$(kept_locations "$(pad "$(head_size "$kept/de/")" "$(head_size "$kref/de/")")" \
  "$(pad "$(head_size "$kept/de/page-1")" "$(head_size "$kref/de/page-1")")" \
  "$(pad "$(head_size "$variant" "Accept: image/webp,*/*")" "$(head_size "$kref/variant.webp")")")
kill -QUIT "$kept_nginx_pid"
while kill -0 "$kept_nginx_pid" 2>/dev/null; do sleep 0.1; done
rm -f "$tmp/nginx-kept/nginx.pid"
start_nginx "" "$nginx_workers" "$tmp/nginx-kept"
kept_nginx_pid=$started_pid kept_nginx_port=$started_port
kref=http://127.0.0.1:$kept_nginx_port
for path in /de/ /de/page-1; do
  a=$(curl -s "$kept$path" | md5sum) b=$(curl -s "$kref$path" | md5sum)
  [ "$a" = "$b" ] || { echo "the kept page $path and nginx's file differ" >&2; exit 1; }
done
kept_heads="home $(head_size "$kept/de/") / $(head_size "$kref/de/"), page $(head_size "$kept/de/page-1") / $(head_size "$kref/de/page-1"), image $(head_size "$variant" "Accept: image/webp,*/*") / $(head_size "$kref/variant.webp")"
echo "  head bytes site / nginx: $kept_heads" >&2
for order in "site ref" "ref site"; do
  for who in $order; do
    if [ "$who" = site ]; then
      run_wrk C-home site "$kept_pid" "$kept/de/" 64
      run_wrk C-page site "$kept_pid" "$kept/de/page-1" 64
      run_wrk I-webp site "$images_pid" "$variant" 64
    else
      run_wrk C-home ref "$kept_nginx_pid" "$kref/de/" 64
      run_wrk C-page ref "$kept_nginx_pid" "$kref/de/page-1" 64
      run_wrk I-webp ref "$kept_nginx_pid" "$kref/variant.webp" 64
    fi
  done
  [ "$quick" = 0 ] || break
done
kill "$kept_pid" "$images_pid" 2>/dev/null || true
kill -QUIT "$kept_nginx_pid" 2>/dev/null || true

# ---- pinned: K loops against K workers on the same K cores ---------------------------------
# For each K a fresh site (one loop per core of its set) and a fresh nginx with K workers run on
# cores 0..K-1, wrk on its own cores as above: S1, alternating which goes first. At K = 1 also
# P16 (S1 with 16 requests pipelined in one write on each connection), and a short S1 run with
# perf counting each server's system calls and context switches (the counting itself costs
# time, so that run gives no throughput). K goes up to the servers' set above.
srv_count=$(pin "$srv_cpus" nproc)
if [ "$quick" = 1 ]; then ks="1 $srv_count"; else ks="1 2 4 $srv_count"; fi
ks=$(tr ' ' '\n' <<<"$ks" | awk -v max="$srv_count" '$1 <= max' | sort -nu | tr '\n' ' ')
cat >"$tmp/pipeline.lua" <<'LUA'
init = function(args)
  local r = {}
  for i = 1, 16 do r[i] = wrk.format(nil, nil) end
  req = table.concat(r)
end
request = function() return req end
LUA
perf_ok=0
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then perf_ok=1; fi
# The perf prefix that counts a server started through it, held off until told (DIR/ctl).
counter() { mkfifo "$1/ctl" "$1/ack"; echo perf stat -x, -o "$1/counts" --delay=-1 --control=fifo:"$1/ctl","$1/ack" -e raw_syscalls:sys_enter,context-switches --; }
# DIR URL: counts over one short S1 run; after the server ended, counts_of DIR REQUESTS prints
# "calls_per_answer switches_per_answer".
count_run() {
  local ctl ack out
  exec {ctl}>"$1/ctl" {ack}<"$1/ack"
  echo enable >&"$ctl"; read -r -t 5 _ <&"$ack" || true
  out=$(pin "$wide_cpus" wrk -t"$wide_threads" -c64 -d"${count_dur}s" --timeout 30s "$2")
  echo disable >&"$ctl"; read -r -t 5 _ <&"$ack" || true
  exec {ctl}>&- {ack}<&-
  awk '/ requests in / {print $1}' <<<"$out" >"$1/requests"
}
counts_of() {
  awk -F, -v r="$(cat "$1/requests")" '$3 == "raw_syscalls:sys_enter" {c = $1} $3 == "context-switches" {s = $1}
    END {if (r > 0 && c != "") printf "%.3f %.3f", c / r, s / r; else printf "- -"}' "$1/counts"
}
count_dur=2
pinned=()  # "scenario K server rps p50 p99 errors ctxsw_per_request"
counted=()  # "server calls_per_answer switches_per_answer"
run_pinned() {  # SCENARIO K SERVER PID URL [SCRIPT]
  local out cs args=(-t"$wide_threads" -c64 --timeout 30s)
  [ -z "${6:-}" ] || args+=(-s "$6")
  pin "$wide_cpus" wrk "${args[@]}" -d"${warm}s" "$5" >/dev/null
  cs=$(ctxsw_of "$4")
  out=$(pin "$wide_cpus" wrk "${args[@]}" -d"${dur}s" --latency "$5")
  cs=$(per_request "$cs" "$(ctxsw_of "$4")" "$(awk '/ requests in / {print $1}' <<<"$out")")
  pinned+=("$1 $2 $3 $(printf '%s\n' "$out" | parse_wrk) $cs")
  printf '  %-8s K=%-3s %-6s %s, %s context switches per request\n' "$1" "$2" "$3" "$(printf '%s\n' "$out" | parse_wrk)" "$cs" >&2
}
pinned_round() {  # K
  local k=$1 cpus=0-$(($1 - 1)) sdir=$tmp/site-k$1 ndir=$tmp/nginx-k$1 order who url pid site_wrap=() nginx_wrap=()
  mkdir -p "$sdir" "$ndir"
  if [ "$k" = 1 ] && [ "$perf_ok" = 1 ]; then
    read -r -a site_wrap <<<"$(counter "$sdir")"
    read -r -a nginx_wrap <<<"$(counter "$ndir")"
  fi
  start_site "$cpus" "$sdir/site.log" "${site_wrap[@]}"
  k_site_pid=$started_pid
  local site_job=$started_job
  local k_site_port=$started_port
  [ ${#site_wrap[@]} = 0 ] || k_site_pid=$(pgrep -P "$started_pid")  # the site under perf
  start_nginx "$cpus" "$k" "$ndir" "${nginx_wrap[@]}"
  local k_nginx_pid=$started_pid k_nginx_port=$started_port nginx_job=$started_job
  for order in "site ref" "ref site"; do
    for who in $order; do
      if [ "$who" = site ]; then url=http://127.0.0.1:$k_site_port pid=$k_site_pid; else url=http://127.0.0.1:$k_nginx_port pid=$k_nginx_pid; fi
      run_pinned S1 "$k" "$who" "$pid" "$url/css/output.css"
      [ "$k" != 1 ] || run_pinned P16 "$k" "$who" "$pid" "$url/css/output.css" "$tmp/pipeline.lua"
    done
    [ "$quick" = 0 ] || break
  done
  if [ "$k" = 1 ]; then
    # The floor beside them: receive, one prebuilt answer each, on the same core.
    local floor_port floor_pid
    floor_port=$(free_port)
    taskset -c "$cpus" "$build/bench/bench_floor_server" "$floor_port" "$tmp/nginx/static/css/output.css" >/dev/null 2>&1 &
    floor_pid=$!
    for _ in $(seq 1 50); do port_in_use "$floor_port" && break; sleep 0.1; done
    run_pinned P16 1 floor "$floor_pid" "http://127.0.0.1:$floor_port/css/output.css" "$tmp/pipeline.lua"
    kill "$floor_pid" 2>/dev/null || true
    wait "$floor_pid" 2>/dev/null || true
  fi
  if [ ${#site_wrap[@]} -gt 0 ]; then
    count_run "$sdir" "http://127.0.0.1:$k_site_port/css/output.css"
    count_run "$ndir" "http://127.0.0.1:$k_nginx_port/css/output.css"
  fi
  kill "$k_site_pid" 2>/dev/null || true
  kill -QUIT "$k_nginx_pid" 2>/dev/null || true
  wait "$site_job" 2>/dev/null || true
  if [ -n "$nginx_job" ]; then wait "$nginx_job" 2>/dev/null || true; fi
  while kill -0 "$k_nginx_pid" 2>/dev/null; do sleep 0.1; done
  k_site_pid=""
  if [ ${#site_wrap[@]} -gt 0 ]; then
    counted+=("site $(counts_of "$sdir")" "ref $(counts_of "$ndir")")
    printf '  counted  K=1   site   %s, nginx %s (system calls, context switches per answer)\n' "$(counts_of "$sdir")" "$(counts_of "$ndir")" >&2
  fi
}
echo "pinned: K = $ks; perf counting $([ "$perf_ok" = 1 ] && echo on || echo "not usable here")" >&2
for k in $ks; do pinned_round "$k"; done
echo "idle crowd" >&2
run_crowd site "$site_pid" "$site" "$site_port"
run_crowd ref "$nginx_pid" "$ref" "$nginx_port"

# ---- report --------------------------------------------------------------------------------
mkdir -p bench/results
json=bench/results/latest.json
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
summary=$(printf '%s\n' "${results[@]}" | awk -v quick="$quick" -v cores="$ncpu" -v srv="installed" \
  -v crowd="$crowd" -v hold="$hold" \
  -v load_start="$load_start" -v load_end="$load_end" \
  -v load="$load_cpus" -v dav="$dav_cpus" -v stack="$stack_kib" -v json="$json" '
  $1 == "S6-crowd" {  # server open lost rss_before rss_with threads
    c_open[$2] = $3; c_lost[$2] = $4; c_before[$2] = $5; c_with[$2] = $6; c_threads[$2] = $7
    seen["S6"] = 1
    next
  }
  {  # scenario server rps p50 p99 errors peak_kib cs_per_request cpu_ms_per_1000
    k = $1 SUBSEP $2
    if (!(k in rss)) rss[k] = $7
    n[k]++; rps[k] += $3; p50[k] += $4; if ($5 > p99[k]) p99[k] = $5; err[k] += $6; if ($7 > rss[k]) rss[k] = $7; cs[k] += $8; cpu[k] += $9
    seen[$1] = 1
  }
  # S6: the crowd figures of one server into its JSON object, kept for the table.
  function crowd_figures(w, r,   ka) {
    ka = "S6-alone" SUBSEP w
    val_with[w] = r
    val_alone[w] = (ka in n) ? rps[ka] / n[ka] : 0
    with_alone[w] = val_alone[w] > 0 ? r / val_alone[w] : 0
    per_idle[w] = c_open[w] > 0 ? sprintf("%.2f", (c_with[w] - c_before[w]) / c_open[w]) : "null"
    printf ", \"s1_alone_rps\": %.1f, \"ratio_with_alone\": %.3f, \"crowd_open\": %d, \"crowd_lost\": %d, \"rss_before_kib\": %d, \"rss_with_crowd_kib\": %d, \"rss_per_idle_kib\": %s, \"threads\": %d", val_alone[w], with_alone[w], c_open[w], c_lost[w], c_before[w], c_with[w], per_idle[w], c_threads[w] > json
  }
  function label(s, w) {
    if (w == "ref") return "nginx"
    if (w == "site" && s == "I-webp") return "images"
    return w
  }
  END {
    split("S1 S2 S5 S3-P10 S3-P100 S4 S6 H8 T2 C-home C-page I-webp", names, " ")
    target["S1"] = 1.1; target["S2"] = 1.1; target["S5"] = 1.1; target["T2"] = 1.1
    target["C-home"] = 1.0; target["C-page"] = 1.0; target["I-webp"] = 1.0
    printf "%-8s %-6s %12s %10s %10s %7s %12s %8s %9s\n", "scenario", "server", "req/s", "p50 ms", "p99 ms", "errors", "peak RSS", "cs/1000", "CPU ms/1k"
    printf "{\n  \"quick\": %s,\n  \"cores\": %d,\n  \"pinning\": {\"servers\": \"%s\", \"wrk\": \"%s\", \"content_server\": \"%s\"},\n  \"thread_stack_kib\": %d,\n  \"loadavg_start\": \"%s\",\n  \"loadavg_end\": \"%s\",\n  \"scenarios\": {\n", quick ? "true" : "false", cores, srv, load, dav, stack, load_start, load_end > json
    shown = 0
    for (i = 1; i <= 12; i++) {
      s = names[i]
      if (!(s in seen)) continue
      other = (s ~ /^(S[1256]|T2|C-home|C-page|I-webp)$/) ? "ref" : (s == "H8" ? "" : "limit")
      printf "%s    \"%s\": {", (shown++ > 0 ? ",\n" : ""), s > json
      first = 1
      if (s == "S6") { printf "\"crowd\": %d, \"hold_s\": %d", crowd, hold > json; first = 0 }
      nw = split("site " other " before", who, " ")
      delete val
      for (j = 1; j <= nw; j++) {
        k = s SUBSEP who[j]
        if (!(k in n)) continue
        r = rps[k] / n[k]; l50 = p50[k] / n[k]
        rsstext = rss[k] < 0 ? "-" : sprintf("%.1f MiB", rss[k] / 1024)
        cstext = cs[k] < 0 ? "-" : sprintf("%.0f", cs[k] / n[k] * 1000)
        cputext = cpu[k] < 0 ? "-" : sprintf("%.2f", cpu[k] / n[k])
        printf "%-8s %-6s %12.1f %10.3f %10.3f %7d %12s %8s %9s\n", s, label(s, who[j]), r, l50, p99[k], err[k], rsstext, cstext, cputext
        printf "%s\"%s\": {\"rps\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"errors\": %d, \"peak_rss_kib\": %s, \"ctx_switches_per_1000\": %s, \"cpu_ms_per_1000\": %s", (first ? "" : ", "), label(s, who[j]), r, l50, p99[k], err[k], (rss[k] < 0 ? "null" : rss[k]), (cs[k] < 0 ? "null" : cstext), (cpu[k] < 0 ? "null" : cputext) > json
        if (s == "S6") crowd_figures(who[j], r)
        printf "}" > json
        first = 0
        val[who[j]] = r; tail[who[j]] = p99[k]
      }
      for (j = 1; s == "S6" && j <= 2; j++) {
        w = who[j]
        if (!(w in c_open)) continue
        name = label(s, w)
        if (!((s SUBSEP w) in n)) {
          printf "%-8s %-6s the crowd could not be held (%d of %d open), no S1 beside it\n", s, name, c_open[w], crowd
          continue
        }
        printf "%-8s %-6s idle %d of %d, %d lost; RSS +%.1f MiB, %s KiB per idle connection (target <= 2); %d threads (target <= %d)\n", s, name, c_open[w], crowd, c_lost[w], (c_with[w] - c_before[w]) / 1024, (per_idle[w] == "null" ? "-" : per_idle[w]), c_threads[w], cores + 8
        printf "%-8s %-6s S1 beside the crowd / S1 alone before and after %.1f / %.1f = %.3f (target >= 0.95)\n", s, name, val_with[w], val_alone[w], with_alone[w]
      }
      ratio = (other != "" && val[other] > 0) ? val["site"] / val[other] : 0
      if (other == "ref") {
        if (s in target) {
          printf "%-8s ratio %s/nginx %.3f (target >= %.1f), p99 %.3f against %.3f ms (target: at most nginx'\''s)\n", s, label(s, "site"), ratio, target[s], tail["site"], tail["ref"]
        } else {
          printf "%-8s ratio site/nginx %.3f (beside the crowd, no target)\n", s, ratio
        }
        printf ", \"ratio_site_nginx\": %.3f", ratio > json
      } else if (other == "limit") {
        cost = (val["site"] > 0) ? val["limit"] / val["site"] : 0
        printf "%-8s ratio site/limit %.3f, cost per page %.3f x limit (target <= 1.10)\n", s, ratio, cost
        printf ", \"ratio_site_limit\": %.3f, \"cost_vs_limit\": %.3f", ratio, cost > json
      }
      if (val["before"] > 0) {
        printf "%-8s after/before %.3f (the same rounds)\n", s, val["site"] / val["before"]
        printf ", \"ratio_after_before\": %.3f", val["site"] / val["before"] > json
      }
      printf "}" > json
    }
    printf "\n  }" > json
  }')
printf '%s\n' "$summary"
pinned_summary=$(printf '%s\n' "${pinned[@]}" | awk -v counted="${counted[*]:-}" -v json="$json" '
  {  # scenario K server rps p50 p99 errors ctxsw
    k = $1 SUBSEP $2 SUBSEP $3
    if (!(k in n)) { if (!(($1 SUBSEP $2) in seen)) { order[++m] = $1 SUBSEP $2; seen[$1 SUBSEP $2] = 1 } }
    n[k]++; rps[k] += $4; p50[k] += $5; if ($6 > p99[k]) p99[k] = $6; err[k] += $7; cs[k] += $8
  }
  function avg(a, k) { return n[k] > 0 ? a[k] / n[k] : 0 }
  END {
    printf "pinned: K loops (site) and K workers (nginx) on cores 0..K-1, wrk on its own cores\n"
    printf "%-5s %3s %12s %10s %10s %10s %8s %12s %10s %10s %8s %7s\n", "scen.", "K", "site req/s", "per core", "p99 ms", "cs/req", "errors", "nginx req/s", "per core", "p99 ms", "cs/req", "ratio"
    printf ",\n  \"pinned\": [" >> json
    for (i = 1; i <= m; i++) {
      split(order[i], sk, SUBSEP)
      s = order[i] SUBSEP "site"; r = order[i] SUBSEP "ref"
      ratio = avg(rps, r) > 0 ? avg(rps, s) / avg(rps, r) : 0
      # wrk records one latency per pipelined batch, and its percentiles of them are not usable.
      sp99 = sk[1] == "P16" ? "-" : sprintf("%.3f", p99[s]); rp99 = sk[1] == "P16" ? "-" : sprintf("%.3f", p99[r])
      printf "%-5s %3d %12.1f %10.1f %10s %10.3f %8d %12.1f %10.1f %10s %8.3f %7.3f\n", sk[1], sk[2], avg(rps, s), avg(rps, s) / sk[2], sp99, avg(cs, s), err[s], avg(rps, r), avg(rps, r) / sk[2], rp99, avg(cs, r), ratio
      printf "%s\n    {\"scenario\": \"%s\", \"k\": %d, \"site\": {\"rps\": %.1f, \"p99_ms\": %.3f, \"errors\": %d, \"ctx_switches_per_request\": %.3f}, \"nginx\": {\"rps\": %.1f, \"p99_ms\": %.3f, \"errors\": %d, \"ctx_switches_per_request\": %.3f}, \"ratio_site_nginx\": %.3f}", (i > 1 ? "," : ""), sk[1], sk[2], avg(rps, s), p99[s], err[s], avg(cs, s), avg(rps, r), p99[r], err[r], avg(cs, r), ratio >> json
      if (sk[1] == "S1") {
        s1[sk[2]] = avg(rps, s) / sk[2]; last_k = sk[2]
        if (!have_min || ratio < min_ratio) { min_ratio = ratio; have_min = 1 }
      }
      if (sk[1] == "P16") {
        p16 = ratio; have_p16 = 1
        f = order[i] SUBSEP "floor"
        if (n[f] > 0) { p16_floor = avg(rps, s) / avg(rps, f); floor_rps = avg(rps, f) }
      }
    }
    printf "\n  ]" >> json
    if (last_k in s1 && 1 in s1) printf "S1 per core at K = %d / at K = 1: %.3f (target >= 0.8); lowest S1 site/nginx %.3f (target >= 1.5 at every K)\n", last_k, s1[last_k] / s1[1], min_ratio
    if (have_p16) printf "P16 site/nginx at K = 1: %.3f (no target; the floor is the bound)\n", p16
    if (floor_rps > 0) {
      printf "P16 site/bench_floor_server at K = 1: %.3f (target >= 0.9; the floor made %.1f req/s)\n", p16_floor, floor_rps
      printf ",\n  \"p16_floor\": {\"rps\": %.1f, \"ratio_site_floor\": %.3f}", floor_rps, p16_floor >> json
    }
    nc = split(counted, c, " ")
    for (j = 1; j + 2 <= nc; j += 3) {
      printf "K = 1, S1 counted by perf: %-5s %s system calls and %s context switches per answer%s\n", (c[j] == "ref" ? "nginx" : c[j]), c[j + 1], c[j + 2], (c[j] == "site" ? " (target <= 2.2 calls)" : "")
      printf ",\n  \"counted_k1_%s\": {\"syscalls_per_answer\": %s, \"ctx_switches_per_answer\": %s}", (c[j] == "ref" ? "nginx" : c[j]), (c[j + 1] == "-" ? "null" : c[j + 1]), (c[j + 2] == "-" ? "null" : c[j + 2]) >> json
    }
    printf "\n}\n" >> json
  }')
printf '%s\n' "$pinned_summary"
echo "nginx: $(pgrep -c -P "$nginx_pid") worker processes; site: BENCH_SITE_ENV=\"${BENCH_SITE_ENV:-}\""
echo "threads halfway (scenario server count): $(sort -u "$tmp/threads" | grep -E '^S5 ' | tr '\n' ';')"
echo "connections per loop (site, before) or worker (nginx) halfway through, most first:"
grep -E '^(S1|S2|H8|T2) ' "$tmp/placed" | sed 's/^/  /; s/ ref / nginx /'
[ ! -s "$tmp/busiest" ] || sed 's/^/  /' "$tmp/busiest"
echo "load average (1, 5, 15 min): $load_start at the start, $load_end at the end, on $ncpu cores"
echo "results: $root/$json"
