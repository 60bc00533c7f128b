#!/usr/bin/env bash
# What the largest front matter allowed costs the site's memory: the site (release build, the
# markdown mode) against a private Apache WebDAV server over TLS holding one page whose front
# matter is just under the 64 KiB bound (about 8,000 short keys, the hardest kind for a YAML
# reader), one whose block is past it (refused unread), and one of a few lines. See the
# README's "Bad content".
#
#   bench/frontmatter.sh [SECONDS]
#
# For each page in turn: the site's resident memory before, 16 connections asking for the page
# for SECONDS (default 10) with wrk, the peak resident memory during the run (VmHWM, reset
# before it) and the resident memory 2 s after it; the machine's load average beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dur=${1:-10}

command -v wrk >/dev/null || "$root/scripts/apt-install.sh" wrk
build=${BENCH_BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillmere-ch >/dev/null

tmp=$(mktemp -d /tmp/quillmere-frontmatter-bench-XXXXXX)
chmod 755 "$tmp"
site_pid=""
cleanup() {
  [ -z "$site_pid" ] || kill "$site_pid" 2>/dev/null || true
  tests/webdav/apache-fixture.sh stop "$tmp/dav" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
. "$root/bench/lib.sh"

block() {  # BYTES: a front matter of short keys, BYTES long between its fences
  local n=0
  {
    printf -- '---\n'
    while [ $((n * 14)) -lt $(($1 - 14)) ]; do printf 'key%07d: v\n' "$n"; n=$((n + 1)); done
    printf -- '---\n'
  }
}
mkdir -p "$tmp/content/gross" "$tmp/content/zugross" "$tmp/content/klein"
{ block $((64 * 1024 - 32)); printf '# Gross\n\nText.\n'; } >"$tmp/content/gross/index.md"
{ block $((256 * 1024)); printf '# Zu gross\n\nText.\n'; } >"$tmp/content/zugross/index.md"
printf -- '---\ndate: 2026-12-21\n---\n# Klein\n\nText.\n' >"$tmp/content/klein/index.md"
pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
line=$(FIXTURE_KEEPALIVE_TIMEOUT=600 tests/webdav/apache-fixture.sh start "$tmp/dav" --auth basic --password "$pw" \
  --content "$tmp/content")
eval "$(printf '%s\n' "$line" | tr ' ' '\n' | grep -E '^(origin|ca)=' | sed 's/^/dav_/')"

port=$(free_port)
PORT=$port CONTENT_ORIGIN=$dav_origin CONTENT_CA_FILE=$dav_ca TEST_PW=$pw PAGE_CONTENT=markdown \
  "$build/quillmere-ch" >/dev/null 2>"$tmp/site.log" &
site_pid=$!
for _ in $(seq 1 100); do port_in_use "$port" && break; sleep 0.1; done

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$site_pid/status"; }
printf '%-8s %12s %10s %12s %12s %12s\n' page file-KiB req/s rss-before peak-16 rss-after >&2
for page in klein gross zugross; do
  url="http://127.0.0.1:$port/de/$page"
  wrk -t2 -c16 -d1s "$url" >/dev/null  # warm
  sleep 2
  before=$(kib VmRSS)
  echo 5 >"/proc/$site_pid/clear_refs"  # VmHWM from here
  out=$(wrk -t4 -c16 -d"${dur}s" --timeout 30s "$url")
  peak=$(kib VmHWM)
  sleep 2
  after=$(kib VmRSS)
  rps=$(printf '%s\n' "$out" | awk '/^Requests\/sec/ {print $2}')
  size=$(($(stat -c %s "$tmp/content/$page/index.md") / 1024))
  printf '%-8s %12s %10s %12s %12s %12s\n' "$page" "$size" "$rps" "${before} kB" "${peak} kB" "${after} kB" >&2
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
