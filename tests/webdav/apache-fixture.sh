#!/usr/bin/env bash
# A private Apache httpd instance serving one WebDAV collection over TLS on loopback, for tests,
# the demo and benchmarks. It never touches the system's own web server: its configuration, run
# folder, logs, keys and content all live in the folder DIR given on the command line.
#
#   apache-fixture.sh start DIR [--auth basic|digest] [--password PW] [--content SRC_DIR] [--port N]
#                               [--http2]
#   apache-fixture.sh stop DIR
#
# start prints one line once the server answers:
#   port=N pid=P ca=DIR/ca.pem origin=https://127.0.0.1:N root=DIR/dav/website
# The collection is /remote.php/dav/files/test/website/ for the user "test"; its files are the
# folder DIR/dav/website (a copy of SRC_DIR when given, else empty).
# --http2 offers HTTP/2 beside HTTP/1.1 (ALPN), so concurrent requests may share one connection.
# FIXTURE_KEEPALIVE_TIMEOUT (seconds, default 60) sets how long idle connections are kept.
set -euo pipefail

fixture_name=apache-fixture
. "$(dirname "$0")/fixture-lib.sh"

apache=/usr/sbin/apache2
modules=/usr/lib/apache2/modules

write_config() {
  local dir=$1 port=$2 auth=$3 user=$4 group=$5 http2=$6
  local authmod authline h2mod="" protocols=""
  if [ "$http2" = 1 ]; then
    h2mod="LoadModule http2_module $modules/mod_http2.so"
    protocols="Protocols h2 http/1.1"
  fi
  if [ "$auth" = digest ]; then
    authmod="LoadModule auth_digest_module $modules/mod_auth_digest.so"
    authline="AuthType Digest
    AuthDigestProvider file
    AuthUserFile $dir/conf/users.digest
    AuthDigestDomain $collection/"
  else
    authmod="LoadModule auth_basic_module $modules/mod_auth_basic.so"
    authline="AuthType Basic
    AuthBasicProvider file
    AuthUserFile $dir/conf/users.basic"
  fi
  cat >"$dir/conf/httpd.conf" <<CONF
ServerRoot "$dir"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $dir/run/httpd.pid
DefaultRuntimeDir $dir/run
Mutex file:$dir/run default
ErrorLog $dir/logs/error.log
LogLevel warn

LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authn_core_module $modules/mod_authn_core.so
LoadModule authn_file_module $modules/mod_authn_file.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule authz_user_module $modules/mod_authz_user.so
$authmod
LoadModule mime_module $modules/mod_mime.so
LoadModule setenvif_module $modules/mod_setenvif.so
LoadModule alias_module $modules/mod_alias.so
LoadModule dir_module $modules/mod_dir.so
LoadModule socache_shmcb_module $modules/mod_socache_shmcb.so
LoadModule ssl_module $modules/mod_ssl.so
LoadModule dav_module $modules/mod_dav.so
LoadModule dav_fs_module $modules/mod_dav_fs.so
$h2mod
$protocols

User $user
Group $group

StartServers 2
ServerLimit 8
ThreadsPerChild 64
MaxRequestWorkers 512
ListenBacklog 1024
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout ${FIXTURE_KEEPALIVE_TIMEOUT:-60}
Timeout 60

TypesConfig /etc/mime.types
DocumentRoot "$dir/htdocs"
<Directory />
    AllowOverride None
    Require all denied
</Directory>

# One line per request: method, path, status, the authentication scheme word the client
# sent ("-" for none), how many requests the connection carried before this one (HTTP/1.1),
# the protocol and the client's port, which tells the connections apart. The credentials
# themselves are never written.
SetEnvIf Authorization "^([A-Za-z]+) " authscheme=\$1
LogFormat "%m %U %>s %{authscheme}e %k %H %{remote}p" fixture
CustomLog $dir/logs/access.log fixture

SSLEngine on
SSLCertificateFile $dir/conf/server.pem
SSLCertificateKeyFile $dir/conf/server.key
SSLSessionCache shmcb:$dir/run/ssl_scache(512000)

DavLockDB $dir/var/DavLock
Alias $collection "$dir/dav/website"
<Directory "$dir/dav/website">
    Dav On
    Options None
    AllowOverride None
    DirectoryIndex disabled
    AuthName "$realm"
    $authline
    Require user test
</Directory>
CONF
}

start() {
  local dir=$1; shift
  local auth=basic password=secret content="" port="" http2=0
  while [ $# -gt 0 ]; do
    case $1 in
      --auth) auth=$2; shift 2 ;;
      --password) password=$2; shift 2 ;;
      --content) content=$2; shift 2 ;;
      --port) port=$2; shift 2 ;;
      --http2) http2=1; shift ;;
      *) die "unknown option $1" ;;
    esac
  done
  case $auth in basic|digest) ;; *) die "--auth must be basic or digest" ;; esac
  [ -x "$apache" ] || die "$apache not found"

  prepare_dir "$dir" "$content"
  : >"$dir/logs/access.log"
  # A restart in the same folder keeps its keys, so clients that trust the CA keep working.
  [ -s "$dir/ca.pem" ] || make_keys "$dir"
  make_users "$dir" "$password"

  local attempt chosen=""
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    local p=$port
    if [ -z "$p" ]; then
      p=$(random_port)
      if port_in_use "$p"; then continue; fi
    fi
    write_config "$dir" "$p" "$auth" "$user" "$group" "$http2"
    rm -f "$dir/run/httpd.pid"
    if "$apache" -d "$dir" -f "$dir/conf/httpd.conf" -k start >>"$dir/logs/start.log" 2>&1; then
      chosen=$p
      break
    fi
    [ -z "$port" ] || break
  done
  # The folder goes with the test's fixture: what the server said is told here.
  [ -n "$chosen" ] || die "apache did not start: $(tail -n 3 "$dir/logs/start.log" "$dir/logs/error.log" 2>&1 | tr '\n' ' ')"

  await_server "$dir/run/httpd.pid" "$chosen"
}

stop() { stop_server "$1/run/httpd.pid"; }

[ $# -ge 2 ] || die "usage: $0 start|stop DIR [options]"
cmd=$1; shift
case $cmd in
  start) start "$@" ;;
  stop) stop "$1" ;;
  *) die "unknown command $cmd" ;;
esac
