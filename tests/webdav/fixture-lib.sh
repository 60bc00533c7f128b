# Shared by the private WebDAV servers of the tests (apache-fixture.sh, webdav-servers.sh): the
# collection, the realm, the keys of a private CA and the user files. Sourced, not run.

collection=/remote.php/dav/files/test/website
realm="webdav fixture"

die() { echo "$fixture_name: $*" >&2; exit 1; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port to try, from 20000 to 25999: below the range the kernel gives connecting sockets and
# the tests' own picks (FreePort, above it), so that neither can hold it when the server binds
# it, on a restart too; a clash with another fixture's server fails its start, and the caller
# tries another.
random_port() { echo $((20000 + RANDOM % 6000)); }

make_keys() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=webdav fixture CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$dir/conf/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/conf/server.key" -out "$dir/conf/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
    "extendedKeyUsage=serverAuth" >"$dir/conf/server.ext"
  openssl x509 -req -in "$dir/conf/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/conf/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/conf/server.ext" -out "$dir/conf/server.pem" 2>/dev/null
}

make_users() {
  local dir=$1 password=$2
  # {SHA}: base64 of the SHA-1 of the password, which Apache's file provider accepts for Basic.
  printf 'test:{SHA}%s\n' "$(printf '%s' "$password" | openssl dgst -sha1 -binary | openssl base64)" \
    >"$dir/conf/users.basic"
  printf 'test:%s\n' "$password" >"$dir/conf/users.plain"
  # htdigest format: user:realm:MD5(user:realm:password).
  printf 'test:%s:%s\n' "$realm" "$(printf 'test:%s:%s' "$realm" "$password" | md5sum | cut -d' ' -f1)" \
    >"$dir/conf/users.digest"
}


# Makes the folder tree of a server in DIR (the content a copy of CONTENT when given) and sets
# `dir` to its absolute path, `user` and `group` to whom the server's workers run as.
prepare_dir() {
  dir=$1
  local content=$2
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 0755 "$dir"
  mkdir -p "$dir/conf" "$dir/run" "$dir/logs" "$dir/var" "$dir/tmp" "$dir/htdocs" "$dir/dav/website"
  if [ -n "$content" ]; then cp -R "$content/." "$dir/dav/website/"; fi
  if [ "$(id -u)" -eq 0 ]; then
    # The servers will not serve as root; their workers become www-data, which must be able to
    # read the content and write the lock database and temporary files.
    user=www-data group=www-data
    chown -R "$user:$group" "$dir/var" "$dir/dav" "$dir/tmp"
  else
    user="#$(id -u)" group="#$(id -g)"
  fi
  chmod -R a+rX "$dir/dav" "$dir/htdocs"
  local up=$dir
  while [ "$up" != / ]; do
    up=$(dirname "$up")
    case $(stat -c %A "$up" | cut -c10) in x|t) true ;; *) false ;; esac || [ "$(id -u)" -ne 0 ] ||
      die "$up is not searchable by $user; use a folder whose parents are (e.g. under /tmp)"
  done
}

# Waits until the server whose PID file is PIDFILE answers on PORT, then prints the start line.
await_server() {
  local pidfile=$1 port=$2 i pid=""
  for i in $(seq 1 100); do
    if [ -s "$pidfile" ] && port_in_use "$port"; then
      pid=$(cat "$pidfile")
      break
    fi
    sleep 0.1
  done
  [ -n "$pid" ] || die "the server did not answer on port $port; see $dir/logs"
  echo "port=$port pid=$pid ca=$dir/ca.pem origin=https://127.0.0.1:$port root=$dir/dav/website"
}

# Stops the server whose PID file is PIDFILE: TERM, then KILL after ten seconds.
stop_server() {
  local pidfile=$1
  [ -s "$pidfile" ] || return 0
  local pid i
  pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}
