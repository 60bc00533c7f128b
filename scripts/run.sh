#!/usr/bin/env bash
# Builds the site (release) and runs it on :8080 (or $PORT). Without CONTENT_ORIGIN it first
# starts a local demo content server (Apache httpd WebDAV over TLS, on loopback) holding the
# sample site in demo/content, and stops it again on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quillmere-ch

demo_dir=""
cleanup() {
  if [ -n "$site_pid" ]; then kill "$site_pid" 2>/dev/null || true; wait "$site_pid" 2>/dev/null || true; fi
  if [ -n "$demo_dir" ]; then tests/webdav/apache-fixture.sh stop "$demo_dir" >/dev/null 2>&1 || true; rm -rf "$demo_dir"; fi
}
site_pid=""
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "${CONTENT_ORIGIN:-}" ]; then
  demo_dir=$(mktemp -d /tmp/quillmere-demo-XXXXXX)
  chmod 755 "$demo_dir"
  demo_pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  line=$(tests/webdav/apache-fixture.sh start "$demo_dir" --auth basic --password "$demo_pw" --content demo/content)
  eval "$(printf '%s\n' "$line" | tr ' ' '\n' | grep -E '^(origin|ca)=' | sed 's/^/fixture_/')"
  export CONTENT_ORIGIN="$fixture_origin" CONTENT_CA_FILE="$fixture_ca" TEST_PW="$demo_pw"
  echo "demo content server: $CONTENT_ORIGIN (sample site from demo/content)"
fi

echo "open http://localhost:${PORT:-8080}/"
build/release/quillmere-ch &
site_pid=$!
wait "$site_pid"
