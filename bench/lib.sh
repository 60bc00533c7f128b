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
