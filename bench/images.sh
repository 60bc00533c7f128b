#!/usr/bin/env bash
# The image service on camera-sized photos, on loopback: bytes per tile, the cost of a cold
# conversion, cache hits against the content server's own revalidation cost, and peak memory
# while 16 different photos are converted at once. Not part of the test command.
#
#   bench/images.sh
#
# Generates 16 different 4000 x 3000 JPEGs of about 4 MB (demo/make-photo.sh), serves them
# from a private Apache WebDAV server over TLS, runs the release quillmere-images
# (BENCH_BUILD_DIR, default build/bench) and drives it with curl and wrk. Prints a table and
# writes bench/results/images.json.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
command -v wrk >/dev/null || { echo "wrk is missing (bench/run.sh installs it)" >&2; exit 1; }

build=${BENCH_BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillmere-images bench_image_uid bench_webdav_limit >/dev/null

tmp=$(mktemp -d /tmp/quillmere-images-bench-XXXXXX)
chmod 755 "$tmp"
images_pid=""
stop_images() {
  [ -z "$images_pid" ] || { kill "$images_pid" 2>/dev/null || true; wait "$images_pid" 2>/dev/null || true; }
  images_pid=""
}
cleanup() {
  stop_images
  tests/webdav/apache-fixture.sh stop "$tmp/dav" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$root/bench/lib.sh"

# ---- content -------------------------------------------------------------------------------
n=16
mkdir -p "$tmp/content"
makers=()
echo "generating $n photos of 4000 x 3000 ..." >&2
for i in $(seq 0 $((n - 1))); do
  mkdir -p "$tmp/content/photo-$i"
  demo/make-photo.sh "$tmp/content/photo-$i/cover.jpg" 4000 3000 "$i" &
  makers+=($!)
  if (( (i + 1) % 4 == 0 )); then wait "${makers[@]}"; makers=(); fi
done
pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
line=$(FIXTURE_KEEPALIVE_TIMEOUT=600 tests/webdav/apache-fixture.sh start "$tmp/dav" \
  --auth basic --password "$pw" --content "$tmp/content")
eval "$(printf '%s\n' "$line" | tr ' ' '\n' | grep -E '^(origin|ca|root)=' | sed 's/^/dav_/')"
mapfile -t uids < <("$build/bench/bench_image_uid" $(for i in $(seq 0 $((n - 1))); do echo "/photo-$i/cover.jpg"; done))

port=$(free_port)
start_images() {
  CONTENT_ORIGIN=$dav_origin CONTENT_CA_FILE=$dav_ca TEST_PW=$pw IMAGES_PORT=$port \
    "$build/quillmere-images" >/dev/null 2>"$tmp/images.log" &
  images_pid=$!
  for _ in $(seq 1 100); do port_in_use "$port" && return; sleep 0.1; done
  cat "$tmp/images.log" >&2
  echo "the image service did not start" >&2
  exit 1
}
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$images_pid/status"; }
url() { echo "http://127.0.0.1:$port/${uids[$1]}$2"; }
avif="image/avif,image/webp,*/*"
webp="image/webp,*/*"
jpeg="*/*"
# Bytes and seconds to the first byte of one answer.
fetch() {  # INDEX QUERY ACCEPT
  curl -s -o /dev/null -H "Accept: $3" -w '%{size_download} %{time_starttransfer}\n' "$(url "$1" "$2")"
}

start_images
original=$(stat -c %s "$dav_root/photo-0/cover.jpg")

# ---- bytes per tile and cold conversions ---------------------------------------------------
# Each variant's first request is cold (decode, resize, encode); photo 0 and photo 1 are new to it.
declare -A bytes cold
for w in 1920 640; do
  q=""; [ "$w" = 1920 ] || q="?w=$w"
  idx=0; [ "$w" = 1920 ] || idx=1
  for f in jpeg webp avif; do
    read -r b t < <(fetch "$idx" "$q" "${!f}")
    bytes[$f-$w]=$b; cold[$f-$w]=$t
  done
done

# ---- cache hits against the revalidation alone ---------------------------------------------
# Rounds alternate between the two, so that the machine's other load falls on both alike; the
# ratio is the median of the rounds' ratios.
dur=5
rounds=3
hit_url=$(url 0 "")
etag=$(curl -s -o /dev/null -D - -u "test:$pw" --cacert "$dav_ca" \
  "$dav_origin/remote.php/dav/files/test/website/photo-0/cover.jpg" | awk 'tolower($1) == "etag:" {print $2}' | tr -d '\r')
auth=$(printf 'test:%s' "$pw" | base64)
reval_url="$dav_origin/remote.php/dav/files/test/website/photo-0/cover.jpg"
rps() { awk '/^Requests\/sec/ {print $2}'; }
p50() { awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}'; }
non2xx() { awk '/Non-2xx/ {print $5}' | grep . || echo 0; }
wrk -t4 -c16 -d1s -H "Accept: $webp" "$hit_url" >/dev/null
hit_rps_all=() own_rps_all=() reval_rps_all=() ratios=() hit_bad=0
for r in $(seq 1 $rounds); do
  hit=$(wrk -t4 -c16 -d${dur}s --latency -H "Accept: $webp" "$hit_url")
  hit_rps_all+=("$(printf '%s\n' "$hit" | rps)"); hit_p50=$(printf '%s\n' "$hit" | p50)
  hit_bad=$((hit_bad + $(printf '%s\n' "$hit" | non2xx)))
  # The same conditional read through the service's own client from 16 threads: the part of
  # a hit that the service cannot save.
  own=$(CONTENT_CA_FILE=$dav_ca TEST_PW=$pw "$build/bench/bench_webdav_limit" "$dav_origin" revalidate \
    /photo-0/cover.jpg 16 "$dur")
  own_rps_all+=("$(printf '%s\n' "$own" | sed 's/.*"pages_per_s": \([0-9.]*\).*/\1/')")
  own_p50=$(printf '%s\n' "$own" | sed 's/.*"p50_ms": \([0-9.]*\).*/\1/')
  # And the raw cost, from wrk straight at the content server (its 304s count as non-2xx there).
  reval=$(wrk -t4 -c16 -d${dur}s --latency -H "Authorization: Basic $auth" -H "If-None-Match: $etag" "$reval_url")
  reval_rps_all+=("$(printf '%s\n' "$reval" | rps)"); reval_p50=$(printf '%s\n' "$reval" | p50)
  ratios+=("$(awk -v a="${own_rps_all[-1]}" -v b="${hit_rps_all[-1]}" 'BEGIN {printf "%.3f", a / b}')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR + 1) / 2)]}'; }
hit_rps=$(median "${hit_rps_all[@]}"); own_rps=$(median "${own_rps_all[@]}"); reval_rps=$(median "${reval_rps_all[@]}")
ratio=$(median "${ratios[@]}")

# ---- peak memory: 16 different photos converted at once ------------------------------------
stop_images
start_images
base_kib=$(peak_kib)
t0=$(date +%s.%N)
burst=()
for i in $(seq 0 $((n - 1))); do
  curl -s -o /dev/null -H "Accept: $avif" "$(url "$i" "")" &
  burst+=($!)
done
wait "${burst[@]}"
t1=$(date +%s.%N)
burst_kib=$(peak_kib)
stop_images

# ---- report --------------------------------------------------------------------------------
mkdir -p bench/results
json=bench/results/images.json
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", 100 * a / b}'; }
{
  echo "{"
  echo "  \"cores\": $(nproc), \"loadavg\": \"$(cut -d' ' -f1-3 /proc/loadavg)\","
  echo "  \"original_bytes\": $original,"
  echo "  \"bytes\": {\"jpeg_1920\": ${bytes[jpeg-1920]}, \"webp_1920\": ${bytes[webp-1920]}, \"avif_1920\": ${bytes[avif-1920]}, \"jpeg_640\": ${bytes[jpeg-640]}, \"webp_640\": ${bytes[webp-640]}, \"avif_640\": ${bytes[avif-640]}},"
  echo "  \"cold_first_byte_s\": {\"jpeg_1920\": ${cold[jpeg-1920]}, \"webp_1920\": ${cold[webp-1920]}, \"avif_1920\": ${cold[avif-1920]}, \"jpeg_640\": ${cold[jpeg-640]}, \"webp_640\": ${cold[webp-640]}, \"avif_640\": ${cold[avif-640]}},"
  echo "  \"cache_hit\": {\"rps\": $hit_rps, \"p50_ms\": $hit_p50, \"non_2xx\": $hit_bad},"
  echo "  \"revalidation_alone_wrk\": {\"rps\": $reval_rps, \"p50_ms\": $reval_p50},"
  echo "  \"revalidation_alone_own_client\": {\"rps\": $own_rps, \"p50_ms\": $own_p50},"
  echo "  \"hit_over_revalidation\": {\"median\": $ratio, \"rounds\": [$(IFS=,; echo "${ratios[*]}")]},"
  echo "  \"burst_16_cold\": {\"seconds\": $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}'), \"peak_rss_kib\": $burst_kib, \"idle_rss_kib\": $base_kib}"
  echo "}"
} >"$json"

printf '\noriginal JPEG 4000x3000: %d bytes\n' "$original"
printf '%-6s %12s %8s %12s %8s   cold first byte (1920 / 640)\n' format 1920 "%" 640 "%"
for f in jpeg webp avif; do
  printf '%-6s %12d %7s%% %12d %7s%%   %.3f s / %.3f s\n' "$f" "${bytes[$f-1920]}" "$(pct "${bytes[$f-1920]}" "$original")" \
    "${bytes[$f-640]}" "$(pct "${bytes[$f-640]}" "$original")" "${cold[$f-1920]}" "${cold[$f-640]}"
done
printf '\ncache hit (16 connections):         %8.0f req/s  p50 %.3f ms  (non-2xx: %s)\n' "$hit_rps" "$hit_p50" "$hit_bad"
printf 'revalidation alone, wrk (304):      %8.0f req/s  p50 %.3f ms\n' "$reval_rps" "$reval_p50"
printf 'revalidation alone, own client:     %8.0f req/s  p50 %.3f ms\n' "$own_rps" "$own_p50"
printf 'hit cost / revalidation cost:       %8.2f (own client, median of %d rounds: %s; target <= 1.20)\n' \
  "$ratio" "$rounds" "${ratios[*]}"
printf '16 cold AVIF conversions at once:  peak RSS %d MiB (target < 512), idle %d MiB\n' $((burst_kib / 1024)) $((base_kib / 1024))
printf 'WebP 1920 / original:              %s%% (target <= 10%%)\n' "$(pct "${bytes[webp-1920]}" "$original")"
echo "written: $json"
