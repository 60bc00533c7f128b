// A TCP forwarding proxy on loopback that holds every byte for a fixed time in each direction,
// so that a content server on the same machine answers as if it were far away (the kernel here
// has no netem). TLS passes through untouched.
//
//   bench_delay_proxy LISTEN_PORT UPSTREAM_PORT DELAY_MS
//
// Prints "ready" once it listens; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// One direction of one connection: what was read, each piece with the time it may leave.
struct Pipe {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::pair<Clock::time_point, std::string>> pieces;
  bool closed = false;
};

void Read(int from, Pipe& pipe, std::chrono::milliseconds delay) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(from, buf, sizeof buf, 0);
    std::lock_guard<std::mutex> lock(pipe.mu);
    if (n <= 0) {
      pipe.closed = true;
      pipe.ready.notify_one();
      return;
    }
    pipe.pieces.emplace_back(Clock::now() + delay, std::string(buf, static_cast<std::size_t>(n)));
    pipe.ready.notify_one();
  }
}

void Write(int to, Pipe& pipe) {
  for (;;) {
    std::unique_lock<std::mutex> lock(pipe.mu);
    pipe.ready.wait(lock, [&] { return pipe.closed || !pipe.pieces.empty(); });
    if (pipe.pieces.empty()) {
      shutdown(to, SHUT_WR);
      return;
    }
    auto [due, bytes] = std::move(pipe.pieces.front());
    pipe.pieces.pop_front();
    lock.unlock();
    std::this_thread::sleep_until(due);
    for (std::size_t off = 0; off < bytes.size();) {
      const ssize_t w = send(to, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }
}

int ConnectUpstream(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Serve(int client, int upstream_port, std::chrono::milliseconds delay) {
  const int upstream = ConnectUpstream(upstream_port);
  if (upstream < 0) {
    close(client);
    return;
  }
  for (int fd : {client, upstream}) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The connection's own set-up crossed the distance too: one round trip.
  std::this_thread::sleep_for(2 * delay);
  Pipe up, down;
  std::thread threads[] = {
      std::thread(Read, client, std::ref(up), delay), std::thread(Write, upstream, std::ref(up)),
      std::thread(Read, upstream, std::ref(down), delay), std::thread(Write, client, std::ref(down)),
  };
  for (auto& t : threads) t.join();
  close(client);
  close(upstream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT UPSTREAM_PORT DELAY_MS\n", argv[0]);
    return 2;
  }
  const int listen_port = std::atoi(argv[1]);
  const int upstream_port = std::atoi(argv[2]);
  const std::chrono::milliseconds delay(std::atoi(argv[3]));

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(listen_port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread(Serve, client, upstream_port, delay).detach();
  }
}
