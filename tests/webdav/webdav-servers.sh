#!/usr/bin/env bash
# Private instances of the other WebDAV servers that owners keep a content folder on, for tests:
# nginx with its WebDAV extension module, lighttpd with mod_webdav, and rclone's WebDAV server.
# Each serves one collection over TLS on loopback, read-only, with its configuration, run
# folder, logs, keys and content in the folder DIR given on the command line.
#
#   webdav-servers.sh start KIND DIR [--auth basic|digest] [--password PW] [--port N] [--http2]
#   webdav-servers.sh stop DIR
#
# KIND is nginx, lighttpd or rclone. Digest is lighttpd's only: nginx and rclone know Basic
# alone. --http2 offers HTTP/2 beside HTTP/1.1 (rclone offers it always). start prints the line
# of apache-fixture.sh once the server answers:
#   port=N pid=P ca=DIR/ca.pem origin=https://127.0.0.1:N root=DIR/dav/website
# The collection is /remote.php/dav/files/test/website/ for the user "test".
set -euo pipefail

fixture_name=webdav-servers
. "$(dirname "$0")/fixture-lib.sh"

write_nginx() {
  local port=$1 auth=$2 http2=$3
  [ "$auth" = basic ] || die "nginx knows only Basic"
  local h2="" userline=""
  [ "$http2" = 1 ] && h2=" http2"
  [ "$(id -u)" -ne 0 ] || userline="user $user $group;"
  cat >"$dir/conf/server.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
$userline
worker_processes 2;
pid $dir/run/server.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $dir/logs/access.log;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port ssl$h2;
    ssl_certificate $dir/conf/server.pem;
    ssl_certificate_key $dir/conf/server.key;
    location $collection/ {
      alias $dir/dav/website/;
      dav_ext_methods PROPFIND OPTIONS;
      auth_basic "$realm";
      auth_basic_user_file $dir/conf/users.basic;
    }
  }
}
CONF
}

write_lighttpd() {
  local port=$1 auth=$2 http2=$3
  local backend=plain file=users.plain h2=disable userline=""
  if [ "$auth" = digest ]; then backend=htdigest file=users.digest; fi
  [ "$http2" = 1 ] && h2=enable
  if [ "$(id -u)" -eq 0 ]; then
    # lighttpd opens its logs after it became www-data.
    userline="server.username = \"$user\"
server.groupname = \"$group\""
    chown "$user:$group" "$dir/logs" "$dir/logs/access.log"
  fi
  cat >"$dir/conf/server.conf" <<CONF
server.modules = ("mod_access", "mod_alias", "mod_auth", "mod_authn_file", "mod_webdav", "mod_openssl", "mod_accesslog")
server.document-root = "$dir/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.pid-file = "$dir/run/server.pid"
server.errorlog = "$dir/logs/error.log"
server.upload-dirs = ("$dir/tmp")
accesslog.filename = "$dir/logs/access.log"
$userline
server.feature-flags = ("server.h2proto" => "$h2")
ssl.engine = "enable"
ssl.pemfile = "$dir/conf/server.pem"
ssl.privkey = "$dir/conf/server.key"
mimetype.assign = (".png" => "image/png", ".jpg" => "image/jpeg", ".jpeg" => "image/jpeg",
                   ".gif" => "image/gif", ".webp" => "image/webp", ".svg" => "image/svg+xml",
                   ".md" => "text/markdown", ".txt" => "text/plain")
alias.url = ("$collection/" => "$dir/dav/website/")
\$HTTP["url"] =~ "^$collection/" {
  webdav.activate = "enable"
  webdav.is-readonly = "enable"
}
auth.backend = "$backend"
auth.backend.$backend.userfile = "$dir/conf/$file"
auth.require = ("$collection/" => ("method" => "$auth", "realm" => "$realm", "require" => "valid-user"))
CONF
}

launch() {
  local kind=$1 port=$2 password=$3
  rm -f "$dir/run/server.pid"
  case $kind in
    nginx) /usr/sbin/nginx -e "$dir/logs/error.log" -p "$dir/" -c "$dir/conf/server.conf" >>"$dir/logs/start.log" 2>&1 ;;
    lighttpd) /usr/sbin/lighttpd -f "$dir/conf/server.conf" >>"$dir/logs/start.log" 2>&1 ;;
    rclone)
      # It stays in the foreground: started in the background, its PID is the server's. The
      # folder's listing is read anew for every request.
      setsid rclone serve webdav "$dir/dav/website" --config "$dir/conf/rclone.conf" --read-only \
        --addr "127.0.0.1:$port" --cert "$dir/conf/server.pem" --key "$dir/conf/server.key" \
        --user test --pass "$password" --baseurl "$collection" --dir-cache-time 0s --poll-interval 0 \
        --log-file "$dir/logs/error.log" </dev/null >>"$dir/logs/start.log" 2>&1 &
      echo $! >"$dir/run/server.pid"
      local i
      for i in $(seq 1 50); do
        port_in_use "$port" && return 0
        kill -0 "$(cat "$dir/run/server.pid")" 2>/dev/null || return 1
        sleep 0.1
      done
      return 1 ;;
  esac
}

start() {
  local kind=$1 dir=$2; shift 2
  local auth=basic password=secret port="" http2=0
  while [ $# -gt 0 ]; do
    case $1 in
      --auth) auth=$2; shift 2 ;;
      --password) password=$2; shift 2 ;;
      --port) port=$2; shift 2 ;;
      --http2) http2=1; shift ;;
      *) die "unknown option $1" ;;
    esac
  done
  case $auth in basic|digest) ;; *) die "--auth must be basic or digest" ;; esac
  case $kind in
    nginx|lighttpd) ;;
    rclone) [ "$auth" = basic ] || die "rclone knows only Basic" ;;
    *) die "unknown server $kind" ;;
  esac

  prepare_dir "$dir" ""
  : >"$dir/logs/access.log"
  [ -s "$dir/ca.pem" ] || make_keys "$dir"
  make_users "$dir" "$password"
  : >"$dir/conf/rclone.conf"

  local attempt chosen=""
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    local p=$port
    if [ -z "$p" ]; then
      p=$(random_port)
      if port_in_use "$p"; then continue; fi
    fi
    case $kind in
      nginx) write_nginx "$p" "$auth" "$http2" ;;
      lighttpd) write_lighttpd "$p" "$auth" "$http2" ;;
    esac
    if launch "$kind" "$p" "$password"; then
      chosen=$p
      break
    fi
    [ -z "$port" ] || break
  done
  [ -n "$chosen" ] || die "$kind did not start; see $dir/logs/start.log and $dir/logs/error.log"
  await_server "$dir/run/server.pid" "$chosen"
}

[ $# -ge 2 ] || die "usage: $0 start KIND DIR [options] | stop DIR"
cmd=$1; shift
case $cmd in
  start) start "$@" ;;
  stop) stop_server "$1/run/server.pid" ;;
  *) die "unknown command $cmd" ;;
esac
