#!/usr/bin/env bash
# The home page's and a content page's latency with the content server D ms away each way, by
# CONTENT_CONCURRENCY and protocol. See the README's "Benchmarks" section.
#
#   bench/latency.sh [--quick] [D]
#
# Starts private Apache WebDAV servers over TLS (HTTP/2 and HTTP/1.1) holding P generated pages,
# a forwarding proxy in front of each that holds every byte D ms in each direction
# (bench_delay_proxy; the kernel here has no netem), and the site (release build) against the
# proxy at D and at 0. Asks for each page one request after another and prints the p50 at
# both delays and the round trips to the content server per page: (p50 at D - p50 at 0) / (2 D).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
if [ "${1:-}" = --quick ]; then quick=1; shift; fi
delay=${1:-10}
samples=$([ "$quick" = 1 ] && echo 7 || echo 21)

build=${BENCH_BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target quillmere-ch bench_delay_proxy >/dev/null

work=$(mktemp -d /tmp/bench-latency-XXXXXX)
chmod 0755 "$work"
# The servers and proxies are started inside $(...), whose variables do not come back: each
# leaves its PID file or folder in $work, and the clean-up finds them there.
cleanup() {
  local f d
  for f in "$work"/*.pid; do [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  for d in "$work"/dav-*; do [ -d "$d" ] && "$root/tests/webdav/apache-fixture.sh" stop "$d" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/lib.sh"
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# A content folder of P pages, each with a content file and a cover image.
make_content() {
  local dir=$1 pages=$2 i
  mkdir -p "$dir"
  for i in $(seq 0 $((pages - 1))); do
    mkdir -p "$dir/p$i"
    printf '# Page %d\n\nText.\n' "$i" >"$dir/p$i/index.md"
    cp "$root/demo/content/reisen/cover.png" "$dir/p$i/cover.png"
  done
}

# Starts an Apache with P pages (HTTP/2 offered or not); prints its start line.
start_dav() {
  local pages=$1 proto=$2
  local dir=$work/dav-$pages-$proto
  make_content "$work/content-$pages" "$pages"
  local extra=()
  [ "$proto" = h2 ] && extra=(--http2)
  "$root/tests/webdav/apache-fixture.sh" start "$dir" --password bench --content "$work/content-$pages" "${extra[@]}"
}

start_proxy() {
  local upstream=$1 d=$2 port
  port=$(free_port)
  "$build/bench/bench_delay_proxy" "$port" "$upstream" "$d" >"$work/proxy-$port.log" 2>&1 &
  echo $! >"$work/proxy-$port.pid"
  for _ in $(seq 1 100); do grep -q ready "$work/proxy-$port.log" 2>/dev/null && break; sleep 0.05; done
  echo "$port"
}

# The p50 in milliseconds of `samples` requests for TARGET, one after another, after two
# unmeasured ones.
p50() {
  local port=$1 target=$2 n=$3 i
  for i in 1 2; do curl -s -o /dev/null "http://127.0.0.1:$port$target"; done
  for i in $(seq 1 "$n"); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port$target"
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] * 1000 }'
}

# One measured site: prints "p50" for the target.
measure() {
  local proxy=$1 ca=$2 concurrency=$3 target=$4 n=$5 port pid
  port=$(free_port)
  env -i PATH="$PATH" PORT="$port" CONTENT_ORIGIN="https://127.0.0.1:$proxy" CONTENT_CA_FILE="$ca" \
    TEST_PW=bench CONTENT_CONCURRENCY="$concurrency" "$build/quillmere-ch" >/dev/null 2>"$work/site-$port.log" &
  pid=$!
  for _ in $(seq 1 200); do grep -q "Server started" "$work/site-$port.log" 2>/dev/null && break; sleep 0.05; done
  p50 "$port" "$target" "$n"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

printf '%-44s %10s %10s %12s\n' "page (content server ${delay} ms away each way)" "p50 at 0" "p50 at D" "round trips"
row() {
  local label=$1 line=$2 concurrency=$3 target=$4 n=$5
  local upstream ca near far a b
  upstream=$(field "$line" port)
  ca=$(field "$line" ca)
  near=$(start_proxy "$upstream" 0)
  far=$(start_proxy "$upstream" "$delay")
  a=$(measure "$near" "$ca" "$concurrency" "$target" "$n")
  b=$(measure "$far" "$ca" "$concurrency" "$target" "$n")
  printf '%-44s %8s ms %8s ms %12s\n' "$label" "$a" "$b" "$(awk -v a="$a" -v b="$b" -v d="$delay" 'BEGIN { printf "%.2f", (b - a) / (2 * d) }')"
}

h2_10=$(start_dav 10 h2)
h1_10=$(start_dav 10 h1)
h2_100=$(start_dav 100 h2)

row "home, P=10, default, HTTP/2" "$h2_10" "" /de "$samples"
row "home, P=10, CONTENT_CONCURRENCY=16, HTTP/2" "$h2_10" 16 /de "$samples"
row "home, P=10, default, HTTP/1.1" "$h1_10" "" /de "$samples"
row "home, P=10, CONTENT_CONCURRENCY=16, HTTP/1.1" "$h1_10" 16 /de "$samples"
row "home, P=100, CONTENT_CONCURRENCY=100, HTTP/2" "$h2_100" 100 /de "$samples"
row "home, P=100, default, HTTP/2" "$h2_100" "" /de 3
row "content page, default, HTTP/2" "$h2_10" "" /de/p3 "$samples"
row "content page, CONTENT_CONCURRENCY=16, HTTP/1.1" "$h1_10" 16 /de/p3 "$samples"
