#!/usr/bin/env bash
# The content cache under load: the site (release build, the markdown mode) with
# CONTENT_MAX_AGE=N against a private Apache WebDAV server over TLS holding 1,000 generated
# pages, of which P = 10 or all are in the collection. See the README's "The content cache".
#
#   bench/cache.sh [--quick] [N]
#
# In one run, one after another with wrk at 64 connections for D seconds each (10, --quick 5),
# each from a warm cache:
#   P = 10:    S1 (the stylesheet), the home page, a content page;
#   P = 1,000: S1, the home page, a content page, the sitemap and the German feed, and then
#              S1, the home page, the sitemap and the feed again with the browser's
#              Accept-Encoding (BENCH_BROWSER_ACCEPT, default "br, gzip");
# per scenario requests/s, p50, p99, non-2xx answers, the content server's requests during it
# (from its access log) against the bound (1 + 2P) x (D / N + 1), and the site's busy cores.
# Then, at P = 1,000: the renders after one edit while the home page is under load (counted by
# /metrics), the resident memory with CONTENT_CACHE_MB=4 while requests go over all 1,000
# pages for R seconds (60, --quick 20) and after them, the content server's requests after 64
# clients of the home page left without the cache, and the warm home page at P = 10 with
# the content server 10 ms away each way (bench_delay_proxy) at 16 connections. BENCH_SITE_BIN
# runs another site binary; BENCH_ACCEPT sets the other requests' Accept-Encoding (none by
# default).
# Writes bench/results/cache.json.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
if [ "${1:-}" = --quick ]; then quick=1; shift; fi
max_age=${1:-2}
all=1000
if [ "$quick" = 1 ]; then dur=5 rss_dur=20; else dur=10 rss_dur=60; fi
accept=${BENCH_ACCEPT:-}
browser_accept=${BENCH_BROWSER_ACCEPT:-br, gzip}

