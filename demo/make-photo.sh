#!/usr/bin/env bash
# Writes a camera-sized photo-like JPEG (4000 x 3000, about 4 MB: soft clouds of colour with
# grain) to OUT with the libvips command-line tools, so that no megabytes are committed.
#   demo/make-photo.sh OUT [WIDTH HEIGHT [SEED]]
set -euo pipefail
out=$1
width=${2:-4000}
height=${3:-3000}
seed=${4:-0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for band in r g b; do
  case $band in r) cell=$((331 + seed)) ;; g) cell=$((257 + seed)) ;; b) cell=$((199 + seed)) ;; esac
  vips perlin "$tmp/$band.v" "$width" "$height" --cell-size "$cell" --seed "$seed"
  vips linear "$tmp/$band.v" "$tmp/${band}8.v" 110 128
done
vips bandjoin "$tmp/r8.v $tmp/g8.v $tmp/b8.v" "$tmp/rgb.v"
vips gaussnoise "$tmp/noise.v" "$width" "$height" --sigma 6 --mean 0
vips add "$tmp/rgb.v" "$tmp/noise.v" "$tmp/sum.v"
vips cast "$tmp/sum.v" "$tmp/u8.v" uchar
vips copy "$tmp/u8.v" "$tmp/srgb.v" --interpretation srgb
vips copy "$tmp/srgb.v" "$out[Q=92]"
