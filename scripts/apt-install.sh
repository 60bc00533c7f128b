#!/usr/bin/env bash
# Installs Debian packages by name (sudo when not root) without starting any service they bring:
# the test servers (nginx, lighttpd, varnish, apache2) are started by the tests on ports of their
# own, and a system instance on port 80 would only get in the way or fail the install.
set -euo pipefail
[ $# -gt 0 ] || exit 0
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

policy=/usr/sbin/policy-rc.d own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
  as_root chmod 755 "$policy"
  own_policy=1
fi
rc=0
as_root apt-get update -qq || rc=$?
[ "$rc" != 0 ] || as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" || rc=$?
[ "$own_policy" = 0 ] || as_root rm -f "$policy"
exit "$rc"