command -v wrk >/dev/null || "$root/scripts/apt-install.sh" wrk
build=${BENCH_BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillmere-ch bench_delay_proxy >/dev/null
site_bin=${BENCH_SITE_BIN:-$build/quillmere-ch}
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/quillmere-cache-bench-XXXXXX)
chmod 755 "$tmp"
site_pid="" proxy_pid="" load_pid=""
cleanup() {
  for p in $site_pid $proxy_pid $load_pid; do kill "$p" 2>/dev/null || true; done
  tests/webdav/apache-fixture.sh stop "$tmp/dav" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
. "$root/bench/lib.sh"

mkdir -p "$tmp/content"
for i in $(seq 1 "$all"); do
  mkdir -p "$tmp/content/page-$i"
  printf -- '---\ndate: 2026-%02d-%02d\n---\n# Page %s: a walk by the lake\n\nSome paragraph text of page %s.\n' \
    $((i % 12 + 1)) $((i % 28 + 1)) "$i" "$i" >"$tmp/content/page-$i/index.md"
  cp "$root/demo/content/garten/cover.png" "$tmp/content/page-$i/cover.png"
done
pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
line=$(FIXTURE_KEEPALIVE_TIMEOUT=600 tests/webdav/apache-fixture.sh start "$tmp/dav" --auth basic --password "$pw" \
  --content "$tmp/content")
eval "$(printf '%s\n' "$line" | tr ' ' '\n' | grep -E '^(origin|ca|root)=' | sed 's/^/dav_/')"
access_log=$tmp/dav/logs/access.log

wrk_args=(--timeout 30s --latency)
[ -n "$accept" ] && wrk_args+=(-H "Accept-Encoding: $accept")

start_site() {  # ORIGIN LOG [ENV...]: sets site_pid, port and ops
  local origin=$1 log=$2
  shift 2
  [ -n "$site_pid" ] && { kill "$site_pid" 2>/dev/null || true; wait "$site_pid" 2>/dev/null || true; }
  port=$(free_port) ops=$(free_port)
  env PORT="$port" OPS_ADDR="127.0.0.1:$ops" CONTENT_ORIGIN="$origin" CONTENT_CA_FILE="$dav_ca" TEST_PW="$pw" \
    CONTENT_MAX_AGE="$max_age" PAGE_CONTENT=markdown CONTENT_CONCURRENCY=16 "$@" "$site_bin" >/dev/null 2>"$log" &
  site_pid=$!
  for _ in $(seq 1 100); do port_in_use "$port" && port_in_use "$ops" && break; sleep 0.1; done
}
metric() {  # NAME: its value on the site's /metrics
  curl -s "http://127.0.0.1:$ops/metrics" | awk -v n="$1" '$1 == n {print $2}'
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$site_pid/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$site_pid/status"; }

results=()
printf '%-14s %-10s %5s %10s %8s %8s %8s %10s %8s %6s\n' scenario accept P req/s p50 p99 non-2xx origin-req bound \
  cores >&2
scenario() {  # NAME P PATH [ACCEPT]: the requests' Accept-Encoding, else BENCH_ACCEPT's
  local name=$1 p=$2 url="http://127.0.0.1:$port$3" out before after rps p50 p99 errs t0 t1 cores bound
  local enc=${4-$accept} args=(--timeout 30s --latency)
  [ -n "$enc" ] && args+=(-H "Accept-Encoding: $enc")
  # Warm: one request renders what is kept (the requests that meet a missing answer wait for
  # its one render), then a second of load.
  curl -s -o /dev/null --max-time 120 ${enc:+-H "Accept-Encoding: $enc"} "$url"
  wrk -t2 -c64 -d1s "${args[@]}" "$url" >/dev/null
  before=$(wc -l <"$access_log")
  t0=$(cpu_ticks)
  out=$(wrk -t2 -c64 -d"${dur}s" "${args[@]}" "$url")
  t1=$(cpu_ticks)
  after=$(wc -l <"$access_log")
  rps=$(printf '%s\n' "$out" | awk '/^Requests\/sec/ {print $2}')
  p50=$(printf '%s\n' "$out" | awk '$1 == "50%" {print $2}')
  p99=$(printf '%s\n' "$out" | awk '$1 == "99%" {print $2}')
  errs=$(printf '%s\n' "$out" | awk '/Non-2xx/ {print $NF} /Socket errors/ {print "sock"}' | head -1)
  errs=${errs:-0}
  cores=$(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v d="$dur" 'BEGIN {printf "%.1f", t / hz / d}')
  bound=$(((1 + 2 * p) * (dur / max_age + 1)))
  [ "$name" = S1 ] && bound=-
  printf '%-14s %-10s %5s %10s %8s %8s %8s %10s %8s %6s\n' "$name" "${enc:--}" "$p" "$rps" "$p50" "$p99" "$errs" \
    "$((after - before))" "$bound" "$cores" >&2
  results+=("{\"scenario\":\"$name\",\"accept\":\"$enc\",\"pages\":$p,\"rps\":$rps,\"p50\":\"$p50\",\"p99\":\"$p99\",\"non2xx\":\"$errs\",\"origin_requests\":$((after - before)),\"cores\":$cores}")
}

use_pages 10 "$all"
start_site "$dav_origin" "$tmp/site10.log"
curl -s -o /dev/null "http://127.0.0.1:$port/de/"
scenario S1 10 /css/output.css
scenario home 10 /de/
scenario page 10 /de/page-3

use_pages "$all" "$all"
start_site "$dav_origin" "$tmp/site1000.log"
curl -s -o /dev/null --max-time 120 "http://127.0.0.1:$port/de/"
scenario S1 "$all" /css/output.css
scenario home "$all" /de/
scenario page "$all" /de/page-3
scenario sitemap "$all" /sitemap.xml
scenario feed "$all" /de/feed.xml
# As a browser or a crawler asks: the kept answers in its coding, beside the plain ones above.
scenario S1 "$all" /css/output.css "$browser_accept"
scenario home "$all" /de/ "$browser_accept"
scenario sitemap "$all" /sitemap.xml "$browser_accept"
scenario feed "$all" /de/feed.xml "$browser_accept"

# One edit while the home page is under load: every render of it is counted.
renders_before=$(metric quillmere_content_cache_answers_kept_total)
wrk -t2 -c64 -d"$((3 * max_age + 4))s" "${wrk_args[@]}" "http://127.0.0.1:$port/de/" >/dev/null &
load_pid=$!
sleep 2
printf '\nEdited under load.\n' >>"$dav_root/page-3/index.md"
wait "$load_pid"
load_pid=""
renders_after=$(metric quillmere_content_cache_answers_kept_total)
if [ -n "$renders_before" ] && [ -n "$renders_after" ]; then
  renders=$((renders_after - renders_before))
else
  renders=null  # a site that does not count its renders
fi
printf 'renders of /de/ after one edit under load: %s (target at most 1)\n' "$renders" >&2
results+=("{\"scenario\":\"renders-after-edit\",\"pages\":$all,\"renders\":$renders}")

# Memory with a 4 MiB cache churned over every page, during the load and after it.
start_site "$dav_origin" "$tmp/rss.log" CONTENT_CACHE_MB=4
cat >"$tmp/pages.lua" <<EOF
math.randomseed(7)
request = function() return wrk.format("GET", "/de/page-" .. math.random(1, $all)) end
EOF
wrk -t2 -c64 -d"${rss_dur}s" -s "$tmp/pages.lua" "${wrk_args[@]}" "http://127.0.0.1:$port/" >"$tmp/rss-wrk.txt" &
load_pid=$!
peak=0
for _ in $(seq 1 "$rss_dur"); do
  sleep 1
  r=$(rss_kib)
  [ "$r" -gt "$peak" ] && peak=$r
done
wait "$load_pid"
load_pid=""
sleep 5
after_load=$(rss_kib)
rss_rps=$(awk '/^Requests\/sec/ {print $2}' "$tmp/rss-wrk.txt")
kept=$(metric quillmere_content_cache_bytes)
printf 'RSS, CONTENT_CACHE_MB=4, %s s over %s pages (%s req/s): peak %s MiB, 5 s after %s MiB; the cache holds %s bytes\n' \
  "$rss_dur" "$all" "$rss_rps" "$((peak / 1024))" "$((after_load / 1024))" "$kept" >&2
results+=("{\"scenario\":\"rss-4mib\",\"pages\":$all,\"seconds\":$rss_dur,\"rps\":$rss_rps,\"peak_kib\":$peak,\"after_kib\":$after_load,\"cache_bytes\":$kept}")

# Without the cache, 64 clients of the 1,000-page home page leave after a second: what the
# content server is asked after they left is at most the reads in flight then.
start_site "$dav_origin" "$tmp/off.log" CONTENT_MAX_AGE=0
clients=()
for _ in $(seq 1 64); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/de/" &
  clients+=($!)
done
for p in "${clients[@]}"; do wait "$p" 2>/dev/null || true; done
left=$(wc -l <"$access_log")
sleep 3
after_left=$(($(wc -l <"$access_log") - left))
sleep 5
later=$(($(wc -l <"$access_log") - left - after_left))
printf 'cache off: content requests after 64 clients left a 1,000-page home page: %s in 3 s, %s in the 5 s after (at most the reads in flight, 64 x 16 x 2)\n' \
  "$after_left" "$later" >&2
results+=("{\"scenario\":\"left-clients\",\"pages\":$all,\"requests_after\":$after_left,\"requests_later\":$later}")

use_pages 10 "$all"
proxy_port=$(free_port)
"$build/bench/bench_delay_proxy" "$proxy_port" "${dav_origin##*:}" 10 >"$tmp/proxy.log" 2>&1 &
proxy_pid=$!
for _ in $(seq 1 100); do grep -q ready "$tmp/proxy.log" 2>/dev/null && break; sleep 0.05; done
start_site "https://127.0.0.1:$proxy_port" "$tmp/far.log"
far=$(wrk -t2 -c16 -d2s "http://127.0.0.1:$port/de/" >/dev/null; \
  wrk -t2 -c16 -d"${dur}s" "${wrk_args[@]}" "http://127.0.0.1:$port/de/")
far_p50=$(printf '%s\n' "$far" | awk '$1 == "50%" {print $2}')
far_p99=$(printf '%s\n' "$far" | awk '$1 == "99%" {print $2}')
printf 'home (P = 10), content server 10 ms away each way, 16 connections: p50 %s p99 %s\n' "$far_p50" "$far_p99" >&2
results+=("{\"scenario\":\"home-10ms-away\",\"pages\":10,\"p50\":\"$far_p50\",\"p99\":\"$far_p99\"}")
mkdir -p bench/results
(IFS=,; printf '{"max_age":%s,"seconds":%s,"accept":"%s","load":"%s","results":[%s]}\n' "$max_age" "$dur" "$accept" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "${results[*]}") >bench/results/cache.json
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
