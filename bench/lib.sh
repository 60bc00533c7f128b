# Helpers the benchmark scripts share; sourced, not run.

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A loopback port that nothing listens on now, below the range the kernel gives connecting
# sockets: a port that a client socket holds (even in TIME_WAIT) cannot be bound.
free_port() {
  local p low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 0)
  [ "$low" -gt 21000 ] || low=60000
  while :; do p=$((20000 + RANDOM % (low - 20000))); port_in_use "$p" || { echo "$p"; return; }; done
}

# PID PORT: the established connections to PORT in each epoll set of PID and its children (a
# loop's or a worker's), most first, sets without any left out. A set's fdinfo names the inode
# of every descriptor it watches.
conns_per_loop() {
  local pid=$1 port p fd
  port=$(printf ':%04X' "$2")
  local est=$tmp/est-$$
  awk -v p="$port" '$4 == "01" && substr($2, length($2) - 4) == p {print $10}' /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    sort -u >"$est"
  for p in $pid $(pgrep -P "$pid" || true); do
    for fd in /proc/"$p"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "anon_inode:[eventpoll]" ] || continue
      awk '$1 == "tfd:" { for (i = 2; i <= NF; i++) if ($i ~ /^ino:/) print substr($i, 5) }' "/proc/$p/fdinfo/${fd##*/}" 2>/dev/null |
        while read -r ino; do echo $((16#$ino)); done | { grep -cxF -f "$est" || true; }
    done
  done | awk '$1 > 0' | sort -rn | tr '\n' ' ' | sed 's/ $//'
  rm -f "$est"
}
