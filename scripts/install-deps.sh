#!/usr/bin/env bash
# Installs the Debian packages and pinned npm packages that building, running and testing need.
# Idempotent: packages already present are skipped by apt-get and npm ci is repeated only when
# the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libcurl4-openssl-dev libexpat1-dev libre2-dev zlib1g-dev libbrotli-dev
  libmd4c-dev libmd4c-html0-dev libyaml-cpp-dev
  libvips-dev libvips-tools
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  apache2 openssl curl varnish
  nginx libnginx-mod-http-dav-ext lighttpd lighttpd-mod-webdav lighttpd-mod-openssl rclone
  chromium default-jre-headless
  libclang-rt-14-dev clang-14
  dpkg-dev lintian systemd libsystemd-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (its npm then conflicts with Debian's): take the
# packages only when the commands are missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ "${#missing[@]}" -gt 0 ]; then scripts/apt-install.sh "${missing[@]}"; fi

stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json node_modules/.lock-copy 2>/dev/null; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.lock-copy
fi
